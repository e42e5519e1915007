/*
 * Runs a mirror receiver on a thread of its own. start() listens first, then makes a pipe and
 * gives its read end to the thread; stop(), which the destructor also calls, writes one byte into
 * the other end, joins the thread and closes the pipe.
 */
#include "app/mirrorservice.h"

#include <fcntl.h>
#include <unistd.h>

namespace zavrix {

// The key is looked at here because the body moves config away.
MirrorService::MirrorService(mirror::ReceiverConfig config,
                             std::function<void(const QString&)> statusLine)
    : m_authenticated(config.key.has_value()) {
    m_receiver = std::make_unique<mirror::MirrorReceiver>(
        std::move(config), [statusLine = std::move(statusLine)](const std::string& line) {
            if (statusLine)
                statusLine(QString::fromStdString(line));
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
    // O_CLOEXEC keeps both ends out of programs the process starts.
    if (::pipe2(m_stopPipe, O_CLOEXEC) != 0) {
        m_error = QStringLiteral("cannot make a pipe to stop it by");
        return false;
    }
    m_thread = std::thread([this] { m_receiver->run(m_stopPipe[0]); });
    return true;
}

QString MirrorService::listenAddress() const {
    return QString::fromStdString(m_receiver->listenAddress());
}

void MirrorService::stop() {
    if (m_thread.joinable()) {
        const char byte = 1;
        if (::write(m_stopPipe[1], &byte, 1) == 1)
            m_thread.join();
        else
            m_thread.detach(); // cannot happen with an empty pipe; never block the shutdown
    }
    // With each end back at -1, a second stop() closes nothing twice.
    for (int& fd : m_stopPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

QString MirrorService::mirroredFrom() const {
    return QString::fromStdString(m_receiver->mirroredFrom());
}

} // namespace zavrix
