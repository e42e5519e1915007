#include "web/replayarea.h"

#include "common/filedescriptor.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace zavrix {

Parsed<QString> parseReplayAreaName(const QString& text) {
    using Result = Parsed<QString>;
    const QString name = text.startsWith(QLatin1Char('/')) ? text.mid(1) : text;
    const auto bad = [&text](const QString& why) {
        return Result::failure(QStringLiteral("the area name %1 %2").arg(text.left(80), why));
    };
    if (name.isEmpty())
        return Result::failure(QStringLiteral("the area name is empty"));
    if (name.size() > kMaxReplayAreaChars)
        return bad(QStringLiteral("is longer than %1 characters").arg(kMaxReplayAreaChars));
    if (name.startsWith(QLatin1Char('.')))
        return bad(QStringLiteral("starts with a dot"));
    for (const QChar c : name) {
        const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                           (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                           c == QLatin1Char('.') || c == QLatin1Char('_') || c == QLatin1Char('-');
        if (!plain)
            return bad(QStringLiteral("holds more than letters, digits, '.', '_' and '-'"));
    }
    return name;
}

Parsed<AreaWriterKind> areaWriterOf(const QString& name) {
    using Result = Parsed<AreaWriterKind>;
    const QByteArray path = '/' + QFile::encodeName(name);
    // As the server opens its own area: anyone may put a FIFO or a link at a name in /dev/shm.
    const FileDescriptor fd(
        ::shm_open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd) {
        if (errno == ENOENT)
            return AreaWriterKind::None;
        if (errno == ELOOP)
            return AreaWriterKind::Other;
        return Result::failure(QStringLiteral("the area %1 cannot be looked at: %2")
                                   .arg(name, QString::fromLocal8Bit(std::strerror(errno))));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return AreaWriterKind::Other;
    // A feed holds a shared lock over the whole area while it writes it; a write lock would
    // conflict with it. Only tested, never taken: a feed starting now is not held up.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0)
        return Result::failure(QStringLiteral("the area %1 cannot be looked at: %2")
                                   .arg(name, QString::fromLocal8Bit(std::strerror(errno))));
    return probe.l_type == F_UNLCK ? AreaWriterKind::Other : AreaWriterKind::Feed;
}

} // namespace zavrix
