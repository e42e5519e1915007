/*
 * Answers Press and Hold calls on the session bus by handing them to an action handler, and
 * reports through a release handler when a client that held a key has gone. handleMessage() takes
 * each call from Qt and sends back what answer() makes of it: an empty reply when the action was
 * accepted, otherwise an error with the reason. After an accepted hold the caller goes into
 * m_watched, and clientLeft() takes it out again, whichever of two ways its leaving is noticed.
 * start() must succeed before calls arrive, and stop() undoes it.
 */
#include "input/inputbussource.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

namespace zavrix {

namespace {

// Only the interface element: Qt puts the surrounding node element around what introspect()
// returns.
const QString kIntrospection =
    QStringLiteral("  <interface name=\"Zavrix.Input\">\n"
                   "    <method name=\"Press\">\n"
                   "      <arg name=\"action\" type=\"s\" direction=\"in\"/>\n"
                   "    </method>\n"
                   "    <method name=\"Hold\">\n"
                   "      <arg name=\"action\" type=\"s\" direction=\"in\"/>\n"
                   "      <arg name=\"down\" type=\"b\" direction=\"in\"/>\n"
                   "    </method>\n"
                   "  </interface>\n");

} // namespace

// QDBusConnection has no default constructor, so m_bus begins with an empty name until start()
// brings the real connection. The watcher reports only names that vanish, since a client's arrival
// needs no action.
InputBusSource::InputBusSource(ActionHandler act, ReleaseHandler release, QObject* parent)
    : QDBusVirtualObject(parent)
    , m_act(std::move(act))
    , m_release(std::move(release))
    , m_bus(QString())
    , m_clients(new QDBusServiceWatcher(this)) {
    m_clients->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(m_clients, &QDBusServiceWatcher::serviceUnregistered, this,
            &InputBusSource::clientLeft);
}

InputBusSource::~InputBusSource() {
    stop();
}

bool InputBusSource::start(QDBusConnection bus) {
    m_bus = std::move(bus);
    if (!m_bus.isConnected()) {
        m_error = QStringLiteral("no D-Bus session bus (%1)").arg(m_bus.lastError().message());
        return false;
    }
    if (!m_bus.registerVirtualObject(inputbus::kPath, this, QDBusConnection::SingleNode)) {
        m_error = QStringLiteral("cannot register %1 on the bus (%2)")
                      .arg(inputbus::kPath, m_bus.lastError().message());
        return false;
    }
    m_clients->setConnection(m_bus);
    // Set only after registration worked, so stop(), which the destructor also calls, does nothing
    // after a failed start or a second time.
    m_registered = true;
    return true;
}

void InputBusSource::stop() {
    if (!m_registered)
        return;
    m_registered = false;
    m_bus.unregisterObject(inputbus::kPath);
    m_clients->setWatchedServices({});
    // An answer to NameHasOwner that comes in after this finds its client missing from the set,
    // and clientLeft() then returns at once.
    m_watched.clear();
}

QString InputBusSource::introspect(const QString&) const {
    return kIntrospection;
}

bool InputBusSource::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    // Returning false tells Qt the message was not handled here.
    if (message.type() != QDBusMessage::MethodCallMessage || message.path() != inputbus::kPath)
        return false;
    const QDBusMessage reply = answer(message);
    // The action has been carried out by now: a caller that asked for no reply skips only the
    // answer, not the key press.
    if (!message.isReplyRequired())
        return true;
    if (!connection.send(reply))
        qWarning("input: could not answer a bus call: %s",
                 qPrintable(connection.lastError().message()));
    return true;
}

QDBusMessage InputBusSource::answer(const QDBusMessage& message) {
    const QString member = message.member();
    const QString interface = message.interface();
    // D-Bus lets a caller leave the interface out, so an empty one is accepted and the member name
    // alone decides.
    if (!interface.isEmpty() && interface != inputbus::kInterface)
        return message.createErrorReply(
            QDBusError::UnknownInterface,
            QStringLiteral("%1 has no interface %2").arg(inputbus::kPath, interface));
    const QList<QVariant> args = message.arguments();
    ActionRequest request;
    request.source = sourceOf(message.service());
    if (member == QLatin1String("Press")) {
        // The signature fixes both the number and the types of the arguments, which is what makes
        // args.at(0), and args.at(1) for Hold, valid to read below.
        if (message.signature() != QLatin1String("s"))
            return message.createErrorReply(
                QDBusError::InvalidArgs,
                QStringLiteral("Press takes one string (s), not (%1)").arg(message.signature()));
        request.kind = ActionRequest::Kind::Press;
    } else if (member == QLatin1String("Hold")) {
        if (message.signature() != QLatin1String("sb"))
            return message.createErrorReply(
                QDBusError::InvalidArgs,
                QStringLiteral("Hold takes a string and a Boolean (sb), not (%1)")
                    .arg(message.signature()));
        request.kind =
            args.at(1).toBool() ? ActionRequest::Kind::HoldDown : ActionRequest::Kind::HoldUp;
    } else {
        return message.createErrorReply(QDBusError::UnknownMethod,
                                        QStringLiteral("%1 has no method %2; it has Press and Hold")
                                            .arg(inputbus::kInterface, member));
    }
    request.action = args.at(0).toString();
    const ActionAnswer answered =
        m_act ? m_act(request) : ActionAnswer{false, QStringLiteral("input is not set up")};
    if (!answered.accepted)
        return message.createErrorReply(QString(inputbus::kRefusedError), answered.reason);
    // A refused hold has returned already, and neither a press nor a release leaves a key to let
    // go of later. Watching starts only after the handler has accepted, so a refused client costs
    // no bus traffic.
    if (request.kind == ActionRequest::Kind::HoldDown)
        watch(message.service());
    return message.createReply();
}

void InputBusSource::watch(const QString& client) {
    // One watch per client is enough however many keys it holds, and it stays until the client
    // leaves, even after a Hold with down false.
    if (client.isEmpty() || m_watched.contains(client))
        return;
    m_watched.insert(client);
    m_clients->addWatchedService(client);
    // The client may have left between its call and the watch: ask the bus once. It answers in
    // order, so a client still there now will be seen leaving.
    QDBusConnectionInterface* busInterface = m_bus.interface();
    if (!busInterface)
        return;
    auto* pending = new QDBusPendingCallWatcher(
        busInterface->asyncCall(QStringLiteral("NameHasOwner"), client), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, client](QDBusPendingCallWatcher* call) {
                const QDBusPendingReply<bool> reply = *call;
                call->deleteLater();
                // An error says nothing about the client, so it counts as still there and the
                // watch remains in place.
                if (!reply.isError() && !reply.value())
                    clientLeft(client);
            });
}

void InputBusSource::clientLeft(const QString& client) {
    // The watcher's signal and the NameHasOwner answer may both report the same client. Only the
    // first finds it in the set, so the release handler runs once, with "bus::1.42" for the client
    // ":1.42".
    if (!m_watched.remove(client))
        return;
    m_clients->removeWatchedService(client);
    if (m_release)
        m_release(sourceOf(client));
}

} // namespace zavrix
