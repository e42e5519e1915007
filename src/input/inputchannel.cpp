#include "input/inputchannel.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace zavrix {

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
        connect(m_keyFile.get(), &KeyFileWatcher::reloaded, this,
                [this] { m_router.setBindings(m_keyFile->bindings(), true); });
        m_keyFile->start();
    }
    m_busSource = std::make_unique<InputBusSource>(actionHandler(), releaseHandler());
    if (!m_busSource->start(m_bus)) {
        setErrorString(m_busSource->errorString());
        m_busSource.reset();
        return false;
    }
    return true;
}

std::vector<StartFailure> InputChannel::startFailures() const {
    // Only the bus source is missing: the other sources still press.
    return {StartFailure::asLine(QStringLiteral("input: no bus source: ") + errorString())};
}

void InputChannel::stop() {
    if (m_busSource)
        m_busSource->stop();
    m_busSource.reset();
    m_keyFile.reset();
}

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
    const QJsonObject status{
        {QStringLiteral("bridge"),
         m_router.bridgeConnected() ? QStringLiteral("connected") : QStringLiteral("absent")},
        {QStringLiteral("typed"), static_cast<qint64>(m_router.typed())},
        {QStringLiteral("refused"), static_cast<qint64>(m_router.refused())},
    };
    return QJsonDocument(status).toJson(QJsonDocument::Compact);
}

} // namespace zavrix
