/*
 * Reads a WebSocket client's bytes as RFC 6455 frames and acts on them. readAvailable() empties
 * the socket into m_input, then takeFrame() removes one whole frame at a time, unmasks it and
 * either handles a control frame or adds to m_message, which goes to the text handler once its
 * final frame is in. A close frame or a breach sets m_closed; whatever arrives after that is read
 * and dropped.
 */
#include "web/clientframeguard.h"

#include "web/weblog.h"

#include <QStringDecoder>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtEndian>

namespace zavrix {
namespace {

constexpr int kOpContinuation = 0x0;
constexpr int kOpText = 0x1;
constexpr int kOpBinary = 0x2;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;
constexpr int kOpPong = 0xA;
constexpr qsizetype kMaskBytes = 4;
constexpr qsizetype kMaxControlPayload = 125;
// A client that does not read its pongs gets no more of them beyond this backlog; RFC 6455
// allows answering only the latest ping.
constexpr qint64 kMaxPongBacklog = 64 * 1024;

// The decoder converts only when its result becomes a QString, so text is needed although its
// content is not used, and hasError() must be asked after it. Stateless makes a character cut off
// at the end an error instead of a wait for more bytes.
bool isValidUtf8(QByteArrayView bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    return !decoder.hasError();
}

// The close codes a peer may send (RFC 6455 7.4, with the IANA registry's 1012-1014).
bool isSendableCloseCode(quint16 code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

} // namespace

ClientFrameGuard::ClientFrameGuard(QTcpSocket& socket, QWebSocket& webSocket)
    : m_socket(socket)
    , m_webSocket(webSocket) {}

void ClientFrameGuard::readAvailable() {
    // Everything is taken off the socket, so Qt's reader never sees a byte. What stays here
    // is at most one incomplete frame of a permitted size.
    const QByteArray received = m_socket.readAll();
    if (m_closed)
        return;
    m_input += received;
    while (!m_closed && takeFrame()) {
    }
}

bool ClientFrameGuard::takeFrame() {
    if (m_input.size() < 2)
        return false;
    // For example, 0x81 0x85 starts a final, masked text frame with 5 bytes of payload, which is
    // whole once 2 + 4 + 5 = 11 bytes are here.
    const auto first = static_cast<quint8>(m_input[0]);
    const auto second = static_cast<quint8>(m_input[1]);
    const bool final = (first & 0x80) != 0;
    const int opcode = first & 0x0f;
    const bool control = (opcode & 0x8) != 0;
    if ((first & 0x70) != 0) {
        fail(QWebSocketProtocol::CloseCodeProtocolError,
             QStringLiteral("reserved bits set, but no extension was agreed"));
        return false;
    }
    // Refuses opcodes 3 to 7 and 11 to 15. The switch further down relies on this: its default
    // case takes whatever is left to be text or binary.
    if (opcode != kOpContinuation && opcode != kOpText && opcode != kOpBinary &&
        opcode != kOpClose && opcode != kOpPing && opcode != kOpPong) {
        fail(QWebSocketProtocol::CloseCodeProtocolError,
             QStringLiteral("reserved opcode %1").arg(opcode));
        return false;
    }
    if ((second & 0x80) == 0) {
        fail(QWebSocketProtocol::CloseCodeProtocolError,
             QStringLiteral("a client's frames must be masked"));
        return false;
    }
    const int shortLength = second & 0x7f;
    // The markers 126 and 127 for longer lengths also exceed 125, so a control frame never gets to
    // the extended lengths below.
    if (control && (!final || shortLength > kMaxControlPayload)) {
        fail(QWebSocketProtocol::CloseCodeProtocolError,
             QStringLiteral("a control frame must be whole and at most 125 bytes"));
        return false;
    }
    qsizetype headerSize = 2;
    quint64 length = static_cast<quint64>(shortLength);
    if (shortLength == 126) {
        headerSize += 2;
        if (m_input.size() < headerSize)
            return false;
        // The two bytes are in network byte order: 0x01 0x00 means 256.
        length = qFromBigEndian<quint16>(m_input.constData() + 2);
    } else if (shortLength == 127) {
        headerSize += 8;
        if (m_input.size() < headerSize)
            return false;
        length = qFromBigEndian<quint64>(m_input.constData() + 2);
        if ((length >> 63) != 0) {
            fail(QWebSocketProtocol::CloseCodeProtocolError,
                 QStringLiteral("frame length out of range"));
            return false;
        }
    }
    // Judged on the header alone: an oversized frame is refused before its payload is read.
    if (length > static_cast<quint64>(kMaxMessageBytes) ||
        (opcode == kOpContinuation && static_cast<quint64>(m_message.size()) + length >
                                          static_cast<quint64>(kMaxMessageBytes))) {
        // For a continuation the bytes already held count too: 3000 held and 1097 more make 4097,
        // one over the limit, although each frame alone would pass.
        fail(QWebSocketProtocol::CloseCodeTooMuchData,
             QStringLiteral("messages to this server are limited to %1 bytes")
                 .arg(kMaxMessageBytes));
        return false;
    }
    // The length is at most kMaxMessageBytes by now, so neither the cast nor the sum below can
    // overflow. While the frame is incomplete m_input stays untouched, and the next read parses
    // the header again from its start.
    const qsizetype payloadSize = static_cast<qsizetype>(length);
    if (m_input.size() < headerSize + kMaskBytes + payloadSize)
        return false;

    QByteArray payload = m_input.mid(headerSize + kMaskBytes, payloadSize);
    // mask points into m_input, so the frame may be removed only after the loop has used it.
    const char* mask = m_input.constData() + headerSize;
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ mask[i % kMaskBytes]);
    m_input.remove(0, headerSize + kMaskBytes + payloadSize);

