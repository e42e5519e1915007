#pragma once

#include "automation/objectregistry.h"

#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <cstdint>
#include <optional>

namespace zavrix {

// The factory and every clsFlightData object on the bus, served as one virtual node registered
// at the factory path with its sub-paths: Create/CreateDetached on the factory; on each object
// the properties (org.freedesktop.DBus.Properties), the six methods, Release and Invoke.
// Everything it answers is derived from the member table.
class AutomationBusNode : public QDBusVirtualObject {
    Q_OBJECT
public:
    AutomationBusNode(const FlightDataState& state, ErrorReporter& reporter,
                      ObjectRegistry& registry, QObject* parent = nullptr);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

    // Frees every object of a client that left the bus.
    void releaseOwner(const QString& owner);

    // "/Zavrix/clsFlightData/<n>" -> n; nullopt for any other path.
    static std::optional<std::uint64_t> objectIdFromPath(QStringView path);
    static QString objectPath(std::uint64_t id);

signals:
    // A client created its first object; it should now be watched for leaving the bus.
    void ownerAdded(const QString& owner);
    // A client holds no objects any more.
    void ownerGone(const QString& owner);
    void objectCountChanged(int count);

private:
    QDBusMessage dispatch(const QDBusMessage& message);
    QDBusMessage handleFactory(const QDBusMessage& message);
    QDBusMessage handleObject(const QDBusMessage& message, std::uint64_t id);
    QDBusMessage handleProperties(const QDBusMessage& message, ClsFlightData& object);
    QDBusMessage handleInvoke(const QDBusMessage& message, ClsFlightData& object);
    QDBusMessage createObject(const QDBusMessage& message, const QString& owner);
    QDBusMessage releaseObject(const QDBusMessage& message, std::uint64_t id);

    const FlightDataState& m_state;
    ErrorReporter& m_reporter;
    ObjectRegistry& m_registry;
};

} // namespace zavrix
