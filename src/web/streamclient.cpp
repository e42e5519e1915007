/*
 * Sends one WebSocket client its chosen values as they change, no faster than its rate, deadbands
 * and socket allow. Ticks come in through offer and stillTick, while timers and written bytes lead
 * to sendPending; each path asks heldBack before sendDue, which builds and sends at most one
 * message. What cannot go out yet stays in the pending flags and in m_watch, and whatever holds it
 * back arms a timer or a connection that tries again.
 */
#include "web/streamclient.h"

#include "web/weblog.h"

#include <QWebSocket>

namespace zavrix {
namespace {

// Rounds up, so a timer is not set to fire before the moment it waits for: 23,333,333 ns gives 24
// ms, exactly 1,000,000 ns gives 1. A moment already past gives 0.
int msUntil(std::int64_t fromNs, std::int64_t toNs) {
    return toNs <= fromNs ? 0 : static_cast<int>((toNs - fromNs + 999'999) / 1'000'000);
}

std::vector<std::size_t> fieldsOf(const FieldSet& set) {
    std::vector<std::size_t> fields;
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (set.test(i))
            fields.push_back(i);
    }
    return fields;
}

// Keeps the order of fields, so an index reported by m_watch leads back to its field through
// m_watchedFields. The deadbands are indexed by field, not by position in that list.
std::vector<WatchedValue> watchedValues(const StreamOptions& options,
                                        const std::vector<std::size_t>& fields) {
    std::vector<WatchedValue> values;
    values.reserve(fields.size());
    for (const std::size_t field : fields)
        values.push_back({static_cast<int>(field), -1, options.deadbands[field], options.hz});
    return values;
}

} // namespace

// The order of the members matters: m_watch is built from m_watchedFields, and m_tick has to call
// m_live, because the parameter live has been moved from by then.
StreamClient::StreamClient(std::unique_ptr<QWebSocket> socket, const StreamOptions& options,
                           const StreamLimits& limits, const FlightDataState& state,
                           LiveSource live, MessageBuilder buildMessage, MonotonicClock clock,
                           QObject* parent)
    : QObject(parent)
    , m_socket(std::move(socket))
    , m_options(options)
    , m_limits(limits)
    , m_state(state)
    , m_live(std::move(live))
    , m_buildMessage(std::move(buildMessage))
    , m_clock(std::move(clock))
    , m_watchedFields(fieldsOf(options.fields))
    , m_watch(watchedValues(options, m_watchedFields))
    , m_tick(m_live ? m_live().tick : 0) {
    if (m_options.hz > 0)
        m_minGapNs = 1'000'000'000LL / m_options.hz;
    for (QTimer* timer : {&m_rateTimer, &m_wakeTimer, &m_heartbeatTimer, &m_stallTimer})
        timer->setSingleShot(true);
    m_rateTimer.setTimerType(Qt::PreciseTimer);
    m_wakeTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_rateTimer, &QTimer::timeout, this, &StreamClient::sendPending);
    connect(&m_wakeTimer, &QTimer::timeout, this, &StreamClient::sendPending);
    // The flag makes sendDue send even when no value is due. If the client is held back, it stays
    // set and the state travels with the next message.
    connect(&m_heartbeatTimer, &QTimer::timeout, this, [this] {
        m_pendingState = true;
        sendPending();
    });
    connect(&m_stallTimer, &QTimer::timeout, this, &StreamClient::dropStalled);
    connect(m_socket.get(), &QWebSocket::disconnected, this, &StreamClient::finish);
    // The stream is one-way: whatever a client sends is read and dropped, and a client that
    // sends more than a small message is closed rather than buffered.
    m_socket->setReadBufferSize(64 * 1024);
    m_socket->setMaxAllowedIncomingFrameSize(4096);
    m_socket->setMaxAllowedIncomingMessageSize(4096);

