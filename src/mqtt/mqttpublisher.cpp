/*
 * Joins the broker link, the topics and the watch for other servers, and owns the timer between
 * ticks. Changes and still ticks go to the topics, which publish through the link; the link's
 * signals come back here to republish everything, continue a stalled send or answer another
 * server. The paths that publish finish with armWake(), because a send can change when the next
 * look is due.
 */
#include "mqtt/mqttpublisher.h"

#include "mqtt/mqttlog.h"

#include <algorithm>
#include <chrono>

namespace zavrix {

// The settings are moved into m_link, so the members after it read the topic base and instance id
// back from there. This needs m_link declared before m_topics and m_watch.
MqttPublisher::MqttPublisher(const FlightDataState& state, BrokerSettings settings,
                             ErrorReporter& reporter, LineSink say,
                             TopicPublisher::JsonDocument jsonDocument, const ValueLimits& limits,
                             QObject* parent)
    : QObject(parent)
    , m_link(std::move(settings))
    , m_topics(state, m_link, m_link.settings().topicBase, std::move(jsonDocument),
               m_link.settings().instanceId, limits)
    , m_watch(m_link.settings().instanceId)
    , m_reporter(reporter)
    , m_say(std::move(say)) {
    // A settle or a rate period ends a little late rather than early.
    m_wake.setSingleShot(true);
    // Qt's default coarse timer may fire up to 5 percent early, when the value would not be due
    // yet.
    m_wake.setTimerType(Qt::PreciseTimer);
    connect(&m_wake, &QTimer::timeout, this, [this] {
        m_topics.publishDue();
        armWake();
    });
    connect(&m_link, &BrokerLink::connected, this, [this] {
        m_topics.republishAll();
        armWake();
    });
    // While the link takes nothing, nextWakeNs() gives no moment and the timer stays stopped, so
    // this signal is what resumes the values left marked.
    connect(&m_link, &BrokerLink::drained, this, [this] {
        m_topics.publishDue();
        armWake();
    });
    connect(&m_link, &BrokerLink::serverReceived, this,
            [this](const QByteArray& payload, bool retained) {
                answer(m_watch.takeServer(payload, retained));
            });
    connect(&m_link, &BrokerLink::statusReceived, this,
            [this](const QByteArray& payload, bool retained) {
                answer(m_watch.takeStatus(payload, retained));
            });
    connect(&m_link, &BrokerLink::statusChanged, this, [this](const QString& line) {
        qCInfo(lcMqtt).noquote() << line;
        if (m_say)
            m_say(line);
    });
    // A report may open a modal box with its own event loop: never from inside the link's
    // socket handling.
    connect(
        &m_link, &BrokerLink::refused, this,
        [this](const QString& text) { m_reporter.show(reports::general(text)); },
        Qt::QueuedConnection);
}

void MqttPublisher::stop() {
    // Stopped first, so that no timer look publishes values after the farewell.
    m_wake.stop();
    m_link.stop(m_topics.farewell());
}

void MqttPublisher::recordChanged(const RecordChanges& changes) {
    m_topics.recordChanged(changes);
    armWake();
}

void MqttPublisher::stillTick(std::uint64_t tick) {
    m_topics.stillTick(tick);
    armWake();
}

void MqttPublisher::armWake() {
    const std::optional<std::int64_t> wakeNs = m_topics.nextWakeNs();
    if (!wakeNs) {
        m_wake.stop();
        return;
    }
    // Must be the steady clock, in nanoseconds, because nextWakeNs() counts on it.
    const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
    // Rounded up to whole milliseconds, so the look never comes before the moment.
    const std::int64_t waitMs = std::max<std::int64_t>(0, (*wakeNs - nowNs + 999'999) / 1'000'000);
    // With 2'500'000 ns left the wait is 3 ms; a moment already past gives 0 and fires on the next
    // pass of the event loop. The one-hour cap keeps the value within an int, and a capped wait
    // only leads to an extra look that arms the timer again.
    m_wake.start(static_cast<int>(std::min<std::int64_t>(waitMs, 3'600'000)));
}

void MqttPublisher::answer(const PublisherWatch::Outcome& outcome) {
    if (outcome.newcomer) {
        const QString line =
            QStringLiteral("mqtt: another server publishes under \"%1\" (%2): each overwrites "
                           "the other's values; give each server its own topic base")
                .arg(m_link.settings().topicBase, outcome.newcomer->description());
        // Said once: through the status line where there is one (it prints headless and shows
        // in the window), else as a warning.
        if (m_say)
            m_say(line);
        else
            qCWarning(lcMqtt).noquote() << line;
        emit otherPublisherFound(*outcome.newcomer, line);
    }
    switch (outcome.answer) {
    case PublisherWatch::Answer::None:
        // Nothing was published, so the timer stays as it was armed.
        return;
    case PublisherWatch::Answer::Server:
        m_topics.republishServer();
        break;
    case PublisherWatch::Answer::Presence:
        m_topics.republishPresence();
        break;
    }
    armWake();
}

} // namespace zavrix
