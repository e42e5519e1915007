#include "mqtt/mqttchannel.h"

namespace zavrix {

MqttChannel::MqttChannel(const ChannelContext& context, MqttOptions options)
    : m_context(context)
    , m_settings(std::move(options.broker))
    , m_limits(std::move(options.limits)) {
    if (m_settings)
        m_state = QStringLiteral("connecting to ") + m_settings->endpoint();
}

MqttChannel::~MqttChannel() = default;

bool MqttChannel::start() {
    if (!m_settings)
        return true;
    m_publisher = std::make_unique<MqttPublisher>(
        m_context.state, *m_settings, m_context.reporter,
        [this](const QString& line) {
            if (m_context.say)
                m_context.say(line);
            static const QString prefix = QStringLiteral("mqtt: ");
            showState(line.startsWith(prefix) ? line.mid(prefix.size()) : line);
        },
        TopicPublisher::JsonDocument(), m_limits);
    if (m_publisher->start())
        return true;
    setErrorString(m_publisher->errorString());
    m_publisher.reset();
    showState(QStringLiteral("unavailable"));
    return false;
}

std::vector<StartFailure> MqttChannel::startFailures() const {
    return {StartFailure::asReport(QStringLiteral("MQTT is unavailable: ") + errorString())};
}

void MqttChannel::stop() {
    if (m_publisher)
        m_publisher->stop();
}

void MqttChannel::recordChanged(const RecordChanges& changes, const FlightDataState&) {
    if (m_publisher)
        m_publisher->recordChanged(changes);
}

void MqttChannel::stillTick(std::uint64_t tick) {
    if (m_publisher)
        m_publisher->stillTick(tick);
}

QString MqttChannel::servicesText() const {
    return m_state.isEmpty() ? QString() : QStringLiteral("MQTT: ") + m_state;
}

void MqttChannel::showState(const QString& state) {
    m_state = state;
    emit stateChanged();
}

} // namespace zavrix
