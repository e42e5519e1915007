#pragma once

#include "common/monotonicclock.h"
#include "flightdata/freshness.h"
#include "flightdata/recordchanges.h"
#include "flightdata/valuewatch.h"
#include "formats/flightdatajson.h"
#include "web/streamquery.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

class QWebSocket;

namespace zavrix {

// How far a stream client may fall behind before it is held back, and then closed.
struct StreamLimits {
    // Bytes waiting in the socket beyond which no new message is queued: the pending fields
    // are merged instead and the newest values go out once the client catches up.
    qint64 maxUnwrittenBytes = 256 * 1024;
    // A client held back this long without taking a single byte is closed (ms).
    int stallTimeoutMs = 10000;
    // With nothing else to send, a message with the state and its age goes out this often (ms),
    // so a client tells a calm flight from a dead feed.
    int heartbeatMs = 1000;
};

// One WebSocket client of /api/stream. It owns its socket and ends with deleteLater().
// Memory stays bounded however slowly the client reads: while it is held back, only the set of
// fields still to send grows (latest value wins), never a queue of messages.
//
// What it sends follows the client's choice: its fields, each with its deadband (what the
// client last got is the reference, and a held-back value is sent exact once it stops moving),
// and its rate. Every message carries the tick it shows; all values of a tick travel in one
// message.
class StreamClient : public QObject {
    Q_OBJECT
public:
    // Builds the message for a choice of fields from the current state.
    using MessageBuilder = std::function<QString(const FieldSet& fields, const JsonHead& head)>;
    using LiveSource = std::function<LiveStatus()>;

    StreamClient(std::unique_ptr<QWebSocket> socket, const StreamOptions& options,
                 const StreamLimits& limits, const FlightDataState& state, LiveSource live,
                 MessageBuilder buildMessage, MonotonicClock clock = &monotonicNowNs,
                 QObject* parent = nullptr);
    ~StreamClient() override;

    // After a tick that changed something: notes what this client follows and sends when its
    // deadbands, its rate and its socket allow. A model change resends the whole selection.
    void offer(const RecordChanges& changes);
    // After a tick that changed nothing: a value held back by its deadband settles now.
    void stillTick(std::uint64_t tick);

    qint64 unwrittenBytes() const;
    quint64 messagesSent() const { return m_messagesSent; }

signals:
    // The socket closed or the client was dropped; the owner forgets the client.
    void finished(zavrix::StreamClient* client);

private:
    void sendPending();
    // Whether the socket's backlog or the rate keeps the client from a message now; arms what
    // brings it back.
    bool heldBack();
    // Sends what is due, if anything, and arms the next look.
    void sendDue();
    void armWake(std::int64_t nowNs);
    void onBytesWritten();
    void dropStalled();
    void finish();
    bool headPending() const { return m_pendingModel || m_pendingSimActive || m_pendingState; }

    std::unique_ptr<QWebSocket> m_socket;
    StreamOptions m_options;
    StreamLimits m_limits;
    const FlightDataState& m_state;
    LiveSource m_live;
    MessageBuilder m_buildMessage;
    // Times the deadbands' settling and the rate.
    MonotonicClock m_clock;
    // m_watch's value i is the field m_watchedFields[i].
    std::vector<std::size_t> m_watchedFields;
    ValueWatch m_watch;
    bool m_first = true;
    bool m_pendingModel = true;
    bool m_pendingSimActive = true;
    bool m_pendingState = true;
    // Ticks with a change to a followed field since the last message: more than one makes the
    // next message a merged one.
    int m_ticksWithChanges = 0;
    // The newest tick this client was told of: what the watch's looks count from.
    std::uint64_t m_tick = 0;
    qint64 m_minGapNs = 0; // 0: no rate limit
    QElapsedTimer m_sinceSend;
    QTimer m_rateTimer;
    QTimer m_wakeTimer;
    QTimer m_heartbeatTimer;
    QTimer m_stallTimer;
    QMetaObject::Connection m_writesWatched;
    quint64 m_messagesSent = 0;
    bool m_finished = false;
};

} // namespace zavrix
