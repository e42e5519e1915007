#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>

class QTcpSocket;

namespace zavrix {

// One client connection: an element of the socket array from 1 up. Owns its socket and tells
// the server what arrives on it and when it ends; the server deletes it later.
class ClientConnection : public QObject {
    Q_OBJECT
public:
    enum class SendResult {
        Sent,    // handed to the connection
        Gone,    // the connection had already ended or ended while sending; nothing to report
        Failed,  // the socket refused the data while connected; errorString() says why
        Backlog, // the client has not read more than maxPendingBytes(): it should be closed
    };

    // Bytes that may wait on one connection for a client that does not read: a few hundred
    // frames. Past it the connection is closed, so no client can grow the server's memory.
    static constexpr qint64 kDefaultMaxPendingBytes = 1 << 20;
    // Bytes of a request buffered at most; the rest waits in the kernel for the next arrival.
    static constexpr qint64 kReadBufferBytes = 64 * 1024;

    ClientConnection(int element, QObject* parent = nullptr);
    ~ClientConnection() override;

    // Takes over an accepted socket descriptor (the connection request's id). On failure the
    // descriptor is still the caller's, and error says why.
    bool accept(qintptr descriptor, QString& error);

    int element() const { return m_element; }
    quint16 peerPort() const;
    void setMaxPendingBytes(qint64 bytes) { m_maxPendingBytes = bytes; }

    SendResult send(const char* data, qint64 size);
    QString errorString() const;
    QAbstractSocket::SocketError error() const;

    // Closes the connection at once, dropping whatever has not been sent. Emits nothing.
    void close();

signals:
    // Everything received since the last arrival, as one request.
    void dataArrived(zavrix::ClientConnection* connection, const QByteArray& data);
    // The client closed the connection, or it failed.
    void closed(zavrix::ClientConnection* connection);

private:
    void onReadyRead();
    void onDisconnected();
    void onErrorOccurred(QAbstractSocket::SocketError error);

    QTcpSocket* m_socket;
    int m_element;
    qint64 m_maxPendingBytes = kDefaultMaxPendingBytes;
    bool m_closed = false;
};

} // namespace zavrix
