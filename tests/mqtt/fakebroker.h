#pragma once

// A broker that is not one: a listener on a free loopback port that answers the first bytes of
// every connection (the client's CONNECT) as the test says, in the test's own thread. For the
// hostile brokers a real one cannot play.

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <vector>

namespace zavrix::test {

class FakeBroker {
public:
    // Answer: what to do with a connection once its CONNECT has come.
    using Answer = std::function<void(QTcpSocket&)>;

    // CONNACK, "connection accepted".
    static QByteArray connack() { return QByteArray("\x20\x02\x00\x00", 4); }

    explicit FakeBroker(Answer answer)
        : m_answer(std::move(answer)) {
        m_clock.start();
        m_listening = m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                connectedAt.push_back(m_clock.elapsed());
                m_sockets.emplace_back(socket);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // Only the CONNECT matters; whatever follows it is read and dropped.
                    const bool first = socket->property("answered").isNull();
                    socket->readAll();
                    if (first) {
                        socket->setProperty("answered", true);
                        m_answer(*socket);
                    }
                });
            }
        });
    }

    bool listening() const { return m_listening; }
    quint16 port() const { return m_server.serverPort(); }
    QString url() const { return QStringLiteral("mqtt://127.0.0.1:%1").arg(port()); }

    // When each connection came, in ms since the broker was made.
    std::vector<qint64> connectedAt;

private:
    Answer m_answer;
    QTcpServer m_server;
    QElapsedTimer m_clock;
    bool m_listening = false;
    std::vector<std::unique_ptr<QTcpSocket>> m_sockets;
};

} // namespace zavrix::test
