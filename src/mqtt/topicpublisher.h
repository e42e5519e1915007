#pragma once

#include "common/monotonicclock.h"
#include "flightdata/flightdatastate.h"
#include "flightdata/recordchanges.h"
#include "flightdata/valuewatch.h"
#include "mqtt/brokersettings.h"
#include "mqtt/messagesink.h"
#include "mqtt/valuelimits.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zavrix {

// Turns the record's changes into retained messages under one topic base:
//   BASE/status            exactly "online" (the link's goodbye and last will say exactly
//                          "offline")
//   BASE/server            the instance id ("zavrix-pi-4242"), when there is one; cleared on a
//                          clean stop
//   BASE/simActive         "1" or "0", as in the frame
//   BASE/model             "OF", "BMS2" or "AF"
//   BASE/state             "active", "frozen" or "inactive": whether the values are live
//   BASE/warning           why the values cannot be read, as a sentence; removed when they can
//   BASE/<Field>           every scalar and text field of the current model's layout
//   BASE/<Field>/<i>       every slot of an array field
//   BASE/json              the whole record as one JSON document, after the values it matches
//   BASE/tick              the refresh tick the values just sent come from, after them
// A value goes out when it differs from what the broker last got by more than its deadband, at
// most at its rate, and exact once it has stopped moving (ValueWatch decides). While the sink
// cannot take more (no broker, or the broker is behind), due values are only marked: at most
// one mark per value, so nothing grows while the broker is away, and each marked value goes
// out once, with its value of that moment.
class TopicPublisher {
public:
    using JsonDocument = std::function<QByteArray()>;

    TopicPublisher(const FlightDataState& state, MessageSink& sink, const QString& topicBase,
                   JsonDocument jsonDocument, const QString& instanceId = {},
                   const ValueLimits& limits = {}, MonotonicClock clock = &monotonicNowNs);

    // The change detector's listener.
    void recordChanged(const RecordChanges& changes);
    // After a tick that changed nothing: a value held back by its deadband settles now.
    void stillTick(std::uint64_t tick);
    // After a (re)connection: every topic again, so the broker's retained values are right.
    void republishAll();
    // Looks for due values and sends them and what is marked, as far as the sink takes it:
    // when the sink has room again, and at nextWakeNs().
    void publishDue();
    // Our server id once more, for a newcomer that may have missed it.
    void republishServer();
    // Our "online", server id, state and simActive once more, after another server's goodbye or
    // last will replaced them.
    void republishPresence();
    // What a clean stop leaves retained before the link's "offline": state "inactive",
    // simActive "0" and the server id cleared, so that no panel takes the last values as live.
    std::vector<RetainedMessage> farewell() const;
    // When a value held back by its rate or its deadband needs the next look (steady clock,
    // nanoseconds); nullopt when none does or while the sink takes nothing (its room coming
    // back is the next look then).
    std::optional<std::int64_t> nextWakeNs() const;

    const std::string& statusTopic() const { return m_statusTopic; }
    const std::string& valueTopic(ValueRef value) const;

private:
    static std::size_t markIndex(ValueRef value);
    void mark(std::size_t watchIndex);
    void sendPending(std::int64_t now);

    const FlightDataState& m_state;
    MessageSink& m_sink;
    JsonDocument m_jsonDocument;
    MonotonicClock m_clock;
    std::string m_statusTopic;
    std::string m_serverTopic;
    std::string m_simActiveTopic;
    std::string m_modelTopic;
    std::string m_stateTopic;
    std::string m_warningTopic;
    std::string m_jsonTopic;
    std::string m_tickTopic;
    std::string m_instanceId;
    // Topic per field and slot: m_topics[markIndex(value)].
    std::vector<std::string> m_topics;

    // Every value the topics carry, with its deadband and rate; m_refs[i] is m_watch's value i.
    ValueWatch m_watch;
    std::vector<ValueRef> m_refs;

    // The newest tick the publisher was told of: what BASE/tick says and the watch counts from.
    std::uint64_t m_tick = 0;
    Freshness m_freshness = Freshness::Inactive;

    std::vector<char> m_marked; // per watch index
    std::vector<std::size_t> m_pending;
    std::size_t m_pendingDone = 0; // m_pending[0, m_pendingDone) already went out
    bool m_statusPending = false;
    bool m_serverPending = false;
    bool m_simActivePending = false;
    bool m_modelPending = false;
    bool m_statePending = false;
    bool m_warningPending = false;
    // Values of the other layout that this one lacks get their retained message removed, so a
    // panel never reads a value of a model that is no longer selected.
    bool m_absentPending = false;
    bool m_jsonPending = false;
    bool m_tickPending = false;
};

} // namespace zavrix
