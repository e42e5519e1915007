#include "mqtt/mqttchannel.h"

namespace zavrix {

MqttChannel::MqttChannel(const ChannelContext& context, MqttOptions options)
    : m_context(context)
    , m_settings(std::move(options.broker))
    , m_limits(std::move(options.limits)) {
    if (m_settings)
        m_state = QStringLiteral("connecting to ") + m_settings->endpoint();
    if (m_settings && options.input)
        m_input.emplace(m_settings->topicBase, &monotonicNowNs);
}

void MqttChannel::setInputHandlers(ActionHandler act, ReleaseHandler release) {
    m_act = std::move(act);
    m_release = std::move(release);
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
    if (m_input) {
        BrokerLink& link = m_publisher->link();
        link.watchTopics(m_input->topics());
        connect(&link, &BrokerLink::messageArrived, this, &MqttChannel::inputArrived);
        // Nobody can let go of a hold while the broker is away: it ends with the connection.
        connect(&link, &BrokerLink::disconnected, this, [this] {
            if (m_release)
                m_release(QString::fromLatin1(MqttInput::kSource));
        });
    }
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
    if (!m_publisher)
        return;
    // The router may be gone already (the channels stop the other way round): a goodbye is
    // not a loss to tell it of.
    disconnect(&m_publisher->link(), nullptr, this, nullptr);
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

void MqttChannel::inputArrived(const QByteArray& topic, const QByteArray& payload, bool retained) {
    const Parsed<ActionRequest> request = m_input->read(topic, payload, retained);
    if (!request) {
        refuseInput(request.reason());
        return;
    }
    if (!m_act) {
        refuseInput(QStringLiteral("input is not set up"));
        return;
    }
    const ActionAnswer answer = m_act(*request);
    if (!answer.accepted)
        refuseInput(answer.reason.isEmpty() ? QStringLiteral("refused") : answer.reason);
}

void MqttChannel::refuseInput(const QString& reason) {
    // Said here only: a reply topic would be one more thing any publisher could flood.
    if (const std::optional<QString> line = m_input->refusalLine(reason); line && m_context.say)
        m_context.say(*line);
}

void MqttChannel::showState(const QString& state) {
    m_state = state;
    emit stateChanged();
}

} // namespace zavrix
