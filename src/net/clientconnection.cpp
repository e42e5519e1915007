#include "clientconnection.h"

#include "netlog.h"

#include <QTcpSocket>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace zavrix {

ClientConnection::ClientConnection(int element, QObject* parent)
    : QObject(parent)
    , m_socket(new QTcpSocket(this))
    , m_element(element) {
    m_socket->setReadBufferSize(kReadBufferBytes);
    connect(m_socket, &QTcpSocket::readyRead, this, &ClientConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &ClientConnection::onDisconnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &ClientConnection::onErrorOccurred);
}

ClientConnection::~ClientConnection() {
    close();
}

bool ClientConnection::accept(qintptr descriptor, QString& error) {
    if (!m_socket->setSocketDescriptor(descriptor)) {
        error = m_socket->errorString();
        return false;
    }
    // Frames are small and answered at once; waiting to coalesce them only adds latency.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A client whose machine vanished without closing is found out by the system in time,
    // and its element freed.
    m_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    return true;
}

quint16 ClientConnection::peerPort() const {
    return m_socket->peerPort();
}

ClientConnection::SendResult ClientConnection::send(const char* data, qint64 size) {
    if (m_closed || m_socket->state() != QAbstractSocket::ConnectedState)
        return SendResult::Gone;
    if (m_socket->bytesToWrite() == 0) {
        // Nothing queued: give the bytes straight to the kernel. This keeps the answer off
        // the socket's write buffer and its write notifier, a round through the event loop per
        // request; order is kept because only what the kernel refuses is queued below.
        const ssize_t sent = ::send(static_cast<int>(m_socket->socketDescriptor()), data,
                                    static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == size)
            return SendResult::Sent;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // Reset or broken pipe: the client has gone. End the connection now.
            qCDebug(lcNet) << "element" << m_element << "send failed:" << std::strerror(errno);
            m_socket->abort();
            return SendResult::Gone;
        }
        if (sent > 0) {
            data += sent;
            size -= sent;
        }
    }
    // The rest waits in the socket's buffer until the client reads.
    if (m_socket->write(data, size) != size)
        return SendResult::Failed;
    if (m_socket->bytesToWrite() > m_maxPendingBytes)
        return SendResult::Backlog;
    return SendResult::Sent;
}

QString ClientConnection::errorString() const {
    return m_socket->errorString();
}

QAbstractSocket::SocketError ClientConnection::error() const {
    return m_socket->error();
}

void ClientConnection::close() {
    m_closed = true;
    m_socket->abort();
}

void ClientConnection::onReadyRead() {
    if (m_closed)
        return;
    const QByteArray data = m_socket->readAll();
    if (!data.isEmpty())
        emit dataArrived(this, data);
}

void ClientConnection::onDisconnected() {
    if (m_closed)
        return;
    m_closed = true;
    emit closed(this);
}

void ClientConnection::onErrorOccurred(QAbstractSocket::SocketError error) {
    qCDebug(lcNet) << "element" << m_element << "socket error" << error << m_socket->errorString();
    // A failed connection normally also emits disconnected(); make sure it ends either way.
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        onDisconnected();
}

} // namespace zavrix
