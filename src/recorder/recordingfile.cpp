/*
 * Passes bytes from the caller's thread to a writer thread through m_queue. create() opens the
 * file and starts the thread, append() queues and wakes it, and close() lets it drain the queue
 * before joining it. m_mutex guards the queue, m_closing and m_error while the thread runs; m_fd
 * changes only when no writer is running.
 */
#include "recorder/recordingfile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace zavrix {

RecordingFile::~RecordingFile() {
    close();
}

bool RecordingFile::create(const QString& path, const QByteArray& firstBytes) {
    close();
    m_error.clear();
    const QByteArray name = path.toLocal8Bit();
    m_fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    m_path = path;
    m_size = 0;
    m_closing = false;
    // Queued before the thread starts, so the header is the first thing written.
    append(firstBytes);
    m_worker = std::thread([this] { run(); });
    return true;
}

void RecordingFile::append(const QByteArray& bytes) {
    if (m_fd < 0 || bytes.isEmpty())
        return;
    {
        const std::lock_guard lock(m_mutex);
        m_queue.push_back(bytes);
    }
    m_size += static_cast<std::uint64_t>(bytes.size());
    m_wake.notify_one();
}

void RecordingFile::close() {
    if (!m_worker.joinable())
        return;
    {
        const std::lock_guard lock(m_mutex);
        // Set under the lock, so the writer cannot miss it between testing its condition and going
        // to sleep.
        m_closing = true;
    }
    m_wake.notify_one();
    m_worker.join();
    ::close(m_fd);
    m_fd = -1;
}

QString RecordingFile::errorString() const {
    const std::lock_guard lock(m_mutex);
    return m_error;
}

void RecordingFile::run() {
    for (;;) {
        QByteArray bytes;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_closing || !m_queue.empty(); });
            if (m_queue.empty())
                return; // closing, and everything is written
            bytes = std::move(m_queue.front());
            m_queue.pop_front();
            // After a failure the queue is still emptied but nothing more is written, which keeps
            // the first error and lets close() finish.
            if (!m_error.isEmpty())
                continue;
        }
        const char* at = bytes.constData();
        std::size_t left = static_cast<std::size_t>(bytes.size());
        QString failure;
        while (left > 0) {
            const ssize_t written = ::write(m_fd, at, left);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                // A write of 0 bytes sets no errno, so it is reported as a full disk instead of
                // being retried forever.
                failure = QString::fromLocal8Bit(std::strerror(written < 0 ? errno : ENOSPC));
                break;
            }
            // A write may be partial: if 60 of 100 bytes went out, the loop goes on with the other
            // 40.
            at += written;
            left -= static_cast<std::size_t>(written);
        }
        // Durable before the next chunk: a power loss then costs the chunk being written only.
        if (failure.isEmpty() && ::fdatasync(m_fd) != 0 && errno != EINVAL)
            failure = QString::fromLocal8Bit(std::strerror(errno));
        if (!failure.isEmpty()) {
            const std::lock_guard lock(m_mutex);
            m_error = failure;
        }
    }
}

} // namespace zavrix
