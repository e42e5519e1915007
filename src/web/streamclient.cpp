#include "web/streamclient.h"

#include "web/weblog.h"

#include <QWebSocket>

namespace zavrix {

StreamClient::StreamClient(std::unique_ptr<QWebSocket> socket, const StreamOptions& options,
                           const StreamLimits& limits, MessageBuilder buildMessage, QObject* parent)
    : QObject(parent)
    , m_socket(std::move(socket))
    , m_options(options)
    , m_limits(limits)
    , m_buildMessage(std::move(buildMessage)) {
    if (m_options.hz > 0)
        m_minGapNs = 1'000'000'000LL / m_options.hz;
    m_rateTimer.setSingleShot(true);
    m_rateTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_rateTimer, &QTimer::timeout, this, &StreamClient::sendPending);
    m_stallTimer.setSingleShot(true);
    connect(&m_stallTimer, &QTimer::timeout, this, &StreamClient::dropStalled);
    connect(m_socket.get(), &QWebSocket::disconnected, this, &StreamClient::finish);
    // The stream is one-way: whatever a client sends is read and dropped, and a client that
    // sends more than a small message is closed rather than buffered.
    m_socket->setReadBufferSize(64 * 1024);
    m_socket->setMaxAllowedIncomingFrameSize(4096);
    m_socket->setMaxAllowedIncomingMessageSize(4096);

    // The first message: the whole selection with the model and the simulator state.
    m_pending = m_options.fields;
    m_pendingModel = true;
    m_pendingSimActive = true;
    sendPending();
}

StreamClient::~StreamClient() = default;

void StreamClient::offer(const FieldSet& changed, bool modelChanged, bool simActiveChanged) {
    if (m_finished)
        return;
    // A new model changes the layout, so the client gets the whole selection again.
    m_pending |= (modelChanged ? m_options.fields : changed & m_options.fields);
    m_pendingModel = m_pendingModel || modelChanged;
    m_pendingSimActive = m_pendingSimActive || simActiveChanged;
    sendPending();
}

qint64 StreamClient::unwrittenBytes() const {
    return m_socket ? m_socket->bytesToWrite() : 0;
}

void StreamClient::sendPending() {
    if (m_finished || !hasPending() || m_rateTimer.isActive())
        return;
    if (m_socket->bytesToWrite() > m_limits.maxUnwrittenBytes) {
        if (!m_stallTimer.isActive()) {
            m_stallTimer.start(m_limits.stallTimeoutMs);
            // Progress matters only while held back; a client that keeps up costs no call
            // per write.
            m_writesWatched = connect(m_socket.get(), &QWebSocket::bytesWritten, this,
                                      &StreamClient::onBytesWritten);
        }
        return; // bytesWritten brings us back
    }
    if (m_minGapNs > 0 && m_sinceSend.isValid()) {
        const qint64 waitNs = m_minGapNs - m_sinceSend.nsecsElapsed();
        if (waitNs > 0) {
            m_rateTimer.start(static_cast<int>((waitNs + 999'999) / 1'000'000));
            return;
        }
    }
    const QString message = m_buildMessage(
        m_pending, JsonHead{.model = m_pendingModel, .simActive = m_pendingSimActive});
    m_pending.reset();
    m_pendingModel = false;
    m_pendingSimActive = false;
    m_sinceSend.start();
    m_socket->sendTextMessage(message);
    ++m_messagesSent;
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

void StreamClient::finish() {
    if (m_finished)
        return;
    m_finished = true;
    m_rateTimer.stop();
    m_stallTimer.stop();
    emit finished(this);
    deleteLater();
}

} // namespace zavrix
