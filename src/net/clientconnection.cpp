#include "clientconnection.h"

#include "netlog.h"

#include <QTcpSocket>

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
    return true;
}

quint16 ClientConnection::peerPort() const {
    return m_socket->peerPort();
}

ClientConnection::SendResult ClientConnection::send(const char* data, qint64 size) {
    if (m_closed || m_socket->state() != QAbstractSocket::ConnectedState)
        return SendResult::Gone;
    if (m_socket->write(data, size) != size)
        return SendResult::Failed;
    // Hand the bytes to the kernel now instead of on the next pass of the event loop. A write
    // error here ends the connection (and emits closed()): the client has gone.
    m_socket->flush();
    if (m_closed)
        return SendResult::Gone;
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
