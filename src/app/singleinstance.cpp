#include "singleinstance.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcInstance, "zavrix.instance")

namespace zavrix {

QString SingleInstance::defaultLockPath() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return runtime + QStringLiteral("/zavrix-server.lock");
    return QDir::tempPath() + QStringLiteral("/zavrix-server-%1.lock").arg(::getuid());
}

SingleInstance::SingleInstance()
    : SingleInstance(defaultLockPath()) {}

SingleInstance::SingleInstance(QString lockPath)
    : m_lockPath(std::move(lockPath)) {}

SingleInstance::~SingleInstance() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool SingleInstance::anotherInstanceRunning() {
    if (m_fd >= 0)
        return false; // we hold it already
    const QByteArray path = QFile::encodeName(m_lockPath);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        qCWarning(lcInstance) << "cannot open the instance lock" << m_lockPath << ":"
                              << std::strerror(errno) << "- starting without it";
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return true;
        qCWarning(lcInstance) << "cannot lock" << m_lockPath << ":" << std::strerror(error)
                              << "- starting without it";
        return false;
    }
    m_fd = fd;
    return false;
}

} // namespace zavrix
