#pragma once

#include "input/actionrequest.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QLatin1StringView>
#include <QSet>
#include <QString>

class QDBusServiceWatcher;

namespace zavrix {

namespace inputbus {
// Where the bus source is: on the server's connection, which holds Zavrix.DataServer.
inline constexpr QLatin1StringView kPath{"/Zavrix/Input"};
inline constexpr QLatin1StringView kInterface{"Zavrix.Input"};
// A refusal: the message is the router's reason.
inline constexpr QLatin1StringView kRefusedError{"Zavrix.Input.Error.Refused"};
} // namespace inputbus

// The session bus as a source of inputs: Press(s action) and Hold(s action, b down) on
// /Zavrix/Input, interface Zavrix.Input. The session bus is the user's own, so every client
// may press. Each client is its own source, "bus:" and its unique name (bus::1.42), with its
// own limits; the keys it holds are let go when it leaves the bus.
class InputBusSource : public QDBusVirtualObject {
    Q_OBJECT
public:
    InputBusSource(ActionHandler act, ReleaseHandler release, QObject* parent = nullptr);
    ~InputBusSource() override;

    // Registers /Zavrix/Input on bus; false with errorString() when it cannot.
    bool start(QDBusConnection bus);
    QString errorString() const { return m_error; }
    void stop();

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

    static QString sourceOf(const QString& uniqueName) {
        return QStringLiteral("bus:") + uniqueName;
    }

private:
    QDBusMessage answer(const QDBusMessage& message);
    void watch(const QString& client);
    void clientLeft(const QString& client);

    ActionHandler m_act;
    ReleaseHandler m_release;
    QDBusConnection m_bus;
    QDBusServiceWatcher* m_clients;
    QSet<QString> m_watched;
    QString m_error;
    bool m_registered = false;
};

} // namespace zavrix
