#pragma once

#include "common/linesink.h"

#include "linux/mirrorreceiver.h"

#include <QString>

#include <atomic>

#include <functional>
#include <memory>
#include <thread>

namespace zavrix {

// The mirror receiver inside the server (--mirror-listen): it makes the areas another machine
// sends in /dev/shm, where the server's own shared-memory link finds them as it finds a local
// simulator's. It runs on a thread of its own, so that a slow or hostile sender never delays a
// refresh tick; the two meet only in /dev/shm and in mirroredFrom().
class MirrorService {
public:
    // say: one line per change of state, called on the mirror's thread.
    MirrorService(mirror::ReceiverConfig config, LineSink say);
    ~MirrorService();
    MirrorService(const MirrorService&) = delete;
    MirrorService& operator=(const MirrorService&) = delete;

    // Listens and starts the thread; false with errorString() when it cannot listen.
    bool start();
    QString errorString() const { return m_error; }
    QString listenAddress() const;
    bool authenticated() const { return m_authenticated; }
    // Stops the thread; the areas it made are removed. Safe to call twice.
    void stop();
    // The host the areas come from; empty while none do. Any thread.
    QString mirroredFrom() const;

private:
    std::unique_ptr<mirror::MirrorReceiver> m_receiver;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    bool m_authenticated = false;
    QString m_error;
};

} // namespace zavrix
