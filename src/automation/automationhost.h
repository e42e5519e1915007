#pragma once

#include "automation/busnames.h"
#include "automation/objectregistry.h"

#include "common/errorreport.h"
#include "flightdata/flightdatastate.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

class QDBusServiceWatcher;

namespace zavrix {

class AutomationBusNode;

// Offers clsFlightData on a D-Bus connection (the user's session bus in the program): the
// factory at /Zavrix/clsFlightData under the name Zavrix.DataServer, and every object a client
// creates there. An object lives until its creator releases it or leaves the bus. All calls are
// served on the thread this host lives in, one after another, like the refresh tick.
class AutomationHost : public QObject {
    Q_OBJECT
public:
    AutomationHost(FlightDataState& state, ErrorReporter& reporter, QDBusConnection bus,
                   QObject* parent = nullptr);
    // Gives up the name and the objects; clients' further calls on them fail at once.
    ~AutomationHost() override;

    // Registers the factory object and claims Zavrix.DataServer. False on failure, with the
    // reason in errorString() ("no D-Bus session bus (...)", "cannot claim the bus name ...");
    // nothing stays registered then.
    bool start();
    QString errorString() const { return m_errorString; }
    bool isStarted() const { return m_started; }
    // Gives up the name and frees every object. start() may be called again.
    void stop();

    int objectCount() const;
    // How many objects one client may hold at a time; 10,000 unless changed.
    void setObjectCapPerClient(int cap);
    // How many objects all clients together may hold; 20,000 unless changed.
    void setObjectCapTotal(int cap);

    QDBusConnection connection() const { return m_bus; }
    // The object at a bus path, for tests and diagnostics; nullptr when there is none.
    std::shared_ptr<ClsFlightData> objectAt(const QString& path) const;

signals:
    void objectCountChanged(int count);

private:
    void watchOwner(const QString& owner);
    void unwatchOwner(const QString& owner);
    void onOwnerLeft(const QString& owner);

    QDBusConnection m_bus;
    QString m_errorString;
    ObjectRegistry m_registry;
    AutomationBusNode* m_node;
    QDBusServiceWatcher* m_ownerWatcher;
    bool m_started = false;
};

} // namespace zavrix
