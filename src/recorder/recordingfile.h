#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace zavrix {

// One recording file, written by appending only. The bytes handed to append() are written and
// made durable (fdatasync) by a thread of its own, so that a slow disk never holds up a refresh
// tick; close() waits until everything handed over is on the disk.
class RecordingFile {
public:
    RecordingFile() = default;
    // Closes, writing out what is still queued.
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Creates the file (never an existing one: O_EXCL) and queues its first bytes. False with
    // errorString() when it cannot be created.
    bool create(const QString& path, const QByteArray& firstBytes);
    bool isOpen() const { return m_worker.joinable(); }
    const QString& path() const { return m_path; }
    // Queues bytes to append.
    void append(const QByteArray& bytes);
    // Bytes handed over so far (the file's size once they are written).
    std::uint64_t size() const { return m_size; }
    // Writes out everything queued, makes it durable and closes. Safe when not open.
    void close();

    // A write that failed (a full disk, a removed drive): the first reason, empty while all is
    // well. Later bytes are dropped.
    QString errorString() const;

private:
    void run();

    QString m_path;
    std::uint64_t m_size = 0;
    int m_fd = -1;
    std::thread m_worker;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<QByteArray> m_queue;
    bool m_closing = false;
    QString m_error;
};

} // namespace zavrix
