#include "net/clientconnection.h"

#include "net/netlog.h"
#include "net/socketpoller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zavrix {
namespace {

quint16 peerPortOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

bool isGoneError(int error) {
    return error == ECONNRESET || error == EPIPE || error == ENOTCONN || error == ETIMEDOUT ||
           error == EHOSTUNREACH || error == ENETUNREACH || error == ECONNABORTED;
}

QString describe(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

ClientConnection::ClientConnection(int element, SocketPoller& poller, QObject* parent)
    : QObject(parent)
    , m_poller(poller)
    , m_element(element) {}

ClientConnection::~ClientConnection() {
    close();
}

bool ClientConnection::accept(FileDescriptor socket) {
    const int fd = socket.get();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        m_errorString = describe(errno);
        return false;
    }
    const int one = 1;
    // Frames are small and answered at once; waiting to coalesce them only adds latency.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A client whose machine vanished without closing is found out by the system in time,
    // and its element freed.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    if (!m_poller.watch(fd, EPOLLIN | EPOLLRDHUP,
                        [this](std::uint32_t events) { onReady(events); })) {
        m_errorString = describe(errno);
        return false;
    }
    m_fd = std::move(socket);
    m_watchedEvents = EPOLLIN | EPOLLRDHUP;
    m_peerPort = peerPortOf(fd);
    return true;
}

ClientConnection::SendResult ClientConnection::send(const char* data, qint64 size) {
    if (m_closed || !m_fd)
        return SendResult::Gone;
    if (m_pending.size() == m_pendingStart) {
        // Nothing queued: give the bytes straight to the kernel; only what it refuses waits.
        const ssize_t sent =
            ::send(m_fd.get(), data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == size)
            return SendResult::Sent;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            const int error = errno;
            if (isGoneError(error)) {
                // Reset or broken pipe: the client has gone; the arrival of its end tells the
                // server, which frees the element.
                qCDebug(lcNet) << "element" << m_element << "send failed:" << describe(error);
                m_error = error;
                m_errorString = describe(error);
                ::shutdown(m_fd.get(), SHUT_RDWR);
                return SendResult::Gone;
            }
            m_error = error;
            m_errorString = describe(error);
            return SendResult::Failed;
        }
        if (sent > 0) {
            data += sent;
            size -= sent;
        }
        m_pending.clear();
        m_pendingStart = 0;
    }
    m_pending.append(data, static_cast<qsizetype>(size));
    updateWatch();
    if (m_pending.size() - m_pendingStart > m_maxPendingBytes)
        return SendResult::Backlog;
    return SendResult::Sent;
}

void ClientConnection::close() {
    m_closed = true;
    if (!m_fd)
        return;
    m_poller.unwatch(m_fd.get());
    m_fd.reset();
    m_pending.clear();
    m_pendingStart = 0;
}

void ClientConnection::onReady(std::uint32_t events) {
    if (m_closed)
        return;
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0 && m_pending.size() > m_pendingStart)
        flushPending();
    if (!m_closed && !m_peerFinished && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
        readArrivals();
}

void ClientConnection::readArrivals() {
    // One buffer for all connections: everything runs on one thread, and an arrival is copied
    // out at its own size.
    static char buffer[kReadBufferBytes];
    const ssize_t received = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
    if (received > 0) {
        emit dataArrived(this, QByteArray(buffer, static_cast<qsizetype>(received)));
        return; // level-triggered: an end that follows the data arrives on the next pass
    }
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        end(errno);
        return;
    }
    // The client shut down its side. Whatever answers it asked for still go out first.
    m_peerFinished = true;
    if (m_pending.size() == m_pendingStart)
        end(0);
    else
        updateWatch();
}

void ClientConnection::flushPending() {
    while (m_pending.size() > m_pendingStart) {
        const ssize_t sent = ::send(m_fd.get(), m_pending.constData() + m_pendingStart,
                                    static_cast<size_t>(m_pending.size() - m_pendingStart),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            end(errno);
            return;
        }
        m_pendingStart += sent;
    }
    m_pending.clear();
    m_pendingStart = 0;
    if (m_peerFinished) {
        end(0);
        return;
    }
    updateWatch();
}

// Input while the client may still send, output while bytes wait. Once the client has
// finished, its end would be reported on every pass, so input is no longer watched.
void ClientConnection::updateWatch() {
    if (!m_fd)
        return;
    const std::uint32_t events = (m_peerFinished ? 0u : std::uint32_t{EPOLLIN | EPOLLRDHUP}) |
                                 (m_pending.size() > m_pendingStart ? std::uint32_t{EPOLLOUT} : 0u);
    if (events == m_watchedEvents)
        return;
    m_watchedEvents = events;
    m_poller.rewatch(m_fd.get(), events);
}

void ClientConnection::end(int error) {
    if (m_closed)
        return;
    if (error != 0) {
        m_error = error;
        m_errorString = describe(error);
        qCDebug(lcNet) << "element" << m_element << "socket error:" << m_errorString;
    }
    m_closed = true;
    emit closed(this);
}

} // namespace zavrix
