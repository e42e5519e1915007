#include "net/socketpoller.h"

#include <QSocketNotifier>

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace zavrix {
namespace {

// Events taken per epoll_wait; more ready sockets are taken by further calls in the same pass.
constexpr int kEventsPerWait = 256;
// Upper bound of calls per pass, so one busy pass never starves the rest of the event loop.
constexpr int kWaitsPerPass = 16;

std::uint64_t key(int fd, std::uint32_t serial) {
    return (std::uint64_t{serial} << 32) | static_cast<std::uint32_t>(fd);
}

} // namespace

SocketPoller::SocketPoller(QObject* parent)
    : QObject(parent)
    , m_epoll(::epoll_create1(EPOLL_CLOEXEC)) {
    if (!m_epoll) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    m_notifier = new QSocketNotifier(m_epoll.get(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SocketPoller::dispatch);
}

SocketPoller::~SocketPoller() {
    // The notifier must let go of the epoll descriptor before the member closes it.
    delete m_notifier;
}

bool SocketPoller::watch(int fd, std::uint32_t events, Handler handler) {
    if (!m_epoll) {
        errno = EBADF;
        return false;
    }
    const std::uint32_t serial = ++m_nextSerial;
    epoll_event event{};
    event.events = events;
    event.data.u64 = key(fd, serial);
    if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0)
        return false;
    m_watched[fd] = Watched{serial, std::move(handler)};
    return true;
}

bool SocketPoller::rewatch(int fd, std::uint32_t events) {
    const auto found = m_watched.find(fd);
    if (found == m_watched.end()) {
        errno = ENOENT;
        return false;
    }
    epoll_event event{};
    event.events = events;
    event.data.u64 = key(fd, found->second.serial);
    return ::epoll_ctl(m_epoll.get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

void SocketPoller::unwatch(int fd) {
    if (m_watched.erase(fd) > 0)
        ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void SocketPoller::dispatch() {
    std::array<epoll_event, kEventsPerWait> events;
    for (int wait = 0; wait < kWaitsPerPass; ++wait) {
        const int ready = ::epoll_wait(m_epoll.get(), events.data(), kEventsPerWait, 0);
        if (ready <= 0)
            return;
        for (int i = 0; i < ready; ++i) {
            const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
            const auto serial = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
            const auto found = m_watched.find(fd);
            if (found == m_watched.end() || found->second.serial != serial)
                continue; // unwatched earlier in this pass
            // A copy: the handler may unwatch its own descriptor.
            const Handler handler = found->second.handler;
            handler(events[i].events);
        }
        if (ready < kEventsPerWait)
            return;
    }
}

} // namespace zavrix
