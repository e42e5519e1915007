#pragma once

#include "flightdata/flightdatastate.h"
#include "flightdata/recordchanges.h"
#include "mqtt/brokersettings.h"
#include "mqtt/messagesink.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace zavrix {

// Turns the record's changes into retained messages under one topic base:
//   BASE/status            "online", a space and the instance id when there is one (the link's
//                          last will says "offline" the same way)
//   BASE/simActive         "1" or "0", as in the frame
//   BASE/model             "OF", "BMS2" or "AF"
//   BASE/state             {"simActive":true,"model":"OF","warning":null}: the server's state
//                          in one object (warning: why the values cannot be read, or null)
//   BASE/<Field>           every scalar and text field of the current model's layout
//   BASE/<Field>/<i>       every slot of an array field
//   BASE/json              the whole record as one JSON document
// Only changed values go out. While the sink cannot take more (no broker, or the broker is
// behind), changed values are only marked: at most one mark per value, so nothing grows while
// the broker is away, and each marked value goes out once, with its value of that moment.
class TopicPublisher {
public:
    using JsonDocument = std::function<QByteArray()>;

    TopicPublisher(const FlightDataState& state, MessageSink& sink, const QString& topicBase,
                   JsonDocument jsonDocument, const QString& instanceId = {});

    // The change detector's listener.
    void recordChanged(const RecordChanges& changes);
    // After a (re)connection: every topic again, so the broker's retained values are right.
    void republishAll();
    // Sends what is marked, as far as the sink takes it.
    void publishPending();
    // Our "online" once more, after another publisher's message replaced or may miss it.
    void republishStatus();

    const std::string& statusTopic() const { return m_statusTopic; }
    const std::string& valueTopic(ValueRef value) const;

private:
    static std::size_t markIndex(ValueRef value);
    void mark(ValueRef value);

    const FlightDataState& m_state;
    MessageSink& m_sink;
    JsonDocument m_jsonDocument;
    std::string m_statusTopic;
    std::string m_simActiveTopic;
    std::string m_modelTopic;
    std::string m_stateTopic;
    std::string m_jsonTopic;
    std::string m_onlinePayload;
    // Topic per field and slot: m_topics[markIndex(value)].
    std::vector<std::string> m_topics;

    std::vector<char> m_marked; // per markIndex
    std::vector<ValueRef> m_pending;
    std::size_t m_pendingDone = 0; // m_pending[0, m_pendingDone) already went out
    bool m_statusPending = false;
    bool m_simActivePending = false;
    bool m_modelPending = false;
    bool m_statePending = false;
    // Values of the other layout that this one lacks get their retained message removed, so a
    // panel never reads a value of a model that is no longer selected.
    bool m_absentPending = false;
    bool m_jsonPending = false;
};

} // namespace zavrix
