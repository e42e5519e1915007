#pragma once

#include "common/filedescriptor.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>

namespace zavrix {

class SocketPoller;

// One client connection: an element of the socket array from 1 up. Owns its socket descriptor
// and tells the server what arrives on it and when it ends; the server deletes it later.
//
// The descriptor is watched through the server's SocketPoller rather than a Qt socket with
// notifiers of its own: the event loop then costs the same however many clients sit idle.
class ClientConnection : public QObject {
    Q_OBJECT
public:
    enum class SendResult {
        Sent,    // handed to the connection
        Gone,    // the connection had already ended or ended while sending; nothing to report
        Failed,  // the system refused the data while connected; errorString() says why
        Backlog, // the client has not read more than maxPendingBytes(): it should be closed
    };

    // Bytes that may wait on one connection for a client that does not read: a few hundred
    // frames. Past it the connection is closed, so no client can grow the server's memory.
    static constexpr qint64 kDefaultMaxPendingBytes = 1 << 20;
    // Bytes of a request read at most per arrival; the rest waits in the kernel for the next.
    static constexpr qint64 kReadBufferBytes = 64 * 1024;

    ClientConnection(int element, SocketPoller& poller, QObject* parent = nullptr);
    ~ClientConnection() override;

    // Takes over an accepted socket (the connection request's id). On failure the socket is
    // closed and errorString() says why.
    bool accept(FileDescriptor socket);

    int element() const { return m_element; }
    quint16 peerPort() const { return m_peerPort; }
    void setMaxPendingBytes(qint64 bytes) { m_maxPendingBytes = bytes; }

    SendResult send(const char* data, qint64 size);
    // Why the last step failed (accept, a send or a read).
    QString errorString() const { return m_errorString; }
    // The errno of the last failure, 0 when none.
    int error() const { return m_error; }

    // Closes the connection at once, dropping whatever has not been sent. Emits nothing.
    void close();

signals:
    // Everything received since the last arrival, as one request.
    void dataArrived(zavrix::ClientConnection* connection, const QByteArray& data);
    // The client closed the connection, or it failed.
    void closed(zavrix::ClientConnection* connection);

private:
    void onReady(std::uint32_t events);
    void readArrivals();
    void flushPending();
    void updateWatch();
    void end(int error);

    SocketPoller& m_poller;
    FileDescriptor m_fd;
    int m_element;
    quint16 m_peerPort = 0;
    qint64 m_maxPendingBytes = kDefaultMaxPendingBytes;
    // Bytes the kernel would not take yet, in order; m_pendingStart is how much of it is sent.
    QByteArray m_pending;
    qsizetype m_pendingStart = 0;
    std::uint32_t m_watchedEvents = 0;
    // The client shut down its sending side: answer what it asked, then end.
    bool m_peerFinished = false;
    bool m_closed = false;
    int m_error = 0;
    QString m_errorString;
};

} // namespace zavrix
