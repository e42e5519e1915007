#pragma once

#include "common/filedescriptor.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <unordered_map>

class QSocketNotifier;

namespace zavrix {

// Watches many sockets through one epoll set that the Qt event loop sees as a single
// descriptor. Qt's dispatchers poll every registered notifier on every pass of the loop, so a
// thousand idle client sockets made each request cost several times more; here a pass costs
// the same whether ten or ten thousand connections sit idle.
//
// Level-triggered: a handler that leaves data unread is called again on the next pass.
class SocketPoller : public QObject {
    Q_OBJECT
public:
    // events: the EPOLLIN/EPOLLOUT/EPOLLERR/EPOLLHUP bits that are ready.
    using Handler = std::function<void(std::uint32_t events)>;

    explicit SocketPoller(QObject* parent = nullptr);
    ~SocketPoller() override;

    // False when the epoll set could not be made; nothing can be watched then.
    bool isValid() const { return m_epoll.isValid(); }
    QString errorString() const { return m_error; }

    // Starts watching fd for the given EPOLL* bits. False (errno set) when the kernel refuses.
    bool watch(int fd, std::uint32_t events, Handler handler);
    // Changes the bits watched for an fd already watched.
    bool rewatch(int fd, std::uint32_t events);
    // Stops watching; events already collected for it in this pass are dropped. Call it before
    // closing the descriptor.
    void unwatch(int fd);

    int watchedCount() const { return static_cast<int>(m_watched.size()); }

private:
    void dispatch();

    struct Watched {
        std::uint32_t serial;
        Handler handler;
    };
    FileDescriptor m_epoll;
    QSocketNotifier* m_notifier = nullptr;
    QString m_error;
    // A serial per registration, so that an event collected for a descriptor that was closed
    // and reused within the same pass never reaches the new owner.
    std::uint32_t m_nextSerial = 0;
    std::unordered_map<int, Watched> m_watched;
};

} // namespace zavrix
