#include "mqtt/mqttpublisher.h"

#include "mqtt/mqttlog.h"

#include <QTimer>

namespace zavrix {

MqttPublisher::MqttPublisher(const FlightDataState& state, BrokerSettings settings,
                             ErrorReporter& reporter, StatusLine statusLine,
                             TopicPublisher::JsonDocument jsonDocument, QObject* parent)
    : QObject(parent)
    , m_link(std::move(settings))
    , m_topics(state, m_link, m_link.settings().topicBase, std::move(jsonDocument),
               m_link.settings().instanceId)
    , m_watch(m_link.settings().instanceId)
    , m_reporter(reporter)
    , m_statusLine(std::move(statusLine)) {
    connect(&m_link, &BrokerLink::connected, this, [this] { m_topics.republishAll(); });
    connect(&m_link, &BrokerLink::drained, this, [this] { m_topics.publishPending(); });
    connect(&m_link, &BrokerLink::statusReceived, this, &MqttPublisher::statusReceived);
    connect(&m_link, &BrokerLink::statusChanged, this, [this](const QString& line) {
        qCInfo(lcMqtt).noquote() << line;
        if (m_statusLine)
            m_statusLine(line);
    });
    // A report may open a modal box with its own event loop: never from inside the link's
    // socket handling.
    connect(
        &m_link, &BrokerLink::refused, this,
        [this](const QString& text) { m_reporter.show(reports::general(text)); },
        Qt::QueuedConnection);
}

void MqttPublisher::statusReceived(const QByteArray& payload, bool retained) {
    const PublisherWatch::Outcome outcome = m_watch.take(payload, retained);
    if (outcome.newcomer) {
        const QString line =
            QStringLiteral("mqtt: another server publishes under \"%1\" (%2): each overwrites "
                           "the other's values; give each server its own topic base")
                .arg(m_link.settings().topicBase, outcome.newcomer->description());
        qCWarning(lcMqtt).noquote() << line;
        if (m_statusLine)
            m_statusLine(line);
        emit otherPublisherFound(*outcome.newcomer, line);
    }
    if (outcome.sayOnlineAgain)
        m_topics.republishStatus();
}

} // namespace zavrix
