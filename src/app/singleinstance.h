#pragma once

#include <QString>

namespace zavrix {

// The per-user lock that keeps a second server from starting. The kernel drops the lock when
// the process ends, however it ends, so a crashed instance never blocks the next start.
class SingleInstance {
public:
    // The lock lives in $XDG_RUNTIME_DIR, else in the temporary folder.
    SingleInstance();
    explicit SingleInstance(QString lockPath);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the lock if it is free and holds it for the life of this object. True when another
    // process holds it. A lock file that cannot be opened at all is not taken as another
    // instance: refusing to start over a permissions problem would help nobody.
    bool anotherInstanceRunning();

    const QString& lockPath() const { return m_lockPath; }
    static QString defaultLockPath();

private:
    QString m_lockPath;
    int m_fd = -1;
};

} // namespace zavrix
