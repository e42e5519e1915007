#pragma once

#include "common/filedescriptor.h"

#include <QString>

namespace zavrix {

// The per-user lock that keeps a second server from starting. The kernel drops the lock when
// the process ends, however it ends, so a crashed instance never blocks the next start.
//
// The lock file sits in a folder only this user can write to, and is opened without following
// links: otherwise any other user could create the file (or a link) first and hold it, and no
// server of ours would ever start again.
class SingleInstance {
public:
    // The lock lives in $XDG_RUNTIME_DIR when that is this user's private folder, else in
    // <temporary folder>/zavrix-<uid>, made with mode 0700 when missing.
    SingleInstance();
    explicit SingleInstance(QString lockPath);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the lock if it is free and holds it for the life of this object, with this process's
    // id written into the lock file. True when another process holds it. A lock that cannot be had
    // for any other reason (a folder or file that is not ours, a link, no room) is not taken as
    // another instance: the reason is printed, unavailableReason() keeps it, and the server starts
    // without the lock.
    bool anotherInstanceRunning();
    const QString& unavailableReason() const { return m_unavailableReason; }
    // The process that holds the lock, as it wrote itself into the lock file; 0 when
    // anotherInstanceRunning() found none or the file does not say.
    qint64 holderPid() const { return m_holderPid; }

    const QString& lockPath() const { return m_lockPath; }
    static QString defaultLockPath();

private:
    bool unavailable(const QString& reason);

    QString m_lockPath;
    FileDescriptor m_lock;
    QString m_unavailableReason;
    qint64 m_holderPid = 0;
};

} // namespace zavrix
