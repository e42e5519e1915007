/*
 * Puts the factory node on the bus, claims the service name and ties the objects to the clients
 * that own them. The node signals when an owner gains its first object, and the host then watches
 * that bus name; when the name disappears, the node frees the objects and signals back, which ends
 * the watch. start and stop are a pair guarded by one flag, and host and node share one registry.
 */
#include "automation/automationhost.h"

#include "automation/automationbusnode.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcHost, "zavrix.automation", QtWarningMsg)

namespace zavrix {

AutomationHost::AutomationHost(FlightDataState& state, ErrorReporter& reporter, QDBusConnection bus,
                               QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_registry(bus::kDefaultObjectCapPerClient, bus::kDefaultObjectCapTotal)
    , m_node(new AutomationBusNode(state, reporter, m_registry, this))
    , m_ownerWatcher(new QDBusServiceWatcher(this)) {
    // The watcher must listen on the same connection that the node serves, since owner names have
    // meaning on that bus only.
    m_ownerWatcher->setConnection(m_bus);
    m_ownerWatcher->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(m_ownerWatcher, &QDBusServiceWatcher::serviceUnregistered, this,
            &AutomationHost::onOwnerLeft);
    connect(m_node, &AutomationBusNode::ownerAdded, this, &AutomationHost::watchOwner);
    connect(m_node, &AutomationBusNode::ownerGone, this, &AutomationHost::unwatchOwner);
    connect(m_node, &AutomationBusNode::objectCountChanged, this,
            &AutomationHost::objectCountChanged);
}

// Gives up the name and the objects if the host is still started; otherwise this does nothing.
AutomationHost::~AutomationHost() {
    stop();
}

// Can be called again: once started it returns true at once, and after a failure it tries anew.
// Each failure leaves its reason in m_errorString, which a later success clears.
bool AutomationHost::start() {
    // The caller says that automation is unavailable; the reason says why.
    const auto fail = [this](const QString& reason) {
        qCDebug(lcHost).noquote() << "automation is unavailable:" << reason;
        m_errorString = reason;
        return false;
    };
    if (m_started)
        return true;
    if (!m_bus.isConnected()) {
        return fail(QStringLiteral("no D-Bus session bus (%1)").arg(m_bus.lastError().message()));
    }
    // The node is registered before the name is claimed, so a client that sees the name appear
    // already finds the factory behind it.
    if (!m_bus.registerVirtualObject(bus::kFactoryPath, m_node, QDBusConnection::SubPath)) {
        return fail(QStringLiteral("cannot register %1 on the bus (%2)")
                        .arg(bus::kFactoryPath, m_bus.lastError().message()));
    }
    if (!m_bus.registerService(bus::kServiceName)) {
        // Copied before the object is unregistered, so that the clean-up cannot replace the error.
        // It can be empty, because a name held by another program is a refusal and not a bus
        // error.
        const QString busError = m_bus.lastError().message();
        // Takes back the first step, so a later start() can register the path again.
        m_bus.unregisterObject(bus::kFactoryPath, QDBusConnection::UnregisterTree);
        return fail(QStringLiteral("cannot claim the bus name %1 (%2)")
                        .arg(bus::kServiceName, busError.isEmpty()
                                                    ? QStringLiteral("another program holds it")
                                                    : busError));
    }
    m_started = true;
    m_errorString.clear();
    qCDebug(lcHost).noquote() << "clsFlightData is offered as" << bus::kServiceName
                              << bus::kFactoryPath;
    return true;
}

void AutomationHost::stop() {
    if (!m_started)
        return;
    // Cleared first, so a repeated or nested stop() returns at once.
    m_started = false;
    if (m_bus.isConnected() && !m_bus.unregisterService(bus::kServiceName))
        qCWarning(lcHost).noquote() << "could not give up the bus name" << bus::kServiceName << ":"
                                    << m_bus.lastError().message();
    m_bus.unregisterObject(bus::kFactoryPath, QDBusConnection::UnregisterTree);
    // The objects below are removed straight from the registry, which sends no ownerGone, so the
    // watches have to be dropped here.
    m_ownerWatcher->setWatchedServices({});
    for (const std::uint64_t id : m_registry.ids())
        m_registry.remove(id);
    emit objectCountChanged(0);
}

int AutomationHost::objectCount() const {
    return m_registry.count();
}

// Gives null for a path that does not parse. The shared pointer keeps the object alive for the
// caller even after a release.
std::shared_ptr<ClsFlightData> AutomationHost::objectAt(const QString& path) const {
    const auto id = AutomationBusNode::objectIdFromPath(path);
    return id ? m_registry.find(*id) : nullptr;
}

void AutomationHost::setObjectCapPerClient(int cap) {
    m_registry.setCapPerOwner(cap);
}

void AutomationHost::setObjectCapTotal(int cap) {
    m_registry.setCapTotal(cap);
}

void AutomationHost::watchOwner(const QString& owner) {
    m_ownerWatcher->addWatchedService(owner);
    // The client may have left between its Create and the watch: ask the bus once. The bus
    // answers in order, so if the owner is still there now, its leaving will be seen.
    QDBusConnectionInterface* busInterface = m_bus.interface();
    if (!busInterface)
        return;
    // Asked without waiting, so Create can be answered while the bus is still replying.
    auto* pending = new QDBusPendingCallWatcher(
        busInterface->asyncCall(QStringLiteral("NameHasOwner"), owner), this);
    // The owner is captured by value because the reference passed in may be gone when the answer
    // arrives. With this as context, the handler does not run once the host is destroyed.
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, owner](QDBusPendingCallWatcher* call) {
                const QDBusPendingReply<bool> reply = *call;
                // The watcher is still sending its signal here, so it may only be deleted later.
                call->deleteLater();
                if (reply.isError()) {
                    qCWarning(lcHost).noquote() << "could not ask the bus whether" << owner
                                                << "is still there:" << reply.error().message();
                    return;
                }
                // If the watcher reports the same departure too, the second release finds no
                // objects left.
                if (!reply.value())
                    onOwnerLeft(owner);
            });
}

void AutomationHost::unwatchOwner(const QString& owner) {
    m_ownerWatcher->removeWatchedService(owner);
}

// releaseOwner answers with ownerGone, which leads to unwatchOwner, so the watch needs no clearing
// here.
void AutomationHost::onOwnerLeft(const QString& owner) {
    m_node->releaseOwner(owner);
}

} // namespace zavrix
