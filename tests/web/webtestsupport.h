#pragma once

// The real zavrix-server with its web service on loopback, and plain HTTP requests to it.

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace zavrix::test {

inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 15000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(2);
    }
    return true;
}

// A headless server with its own lock folder, no session bus and its own area name. It is
// killed when the object goes, whatever the test did.
class WebServerProcess {
public:
    WebServerProcess(const QString& program, const std::string& areaName, QStringList extra) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + m_runtime.path() +
                               QStringLiteral("/no-bus"));
        m_process.setProcessEnvironment(environment);
        m_process.start(program,
                        QStringList{QStringLiteral("--headless"), QStringLiteral("--shm-name"),
                                    QString::fromStdString(areaName)} +
                            extra);
    }
    ~WebServerProcess() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QProcess& process() { return m_process; }

    // The port of the "web: http://host:port/" line; 0 when it never came.
    quint16 waitForWebPort(int timeoutMs = 15000) {
        static const QRegularExpression line(QStringLiteral("^web: http://[^\\n]*:(\\d+)/$"),
                                             QRegularExpression::MultilineOption);
        quint16 port = 0;
        waitFor(
            [&] {
                const auto match = line.match(output());
                if (match.hasMatch())
                    port = static_cast<quint16>(match.captured(1).toUInt());
                return port != 0 || m_process.state() == QProcess::NotRunning;
            },
            timeoutMs);
        return port;
    }
    bool waitForOutput(const QString& text, int timeoutMs = 15000) {
        return waitFor([&] { return output().contains(text) || errors().contains(text); },
                       timeoutMs);
    }
    QString output() {
        m_output += m_process.readAllStandardOutput();
        return QString::fromUtf8(m_output);
    }
    QString errors() {
        m_errors += m_process.readAllStandardError();
        return QString::fromUtf8(m_errors);
    }

private:
    QTemporaryDir m_runtime;
    QProcess m_process;
    QByteArray m_output;
    QByteArray m_errors;
};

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
    waitFor(
        [&] {
            received += socket.readAll();
            const qsizetype end = received.indexOf("\r\n\r\n");
            if (end < 0)
                return socket.state() != QAbstractSocket::ConnectedState;
            answer.headers = received.left(end);
            static const QRegularExpression length(QStringLiteral("(?i)content-length: *(\\d+)"));
            const auto match = length.match(QString::fromLatin1(answer.headers));
            const qsizetype bodyBytes = match.hasMatch() ? match.captured(1).toLongLong() : 0;
            if (received.size() < end + 4 + bodyBytes)
                return socket.state() != QAbstractSocket::ConnectedState;
            answer.body = received.mid(end + 4, bodyBytes);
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
