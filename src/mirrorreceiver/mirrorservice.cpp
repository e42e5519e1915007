/*
 * Runs a MirrorReceiver on its own thread, after listening on the caller's thread so that a
 * failure can be returned directly.
 */
#include "mirrorreceiver/mirrorservice.h"

namespace zavrix {

// Whether there is a key is noted before config is moved into the receiver.
MirrorService::MirrorService(mirror::ReceiverConfig config, LineSink say)
    : m_authenticated(config.key.has_value()) {
    m_receiver = std::make_unique<mirror::MirrorReceiver>(
        std::move(config), [say = std::move(say)](const std::string& line) {
            if (say)
                say(QString::fromStdString(line));
        });
}

MirrorService::~MirrorService() {
    stop();
}

bool MirrorService::start() {
    if (!m_receiver->listen()) {
        m_error = QString::fromStdString(m_receiver->errorString());
        return false;
    }
    // The thread uses this object, so it must be joined before the members go; the destructor does
    // that through stop().
    m_thread = std::thread([this] { m_receiver->run(m_stop); });
    return true;
}

QString MirrorService::listenAddress() const {
    return QString::fromStdString(m_receiver->listenAddress());
}

// Without a running thread, or on a second call, joinable() is false and nothing is waited for.
void MirrorService::stop() {
    m_stop = true;
    // It looks at the flag every 100 ms at most.
    if (m_thread.joinable())
        m_thread.join();
}

QString MirrorService::mirroredFrom() const {
    return QString::fromStdString(m_receiver->mirroredFrom());
}

} // namespace zavrix
