/*
 * Assembles the input side of the server around one router: the key file supplies its bindings, a
 * link carries its commands to the bridge, and the bus source feeds it requests. start() brings
 * them up in that order, so the router has its link before the first bus call can arrive. stop()
 * goes the other way, shutting the bus source before the link is taken from the router. The status
 * methods read the router's connection state and counters, and are blank or "null" when input was
 * not asked for.
 */
#include "input/inputchannel.h"

#include "core/inputkey.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

namespace zavrix {

// Members are initialised in the order they are declared, with m_options ahead of m_router, so the
// press time is read from the member after options was moved into it.
InputChannel::InputChannel(const ChannelContext& context, InputOptions options, QDBusConnection bus,
                           KeyLink* link)
    : m_options(std::move(options))
    , m_say(context.say)
    , m_bus(std::move(bus))
    , m_link(link)
    , m_router({m_options.pressMs, 100}, context.say) {
    m_router.setLink(m_link);
    m_router.onChange([this] { emit stateChanged(); });
}

InputChannel::~InputChannel() {
    stop();
}

bool InputChannel::start() {
    if (!m_options.asked() || m_started)
        return true;
    m_started = true;
    if (m_options.keysFile) {
        m_keyFile = std::make_unique<KeyFileWatcher>(*m_options.keysFile, m_say);
        // Connected before the watcher starts, so that a reloaded() emitted from within start()
        // would still bring its bindings to the router.
        connect(m_keyFile.get(), &KeyFileWatcher::reloaded, this,
                [this] { m_router.setBindings(m_keyFile->bindings(), true); });
        m_keyFile->start();
    }
    // A link handed in from outside takes precedence: --input-listen then opens no second one.
    if (!m_link && m_options.listen && !startBridgeLink())
        return false;
    // Comes last because its failure is the milder one: the key file and the bridge link stay up,
    // and sources using actionHandler() go on working.
    m_busSource = std::make_unique<InputBusSource>(actionHandler(), releaseHandler());
    if (!m_busSource->start(m_bus)) {
        setErrorString(m_busSource->errorString());
        m_busSource.reset();
        return false;
    }
    return true;
}

bool InputChannel::startBridgeLink() {
    const Result<InputLinkKey> key = resolveInputLinkKey(
        m_options.linkKeyFile ? m_options.linkKeyFile->toStdString() : std::string(),
        std::getenv("ZAVRIX_MIRROR_KEY"),
        mirror::defaultInputKeyPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
    if (!key) {
        // Lets startFailures() tell a failed link from a failed bus source, as both leave their
        // reason in the same error string.
        m_bridgeFailed = true;
        setErrorString(QStringLiteral("the link toward zavrix-bridge.exe --input has no key: ") +
                       QString::fromStdString(key.reason()));
        return false;
    }
    BridgeLinkConfig config;
    config.listen = {m_options.listen->host.toStdString(), m_options.listen->port};
    config.key = *key;
    // The lambda holds its own copy and not this, and tests it at each line because the sink may
    // be empty.
    const LineSink say = m_say;
    m_bridge = std::make_unique<BridgeLink>(std::move(config), [say](const QString& line) {
        if (say)
            say(QStringLiteral("input: ") + line);
    });
    if (!m_bridge->start()) {
        m_bridgeFailed = true;
        setErrorString(QStringLiteral("the link toward zavrix-bridge.exe --input cannot listen: ") +
                       m_bridge->errorString());
        m_bridge.reset();
        return false;
    }
    connect(m_bridge.get(), &BridgeLink::stateChanged, this, &Channel::stateChanged);
    // Handed over only once the link listens, so the router never keeps a pointer to one that was
    // reset above.
    m_router.setLink(m_bridge.get());
    return true;
}

std::vector<StartFailure> InputChannel::startFailures() const {
    // Nothing is typed without the link: the user is told as for any channel that cannot
    // start. Without the bus source the other sources still press.
    if (m_bridgeFailed)
        return {StartFailure::asReport(errorString())};
    return {StartFailure::asLine(QStringLiteral("input: no bus source: ") + errorString())};
}

void InputChannel::stop() {
    if (m_busSource)
        m_busSource->stop();
    m_busSource.reset();
    m_keyFile.reset();
    if (m_bridge) {
        // The router holds a plain pointer, so it must drop the link before the object behind it
        // is destroyed.
        m_router.setLink(nullptr);
        m_bridge->stop();
        m_bridge.reset();
    }
}

// The handler refers to this channel, so whoever keeps a copy must stop using it before the
// channel is destroyed.
ActionHandler InputChannel::actionHandler() {
    return [this](const ActionRequest& request) { return m_router.handle(request); };
}

ReleaseHandler InputChannel::releaseHandler() {
    return [this](const QString& source) { m_router.releaseAll(source); };
}

QString InputChannel::servicesText() const {
    if (!m_options.asked())
        return {};
    return m_router.bridgeConnected() ? QStringLiteral("Input: bridge connected")
                                      : QStringLiteral("Input: no bridge");
}

QString InputChannel::statusKey() const {
    return m_options.asked() ? QStringLiteral("input") : QString();
}

QByteArray InputChannel::statusJson() const {
    if (!m_options.asked())
        return "null";
    // QJsonObject orders its keys by name, so the compact text reads like
    // {"bridge":"absent","refused":0,"typed":12}.
    const QJsonObject status{
        {QStringLiteral("bridge"),
         m_router.bridgeConnected() ? QStringLiteral("connected") : QStringLiteral("absent")},
        {QStringLiteral("typed"), static_cast<qint64>(m_router.typed())},
        {QStringLiteral("refused"), static_cast<qint64>(m_router.refused())},
    };
    return QJsonDocument(status).toJson(QJsonDocument::Compact);
}

} // namespace zavrix
