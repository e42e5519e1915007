#pragma once

#include "common/errorreport.h"
#include "mqtt/brokerlink.h"
#include "mqtt/topicpublisher.h"

#include <QObject>

#include <functional>

namespace zavrix {

// The MQTT publisher as the program sees it: a broker link and the topics it carries. Hand
// recordChanged() to the change detector, start() it, and stop() it before the process ends so
// panels read "offline" at once instead of after the broker's keep-alive.
class MqttPublisher final : public QObject {
    Q_OBJECT
public:
    using StatusLine = std::function<void(const QString&)>;

    // statusLine receives one line per change of the link (headless mode prints them; may be
    // empty). Refusals that need the user's hand (credentials, certificates) also go to the
    // reporter, once, after the event that caused them has been handled.
    MqttPublisher(const FlightDataState& state, BrokerSettings settings, ErrorReporter& reporter,
                  StatusLine statusLine = {}, TopicPublisher::JsonDocument jsonDocument = {},
                  QObject* parent = nullptr);

    // False with errorString() when the settings cannot work at all; nothing is tried then.
    bool start() { return m_link.start(); }
    QString errorString() const { return m_link.errorString(); }
    // The form main() still calls; goes once it asks errorString() instead.
    bool start(QString* error) {
        const bool started = start();
        if (!started && error)
            *error = errorString();
        return started;
    }
    void stop() { m_link.stop(); }
    void recordChanged(const RecordChanges& changes) { m_topics.recordChanged(changes); }

    BrokerLink& link() { return m_link; }
    TopicPublisher& topics() { return m_topics; }

private:
    BrokerLink m_link;
    TopicPublisher m_topics;
    ErrorReporter& m_reporter;
    StatusLine m_statusLine;
};

} // namespace zavrix
