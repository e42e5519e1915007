/*
 * Keeps the retained topics in step with the flight record through pending state: a flag for each
 * single topic and a queue of watch indexes for the values. Callers set flags or pass a tick, then
 * publishDue() marks what the watch finds due and sendPending() sends it. When the sink has no
 * room, the flags and the rest of the queue stay, and a later call goes on from there. One send
 * runs in a fixed order: single topics, removals, values, the JSON document, then the tick.
 */
#include "mqtt/topicpublisher.h"

#include "formats/flightdatajson.h"
#include "formats/valuepayload.h"

namespace zavrix {
namespace {

constexpr std::size_t kSlotsPerField = kMaxRwrSlots + 1; // slot -1 (a plain field), then 0..40

// A slot count of 0 means the layout lacks the field altogether. A plain field has slot -1 and
// needs only a count above 0; an array slot must also lie below the count.
bool inLayout(RecordLayout layout, ValueRef value) {
    const std::size_t slotTotal = RecordChangeDetector::slotCount(
        layout, kRecordFields[static_cast<std::size_t>(value.field)]);
    return slotTotal > 0 && (value.slot < 0 || static_cast<std::size_t>(value.slot) < slotTotal);
}

} // namespace

TopicPublisher::TopicPublisher(const FlightDataState& state, MessageSink& sink,
                               const QString& topicBase, JsonDocument jsonDocument,
                               const QString& instanceId, const ValueLimits& limits,
                               MonotonicClock clock)
    : m_state(state)
    , m_sink(sink)
    , m_jsonDocument(std::move(jsonDocument))
    , m_clock(std::move(clock))
    , m_instanceId(instanceId.toStdString())
    , m_topics(kRecordFields.size() * kSlotsPerField)
    , m_watch(limits.watchedValues())
    , m_marked(m_watch.values().size(), 0) {
    const std::string base = topicBase.toStdString() + '/';
    m_statusTopic = base + "status";
    m_serverTopic = base + "server";
    m_simActiveTopic = base + "simActive";
    m_modelTopic = base + "model";
    m_stateTopic = base + "state";
    m_warningTopic = base + "warning";
    m_jsonTopic = base + "json";
    m_tickTopic = base + "tick";
    for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
        const RecordField& field = kRecordFields[i];
        const std::string fieldTopic = base + std::string(field.name);
        // A plain field fills only its slot -1 entry. An array fills every slot up to kMaxRwrSlots
        // whatever the current layout, and its slot -1 entry stays an empty string.
        if (!isArray(field.type)) {
            m_topics[markIndex({static_cast<int>(i), -1})] = fieldTopic;
            continue;
        }
        for (std::size_t slot = 0; slot < kMaxRwrSlots; ++slot)
            m_topics[markIndex({static_cast<int>(i), static_cast<int>(slot)})] =
                fieldTopic + '/' + std::to_string(slot);
    }
    // Built in the watch's own order, so that an index from takeDue() also finds its field and
    // slot here.
    m_refs.reserve(m_watch.values().size());
    for (const WatchedValue& value : m_watch.values())
        m_refs.push_back({value.field, value.part});
    m_pending.reserve(m_marked.size());
}

// Slots start at -1, hence the + 1: for field 2, slot -1 lands on 2 * kSlotsPerField and slot 3
// lands four entries further.
std::size_t TopicPublisher::markIndex(ValueRef value) {
    return static_cast<std::size_t>(value.field) * kSlotsPerField +
           static_cast<std::size_t>(value.slot + 1);
}

const std::string& TopicPublisher::valueTopic(ValueRef value) const {
    return m_topics[markIndex(value)];
}

// The flag keeps a value that is still waiting from being queued a second time; sendPending()
// clears it when the value's turn comes.
void TopicPublisher::mark(std::size_t watchIndex) {
    char& marked = m_marked[watchIndex];
    if (!marked) {
        marked = 1;
        m_pending.push_back(watchIndex);
    }
}

void TopicPublisher::recordChanged(const RecordChanges& changes) {
    // Stored before publishDue(), which hands it to the watch and may send it as BASE/tick.
    m_tick = changes.tick;
    if (changes.modelChanged) {
        m_modelPending = true;
        m_absentPending = true;
        // The same layout may serve the new model: its values go out all the same.
        m_watch.resendAll();
    }
    if (changes.simActiveChanged)
        m_simActivePending = true;
    // These two changes may come without any value being sent, so the document is requested here;
    // for values sendPending() does it.
    if (changes.modelChanged || changes.simActiveChanged)
        m_jsonPending = true;
    if (changes.areaWarningChanged)
        m_warningPending = true;
    // The comparison also catches a state that differs from the last one stored although the flag
    // is not set.
    if (changes.freshnessChanged || changes.freshness != m_freshness)
        m_statePending = true;
    m_freshness = changes.freshness;
    publishDue();
}

void TopicPublisher::stillTick(std::uint64_t tick) {
    // Kept even when no look follows, so that a later look on the timer counts from the newest
    // tick.
    m_tick = tick;
    if (m_watch.waitsForTick())
        publishDue();
}

void TopicPublisher::republishAll() {
    m_statusPending = true;
    m_serverPending = true;
    m_simActivePending = true;
    m_modelPending = true;
    m_statePending = true;
    m_warningPending = true;
    m_absentPending = true;
    m_jsonPending = true;
    m_watch.resendAll();
    publishDue();
}

