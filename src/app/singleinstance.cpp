#include "app/singleinstance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavrix {
namespace {

const QString kLockName = QStringLiteral("zavrix-server.lock");

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Empty when the folder is a real folder (not a link) of this user that nobody else can write
// to; else why not.
QString whyNotPrivate(const QString& folder) {
    struct stat info {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0)
        return systemError(errno);
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("it is not a folder");
    if (info.st_uid != ::geteuid())
        return QStringLiteral("it belongs to user %1").arg(info.st_uid);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("other users can write to it");
    return {};
}

// The process id the holder wrote into the lock file; 0 when it has not (yet) written one.
qint64 pidIn(int lockFile) {
    char text[24] = {};
    const ssize_t size = ::pread(lockFile, text, sizeof text - 1, 0);
    if (size <= 0)
        return 0;
    bool ok = false;
    const qint64 pid = QByteArray(text, size).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

} // namespace

QString SingleInstance::defaultLockPath() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && whyNotPrivate(runtime).isEmpty())
        return runtime + QLatin1Char('/') + kLockName;
    return QDir::tempPath() + QStringLiteral("/zavrix-%1/").arg(::geteuid()) + kLockName;
}

SingleInstance::SingleInstance()
    : SingleInstance(defaultLockPath()) {}

SingleInstance::SingleInstance(QString lockPath)
    : m_lockPath(std::move(lockPath)) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::unavailable(const QString& reason) {
    m_unavailableReason = reason;
    const QByteArray line = QStringLiteral("lock: cannot use the instance lock %1: %2; starting "
                                           "without it, so a second server is not kept from "
                                           "starting\n")
                                .arg(m_lockPath, reason)
                                .toLocal8Bit();
    std::fputs(line.constData(), stderr);
    return false;
}

bool SingleInstance::anotherInstanceRunning() {
    if (m_lock)
        return false; // we hold it already
    const QString folder = QFileInfo(m_lockPath).path();
    // Our own folder in the shared temporary folder is made here; mkdir never follows a link.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
        return unavailable(
            QStringLiteral("cannot make the folder %1: %2").arg(folder, systemError(errno)));
    if (const QString why = whyNotPrivate(folder); !why.isEmpty())
        return unavailable(
            QStringLiteral("the folder %1 is not private to this user: %2").arg(folder, why));

    const QByteArray path = QFile::encodeName(m_lockPath);
    FileDescriptor lock(::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) {
        return unavailable(errno == ELOOP ? QStringLiteral("it is a symbolic link")
                                          : systemError(errno));
    }
    struct stat info {};
    if (::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return unavailable(QStringLiteral("it is not a file of this user"));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            m_holderPid = pidIn(lock.get());
            return true;
        }
        return unavailable(systemError(error));
    }
    m_holderPid = 0;
    // The id is only there to tell a refused second start whom to look for; the lock works
    // without it, so a failed write changes nothing else.
    const QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid())) + '\n';
    if (::ftruncate(lock.get(), 0) == 0) {
        [[maybe_unused]] const auto written =
            ::pwrite(lock.get(), pid.constData(), static_cast<std::size_t>(pid.size()), 0);
    }
    m_lock = std::move(lock);
    return false;
}

} // namespace zavrix