    // The first message: the whole selection with the version, the model and the state.
    sendPending();
}

StreamClient::~StreamClient() = default;

void StreamClient::offer(const RecordChanges& changes) {
    if (m_finished)
        return;
    m_tick = changes.tick;
    if (changes.modelChanged) {
        // A new model changes the layout, so the client gets the whole selection again.
        m_watch.resendAll();
        m_pendingModel = true;
    }
    m_pendingSimActive = m_pendingSimActive || changes.simActiveChanged || changes.modelChanged;
    m_pendingState = m_pendingState || changes.freshnessChanged;
    // Counts the tick once however many followed fields changed in it, even if a deadband then
    // keeps them back.
    for (const int field : changes.fields) {
        if (m_options.fields.test(static_cast<std::size_t>(field))) {
            ++m_ticksWithChanges;
            break;
        }
    }
    if (heldBack()) {
        // Seen now even if it cannot go out now: a value settles once it stops moving, not once
        // the client catches up.
        m_watch.observe(m_state.currentRecord(), layoutOf(m_state.memoryModel()), m_tick,
                        m_clock());
        return;
    }
    sendDue();
}

void StreamClient::stillTick(std::uint64_t tick) {
    m_tick = tick;
    if (m_watch.waitsForTick())
        sendPending();
}

qint64 StreamClient::unwrittenBytes() const {
    return m_socket ? m_socket->bytesToWrite() : 0;
}

void StreamClient::sendPending() {
    if (!m_finished && !heldBack())
        sendDue();
}

bool StreamClient::heldBack() {
    if (m_rateTimer.isActive())
        return true;
    if (m_socket->bytesToWrite() > m_limits.maxUnwrittenBytes) {
        // Started once per backlog: later calls leave it running, so new ticks cannot put off the
        // drop, only written bytes can. While it runs, the connection below exists already and is
        // not made twice.
        if (!m_stallTimer.isActive()) {
            m_stallTimer.start(m_limits.stallTimeoutMs);
            // Progress matters only while held back; a client that keeps up costs no call
            // per write.
            m_writesWatched = connect(m_socket.get(), &QWebSocket::bytesWritten, this,
                                      &StreamClient::onBytesWritten);
        }
        return true; // bytesWritten brings us back
    }
    // m_sinceSend is invalid until something was sent, so the first message does not wait for the
    // rate. At 30 Hz the gap is 33,333,333 ns; 10 ms after a message 23,333,333 ns remain and the
    // timer gets 24 ms.
    if (m_minGapNs > 0 && m_sinceSend.isValid()) {
        const qint64 waitNs = m_minGapNs - m_sinceSend.nsecsElapsed();
        if (waitNs > 0) {
            m_rateTimer.start(msUntil(0, waitNs));
            return true;
        }
    }
    return false;
}

void StreamClient::sendDue() {
    const std::int64_t nowNs = m_clock();
    const std::vector<std::size_t> due =
        m_watch.takeDue(m_state.currentRecord(), layoutOf(m_state.memoryModel()), m_tick, nowNs);
    if (due.empty() && !headPending()) {
        armWake(nowNs);
        return;
    }
    FieldSet fields;
    for (const std::size_t value : due)
        fields.set(m_watchedFields[value]);
    const LiveStatus live = m_live ? m_live() : LiveStatus{};
    JsonHead head;
    head.api = m_first;
    head.tick = live.tick;
    head.merged = m_ticksWithChanges > 1;
    if (m_pendingState) {
        head.state = live.freshness;
        head.ageMs = live.ageMs;
    }
    head.model = m_pendingModel;
    head.simActive = m_pendingSimActive;
    const QString message = m_buildMessage(fields, head);
    // Cleared only where a message goes out, so what was noted while the client was held back is
    // still in the next one.
    m_first = false;
    m_pendingModel = false;
    m_pendingSimActive = false;
    m_pendingState = false;
    m_ticksWithChanges = 0;
    m_sinceSend.start();
    m_socket->sendTextMessage(message);
    ++m_messagesSent;
    // Each message restarts it, so a heartbeat comes only after heartbeatMs without one.
    m_heartbeatTimer.start(m_limits.heartbeatMs);
    armWake(nowNs);
}

// Replaces any earlier wake with what m_watch now waits for. A time already reached gives 0 ms, so
// that look comes from the event loop and not from within this call.
void StreamClient::armWake(std::int64_t nowNs) {
    if (const std::optional<std::int64_t> wake = m_watch.nextWakeNs())
        m_wakeTimer.start(msUntil(nowNs, *wake));
    else
        m_wakeTimer.stop();
}

void StreamClient::onBytesWritten() {
    if (m_socket->bytesToWrite() > m_limits.maxUnwrittenBytes) {
        // Still behind, but reading: give it the full time again.
        if (m_stallTimer.isActive())
            m_stallTimer.start(m_limits.stallTimeoutMs);
        return;
    }
    m_stallTimer.stop();
    disconnect(m_writesWatched);
    sendPending();
}

void StreamClient::dropStalled() {
    qCInfo(lcWeb, "stream client %s:%u read nothing for %d ms; closed",
           qPrintable(m_socket->peerAddress().toString()), m_socket->peerPort(),
           m_limits.stallTimeoutMs);
    // Its socket is full, so a closing handshake would wait behind the unread data.
    m_socket->abort();
    finish();
}

// Called for the socket's disconnected signal and by dropStalled, whose abort may already have
// raised that signal; the flag lets finished go out once. deleteLater rather than delete, because
// this runs inside a slot called by the socket or a timer that this object owns.
void StreamClient::finish() {
    if (m_finished)
        return;
    m_finished = true;
    m_rateTimer.stop();
    m_wakeTimer.stop();
    m_heartbeatTimer.stop();
    m_stallTimer.stop();
    emit finished(this);
    deleteLater();
}

} // namespace zavrix