void TopicPublisher::republishServer() {
    m_serverPending = true;
    publishDue();
}

void TopicPublisher::republishPresence() {
    m_statusPending = true;
    m_serverPending = true;
    m_statePending = true;
    m_simActivePending = true;
    publishDue();
}

std::vector<RetainedMessage> TopicPublisher::farewell() const {
    std::vector<RetainedMessage> messages{
        {m_stateTopic, std::string(freshnessWord(Freshness::Inactive))}, {m_simActiveTopic, "0"}};
    // Without an id sendPending() never published this topic, so there is nothing to clear.
    if (!m_instanceId.empty())
        messages.push_back({m_serverTopic, {}}); // empty retained: removes it
    return messages;
}

void TopicPublisher::publishDue() {
    const RecordLayout layout = layoutOf(m_state.memoryModel());
    const FlightRecord& record = m_state.currentRecord();
    // Read once, so that the look and the notes of what was sent share the same moment.
    const std::int64_t now = m_clock();
    if (!m_sink.canPublish()) {
        // The settle rule waits for the value to stop, not for the broker.
        m_watch.observe(record, layout, m_tick, now);
        return;
    }
    // Due values are queued behind those still waiting from earlier looks, not sent directly.
    for (const std::size_t index : m_watch.takeDue(record, layout, m_tick, now))
        mark(index);
    sendPending(now);
}

std::optional<std::int64_t> TopicPublisher::nextWakeNs() const {
    if (!m_sink.canPublish())
        return std::nullopt;
    return m_watch.nextWakeNs();
}

// The single topics and the removals go out without asking the sink again; the values, the
// document and the tick each check for room first.
void TopicPublisher::sendPending(std::int64_t now) {
    m_sink.beginBatch();
    if (m_statusPending) {
        m_statusPending = false;
        m_sink.publish(m_statusTopic, kStatusOnline, true);
    }
    if (m_serverPending) {
        m_serverPending = false;
        if (!m_instanceId.empty())
            m_sink.publish(m_serverTopic, m_instanceId, true);
    }
    if (m_simActivePending) {
        m_simActivePending = false;
        m_sink.publish(m_simActiveTopic, m_state.simActive() ? "1" : "0", true);
    }
    if (m_modelPending) {
        m_modelPending = false;
        m_sink.publish(m_modelTopic, m_state.memoryModelCode(), true);
    }
    if (m_statePending) {
        m_statePending = false;
        m_sink.publish(m_stateTopic, freshnessWord(m_freshness), true);
    }
    if (m_warningPending) {
        m_warningPending = false;
        // Empty when the values can be read: an empty retained message removes the warning.
        m_sink.publish(m_warningTopic, warningPayload(m_state), true);
    }
    const RecordLayout layout = layoutOf(m_state.memoryModel());
    if (m_absentPending) {
        m_absentPending = false;
        const RecordLayout other =
            layout == RecordLayout::Bms2 ? RecordLayout::OpenFalcon : RecordLayout::Bms2;
        // Only what the current layout lacks is removed, slot by slot: if an array had 40 slots
        // there and 20 here, slots 20 to 39 would go and the shared ones would stay.
        for (const ValueRef& value : RecordChangeDetector::allValues(other)) {
            if (!inLayout(layout, value))
                m_sink.publish(valueTopic(value), {}, true); // empty retained: removes it
        }
    }

    const FlightRecord& record = m_state.currentRecord();
    char payload[kPayloadRoom];
    // Starts at m_pendingDone, where the last call ran out of room.
    while (m_pendingDone < m_pending.size() && m_sink.canPublish()) {
        const std::size_t index = m_pending[m_pendingDone++];
        // Cleared as the value leaves the queue, so that a later change can mark it again.
        m_marked[index] = 0;
        const ValueRef value = m_refs[index];
        // A mark made under another model may name a value this layout lacks.
        if (!inLayout(layout, value))
            continue;
        m_sink.publish(valueTopic(value), valuePayload(record, value, payload), true);
        // A value marked at an earlier look goes out as it is now: the watch learns that.
        m_watch.noteSent(index, record, layout, now);
        m_jsonPending = true;
        m_tickPending = true;
    }
    // The values leave now; the document is built after, so it never delays them.
    m_sink.endBatch();
    // Values are still waiting: the document and the tick keep their flags until the queue is
    // empty, so neither goes out ahead of values that belong before it.
    if (m_pendingDone < m_pending.size())
        return;
    m_pending.clear();
    m_pendingDone = 0;
    if (m_jsonPending && m_sink.canPublish()) {
        m_jsonPending = false;
        // A document sent without any value, after a simActive change for instance, is still
        // followed by the tick.
        m_tickPending = true;
        const QByteArray json = m_jsonDocument ? m_jsonDocument() : flightDataJson(m_state);
        m_sink.publish(m_jsonTopic, {json.constData(), static_cast<std::size_t>(json.size())},
                       true);
    }
    // Last: a subscriber that applies what came before it applies one tick's values together.
    if (!m_jsonPending && m_tickPending && m_sink.canPublish()) {
        // Reached only once no document is waiting. If the sink had no room for the document, the
        // tick is held back with it.
        m_tickPending = false;
        m_sink.publish(m_tickTopic, std::to_string(m_tick), true);
    }
}

} // namespace zavrix
