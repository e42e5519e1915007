#include "mqtt/topicpublisher.h"

#include "formats/flightdatajson.h"
#include "formats/valuepayload.h"

namespace zavrix {
namespace {

constexpr std::size_t kSlotsPerField = kMaxRwrSlots + 1; // slot -1 (a plain field), then 0..40

bool inLayout(RecordLayout layout, ValueRef value) {
    const std::size_t slotTotal = RecordChangeDetector::slotCount(
        layout, kRecordFields[static_cast<std::size_t>(value.field)]);
    return slotTotal > 0 && (value.slot < 0 || static_cast<std::size_t>(value.slot) < slotTotal);
}

} // namespace

TopicPublisher::TopicPublisher(const FlightDataState& state, MessageSink& sink,
                               const QString& topicBase, JsonDocument jsonDocument,
                               const QString& instanceId)
    : m_state(state)
    , m_sink(sink)
    , m_jsonDocument(std::move(jsonDocument))
    , m_topics(kRecordFields.size() * kSlotsPerField)
    , m_marked(kRecordFields.size() * kSlotsPerField, 0) {
    const std::string base = topicBase.toStdString() + '/';
    m_statusTopic = base + "status";
    m_simActiveTopic = base + "simActive";
    m_modelTopic = base + "model";
    m_stateTopic = base + "state";
    m_onlinePayload = statusPayload(kStatusOnline, instanceId);
    m_jsonTopic = base + "json";
    for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
        const RecordField& field = kRecordFields[i];
        const std::string fieldTopic = base + std::string(field.name);
        if (!isArray(field.type)) {
            m_topics[markIndex({static_cast<int>(i), -1})] = fieldTopic;
            continue;
        }
        for (std::size_t slot = 0; slot < kMaxRwrSlots; ++slot)
            m_topics[markIndex({static_cast<int>(i), static_cast<int>(slot)})] =
                fieldTopic + '/' + std::to_string(slot);
    }
    m_pending.reserve(m_marked.size());
}

std::size_t TopicPublisher::markIndex(ValueRef value) {
    return static_cast<std::size_t>(value.field) * kSlotsPerField +
           static_cast<std::size_t>(value.slot + 1);
}

const std::string& TopicPublisher::valueTopic(ValueRef value) const {
    return m_topics[markIndex(value)];
}

void TopicPublisher::mark(ValueRef value) {
    char& marked = m_marked[markIndex(value)];
    if (!marked) {
        marked = 1;
        m_pending.push_back(value);
    }
}

void TopicPublisher::recordChanged(const RecordChanges& changes) {
    if (changes.modelChanged) {
        m_modelPending = true;
        m_absentPending = true;
    }
    if (changes.simActiveChanged)
        m_simActivePending = true;
    if (changes.modelChanged || changes.simActiveChanged || changes.areaWarningChanged)
        m_statePending = true;
    for (const ValueRef& value : changes.values)
        mark(value);
    m_jsonPending = true;
    publishPending();
}

void TopicPublisher::republishAll() {
    m_statusPending = true;
    m_simActivePending = true;
    m_modelPending = true;
    m_statePending = true;
    m_absentPending = true;
    m_jsonPending = true;
    for (const ValueRef& value : RecordChangeDetector::allValues(layoutOf(m_state.memoryModel())))
        mark(value);
    publishPending();
}

void TopicPublisher::republishStatus() {
    m_statusPending = true;
    publishPending();
}

void TopicPublisher::publishPending() {
    if (!m_sink.canPublish())
        return;
    m_sink.beginBatch();
    if (m_statusPending) {
        m_statusPending = false;
        m_sink.publish(m_statusTopic, m_onlinePayload, true);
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
        m_sink.publish(m_stateTopic, statePayload(m_state), true);
    }
    const RecordLayout layout = layoutOf(m_state.memoryModel());
    if (m_absentPending) {
        m_absentPending = false;
        const RecordLayout other =
            layout == RecordLayout::Bms2 ? RecordLayout::OpenFalcon : RecordLayout::Bms2;
        for (const ValueRef& value : RecordChangeDetector::allValues(other)) {
            if (!inLayout(layout, value))
                m_sink.publish(valueTopic(value), {}, true); // empty retained: removes it
        }
    }

    const FlightRecord& record = m_state.currentRecord();
    char payload[kPayloadRoom];
    while (m_pendingDone < m_pending.size() && m_sink.canPublish()) {
        const ValueRef value = m_pending[m_pendingDone++];
        m_marked[markIndex(value)] = 0;
        // A mark made under another model may name a value this layout lacks.
        if (!inLayout(layout, value))
            continue;
        m_sink.publish(valueTopic(value), valuePayload(record, value, payload), true);
    }
    // The values leave now; the document is built after, so it never delays them.
    m_sink.endBatch();
    if (m_pendingDone == m_pending.size()) {
        m_pending.clear();
        m_pendingDone = 0;
        if (m_jsonPending && m_sink.canPublish()) {
            m_jsonPending = false;
            const QByteArray json = m_jsonDocument ? m_jsonDocument() : flightDataJson(m_state);
            m_sink.publish(m_jsonTopic, {json.constData(), static_cast<std::size_t>(json.size())},
                           true);
        }
    }
}

} // namespace zavrix
