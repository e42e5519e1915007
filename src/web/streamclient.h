#pragma once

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
};

// One WebSocket client of /api/stream. It owns its socket and ends with deleteLater().
// Memory stays bounded however slowly the client reads: while it is held back, only the set of
// fields still to send grows (latest value wins), never a queue of messages.
class StreamClient : public QObject {
    Q_OBJECT
public:
    // Builds the message for a choice of fields from the current state.
    using MessageBuilder = std::function<QString(const FieldSet& fields, JsonHead head)>;

    StreamClient(std::unique_ptr<QWebSocket> socket, const StreamOptions& options,
                 const StreamLimits& limits, MessageBuilder buildMessage,
                 QObject* parent = nullptr);
    ~StreamClient() override;

    // After a tick that changed something: remembers what this client follows and sends when
    // its rate and its socket allow. A model change resends the whole selection.
    void offer(const FieldSet& changed, bool modelChanged, bool simActiveChanged);

    qint64 unwrittenBytes() const;
    quint64 messagesSent() const { return m_messagesSent; }

signals:
    // The socket closed or the client was dropped; the owner forgets the client.
    void finished(zavrix::StreamClient* client);

private:
    void sendPending();
    void onBytesWritten();
    void dropStalled();
    void finish();
    bool hasPending() const { return m_pending.any() || m_pendingModel || m_pendingSimActive; }

    std::unique_ptr<QWebSocket> m_socket;
    StreamOptions m_options;
    StreamLimits m_limits;
    MessageBuilder m_buildMessage;
    FieldSet m_pending;
    bool m_pendingModel = false;
    bool m_pendingSimActive = false;
    qint64 m_minGapNs = 0; // 0: no rate limit
    QElapsedTimer m_sinceSend;
    QTimer m_rateTimer;
    QTimer m_stallTimer;
    QMetaObject::Connection m_writesWatched;
    quint64 m_messagesSent = 0;
    bool m_finished = false;
};

} // namespace zavrix