    // Control frames may come between the fragments of a message, so their cases leave m_inMessage
    // and m_message alone.
    switch (opcode) {
    case kOpPing:
        answerPing(payload);
        return true;
    case kOpPong:
        return true;
    case kOpClose:
        echoClose(payload);
        return false;
    case kOpContinuation:
        if (!m_inMessage) {
            fail(QWebSocketProtocol::CloseCodeProtocolError,
                 QStringLiteral("a continuation frame without a message"));
            return false;
        }
        m_message += payload;
        break;
    default: // text or binary
        if (m_inMessage) {
            fail(QWebSocketProtocol::CloseCodeProtocolError,
                 QStringLiteral("a new message inside a fragmented one"));
            return false;
        }
        m_inMessage = true;
        m_messageIsText = opcode == kOpText;
        m_message = payload;
        break;
    }
    // UTF-8 is checked on the joined message, not on each frame, because a fragment may end in the
    // middle of a character.
    if (final) {
        // A text must be text, whether or not anyone takes it.
        if (m_messageIsText && !isValidUtf8(m_message)) {
            fail(QWebSocketProtocol::CloseCodeWrongDatatype,
                 QStringLiteral("a text message that is not UTF-8"));
            return false;
        }
        // The message state is reset before the handler runs, so the next data frame has to begin
        // a new message.
        m_inMessage = false;
        const QByteArray message = std::exchange(m_message, QByteArray());
        if (m_messageIsText && m_onText) {
            m_onText(message);
            // The handler may have closed the stream.
            if (m_webSocket.state() != QAbstractSocket::ConnectedState)
                return false;
        }
    }
    return true;
}

// takeFrame() has limited the payload to 125 bytes, so its size fits the second byte and leaves
// the mask bit clear, as a server's frames require. A ping carrying 0x48 0x69 is answered with
// 0x8A 0x02 0x48 0x69.
void ClientFrameGuard::answerPing(const QByteArray& payload) {
    if (m_socket.bytesToWrite() > kMaxPongBacklog)
        return;
    QByteArray pong;
    pong.reserve(2 + payload.size());
    pong += static_cast<char>(0x80 | kOpPong);
    pong += static_cast<char>(payload.size());
    pong += payload;
    // Qt writes each of its frames whole in one call on this thread, so this one cannot land
    // inside another.
    if (m_socket.write(pong) != pong.size())
        qCInfo(lcWeb, "could not answer a ping: %s", qPrintable(m_socket.errorString()));
}

// Answers with the client's own status code, or with 1000 when the close frame is empty; the
// client's reason is checked but not sent back. The echo and the refusals all set m_closed, so
// takeFrame() can stop after this call whatever the outcome.
void ClientFrameGuard::echoClose(const QByteArray& payload) {
    if (payload.size() == 1) {
        fail(QWebSocketProtocol::CloseCodeProtocolError,
             QStringLiteral("a close frame with half a status code"));
        return;
    }
    auto code = QWebSocketProtocol::CloseCodeNormal;
    if (payload.size() >= 2) {
        // The first two bytes are the code in network byte order, 0x03 0xE8 for 1000; the rest is
        // the reason.
        const quint16 sent = qFromBigEndian<quint16>(payload.constData());
        if (!isSendableCloseCode(sent)) {
            fail(QWebSocketProtocol::CloseCodeProtocolError,
                 QStringLiteral("close code %1 may not be sent").arg(sent));
            return;
        }
        if (!isValidUtf8(QByteArrayView(payload).sliced(2))) {
            fail(QWebSocketProtocol::CloseCodeWrongDatatype,
                 QStringLiteral("a close reason that is not UTF-8"));
            return;
        }
        code = static_cast<QWebSocketProtocol::CloseCode>(sent);
    }
    m_closed = true;
    m_input.clear();
    m_webSocket.close(code);
    m_socket.disconnectFromHost();
}

// Empties m_input and sets m_closed, which ends the loop in readAvailable(). A caller must return
// right after it, since the frame it was parsing is gone.
void ClientFrameGuard::fail(QWebSocketProtocol::CloseCode code, const QString& reason) {
    qCInfo(lcWeb, "stream client %s:%u broke the protocol (%s); closed with %d",
           qPrintable(m_socket.peerAddress().toString()), m_socket.peerPort(), qPrintable(reason),
           static_cast<int>(code));
    m_closed = true;
    m_input.clear();
    m_message.clear();
    m_webSocket.close(code, reason);
    // The closing handshake is not awaited from a peer that broke the protocol.
    m_socket.disconnectFromHost();
}

} // namespace zavrix
