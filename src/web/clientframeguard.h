#pragma once

#include <QByteArray>
#include <QString>
#include <QtWebSockets/QWebSocketProtocol>

#include <functional>

class QTcpSocket;
class QWebSocket;

namespace zavrix {

// Reads what a WebSocket client sends, in place of Qt. Qt 6.4 takes a client's unmasked frame
// as if it were masked, where RFC 6455 requires the server to fail the connection; and our
// stream wants nothing from a client but control frames and the odd small message. So the
// bytes are taken off the socket here before Qt's reader runs (it then finds none), checked
// frame by frame, pings answered, a close echoed, text messages handed to the text handler
// (binary ones and, without a handler, all dropped), and any breach of the protocol closes
// the connection with its close code.
class ClientFrameGuard {
public:
    // The largest frame and message a client may send (bytes).
    static constexpr qint64 kMaxMessageBytes = 4096;

    ClientFrameGuard(QTcpSocket& socket, QWebSocket& webSocket);

    // Reads whatever has arrived; call on every readyRead, before Qt's own handler.
    void readAvailable();
    // Takes each whole text message (UTF-8, at most kMaxMessageBytes).
    void setTextHandler(std::function<void(const QByteArray& text)> onText) {
        m_onText = std::move(onText);
    }

private:
    // Handles the first complete frame of m_input; false when more bytes are needed or the
    // connection was failed.
    bool takeFrame();
    void answerPing(const QByteArray& payload);
    void echoClose(const QByteArray& payload);
    void fail(QWebSocketProtocol::CloseCode code, const QString& reason);

    QTcpSocket& m_socket;
    QWebSocket& m_webSocket;
    QByteArray m_input;
    bool m_inMessage = false; // a fragmented message has begun
    bool m_messageIsText = false;
    QByteArray m_message;
    bool m_closed = false;
    std::function<void(const QByteArray& text)> m_onText;
};

} // namespace zavrix
