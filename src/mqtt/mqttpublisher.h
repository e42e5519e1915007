#pragma once

#include "common/errorreport.h"
#include "common/linesink.h"
#include "mqtt/brokerlink.h"
#include "mqtt/publisherwatch.h"
#include "mqtt/topicpublisher.h"

#include <QObject>
#include <QTimer>

#include <functional>

namespace zavrix {

// The MQTT publisher as the program sees it: a broker link and the topics it carries. Hand
// recordChanged() and stillTick() to the change detector, start() it, and stop() it before the
// process ends so panels read "inactive" and "offline" at once instead of the last values and,
// after the broker's keep-alive, "offline". Values held back by their deadbands or rates go out
// on a timer of their own, between ticks.
class MqttPublisher final : public QObject {
    Q_OBJECT
public:
    // say receives one line per change of the link and one per other server found
    // publishing under the same topic base (headless mode prints them; may be empty). Refusals that
    // need the user's hand (credentials, certificates) also go to the reporter, once, after the
    // event that caused them has been handled.
    MqttPublisher(const FlightDataState& state, BrokerSettings settings, ErrorReporter& reporter,
                  LineSink say = {}, TopicPublisher::JsonDocument jsonDocument = {},
                  const ValueLimits& limits = {}, QObject* parent = nullptr);

    // False with errorString() when the settings cannot work at all; nothing is tried then.
    bool start() { return m_link.start(); }
    QString errorString() const { return m_link.errorString(); }
    // Returns once the goodbye is at the broker, or after at most about a second.
    void stop();
    void recordChanged(const RecordChanges& changes);
    void stillTick(std::uint64_t tick);

    BrokerLink& link() { return m_link; }
    TopicPublisher& topics() { return m_topics; }

signals:
    // Another server publishes under our topic base: each overwrites the other's retained
    // values. Once per other server; text is the status line.
    void otherPublisherFound(const zavrix::OtherPublisher& other, const QString& text);

private:
    void answer(const PublisherWatch::Outcome& outcome);
    // Arms the timer for the topics' next look, or stops it when none is needed.
    void armWake();

    BrokerLink m_link;
    TopicPublisher m_topics;
    PublisherWatch m_watch;
    ErrorReporter& m_reporter;
    LineSink m_say;
    QTimer m_wake;
};

} // namespace zavrix
