#pragma once

#include "common/monotonicclock.h"
#include "common/parsed.h"
#include "input/actionrequest.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace zavrix {

// MQTT as a source of inputs (--mqtt-input): a message on BASE/input/press names an action to
// press (its payload is the action), one on BASE/input/hold holds one down or lets it go
// ("ACTION down", "ACTION up"). Who may publish there is the broker's to decide (its ACL).
// A retained message is never taken: the broker would hand it over again at every start, and
// a press would fire each time. Pure: messages and time in, requests and refusal lines out.
class MqttInput {
public:
    // The source the router knows these presses by.
    static constexpr char kSource[] = "mqtt";

    MqttInput(const QString& topicBase, MonotonicClock clock);

    // The topics to subscribe.
    std::vector<std::string> topics() const { return {m_pressTopic, m_holdTopic}; }
    bool isInputTopic(const QByteArray& topic) const;

    // The request a message asks for, or why it asks for none.
    Parsed<ActionRequest> read(const QByteArray& topic, const QByteArray& payload,
                               bool retained) const;

    // The line to log for a refusal ("mqtt: input refused: REASON"), or nullopt when the same
    // reason was logged less than a second ago.
    std::optional<QString> refusalLine(const QString& reason);

private:
    std::string m_pressTopic;
    std::string m_holdTopic;
    MonotonicClock m_clock;
    // When each reason was last logged (clock time, ns).
    QHash<QString, std::int64_t> m_loggedAt;
};

} // namespace zavrix
