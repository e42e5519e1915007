/*
 * Opens a fresh TCP connection for each request and collects bytes until a whole HTTP answer has
 * arrived or the wait runs out. httpGet() and webSocketHandshake() only build the request text;
 * httpExchange() does the waiting and cuts the received bytes into an HttpAnswer.
 */
#pragma once

// Plain HTTP requests to a web service on loopback.

#include "waituntil.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace zavrix::test {

struct HttpAnswer {
    int status = 0;
    QByteArray headers;
    QByteArray body;
};

// Sends one request as written and reads the answer (status line, headers, Content-Length
// bytes of body). Status 0: no answer.
inline HttpAnswer httpExchange(quint16 port, const QByteArray& request, int timeoutMs = 10000) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(timeoutMs))
        return {};
    socket.write(request);
    QByteArray received;
    HttpAnswer answer;
    waitUntil(
        [&] {
            received += socket.readAll();
            const qsizetype end = received.indexOf("\r\n\r\n");
            // The bytes are read before the state is checked, so an answer that arrives together
            // with the close still counts.
            if (end < 0)
                return socket.state() != QAbstractSocket::ConnectedState;
            answer.headers = received.left(end);
            static const QRegularExpression length(QStringLiteral("(?i)content-length: *(\\d+)"));
            const auto match = length.match(QString::fromLatin1(answer.headers));
            // Without a Content-Length the body counts as 0 bytes, so such an answer is complete
            // at its blank line.
            const qsizetype bodyBytes = match.hasMatch() ? match.captured(1).toLongLong() : 0;
            if (received.size() < end + 4 + bodyBytes)
                return socket.state() != QAbstractSocket::ConnectedState;
            answer.body = received.mid(end + 4, bodyBytes);
            // In "HTTP/1.1 200 OK" the three digits start at offset 9. Status is set only here, so
            // a body cut short leaves it 0 even though headers is filled.
            answer.status = received.mid(9, 3).toInt();
            return true;
        },
        timeoutMs);
    return answer;
}

inline HttpAnswer httpGet(quint16 port, const QByteArray& path) {
    return httpExchange(port, "GET " + path +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

inline HttpAnswer webSocketHandshake(quint16 port, const QByteArray& path) {
    return httpExchange(port, "GET " + path +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                  "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
}

} // namespace zavrix::test
