#include "panels/panelkeyfile.h"

#include "common/filedescriptor.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavrix {
namespace {

// A key file is 65 or 66 bytes; a far larger file is another one given by mistake.
constexpr off_t kMaxKeyFileBytes = 4096;

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

Parsed<PanelInputKey> parsePanelKey(QByteArrayView text) {
    if (text.endsWith("\r\n"))
        text.chop(2);
    else if (text.endsWith('\n'))
        text.chop(1);
    PanelInputKey key{};
    if (text.size() != 2 * static_cast<qsizetype>(key.size()))
        return Parsed<PanelInputKey>::failure(
            QStringLiteral("a key is 64 hexadecimal digits (openssl rand -hex 32), not %1 "
                           "characters")
                .arg(text.size()));
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = hexDigit(text[static_cast<qsizetype>(2 * i)]);
        const int low = hexDigit(text[static_cast<qsizetype>(2 * i + 1)]);
        if (high < 0 || low < 0)
            return Parsed<PanelInputKey>::failure(
                QStringLiteral("a key is 64 hexadecimal digits; character %1 is not one")
                    .arg(2 * i + (high < 0 ? 1 : 2)));
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return key;
}

Parsed<PanelInputKey> readPanelKeyFile(const QString& path) {
    using Result = Parsed<PanelInputKey>;
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK: a FIFO at the name is refused below, never waited on.
    FileDescriptor fd(::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.isValid())
        return Result::failure(QStringLiteral("cannot read %1: %2")
                                   .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return Result::failure(QStringLiteral("%1 is not a regular file").arg(path));
    if (status.st_mode & (S_IRWXG | S_IRWXO))
        return Result::failure(
            QStringLiteral("%1 may be read or written by others (mode %2), who could read the "
                           "key and press the cockpit's controls; chmod 600 %1")
                .arg(path)
                .arg(status.st_mode & 0777, 3, 8, QLatin1Char('0')));
    if (status.st_size > kMaxKeyFileBytes)
        return Result::failure(QStringLiteral("%1 is far larger than a key file").arg(path));
    QByteArray text(static_cast<qsizetype>(status.st_size), Qt::Uninitialized);
    const ssize_t got = ::read(fd.get(), text.data(), static_cast<std::size_t>(text.size()));
    if (got != static_cast<ssize_t>(text.size()))
        return Result::failure(QStringLiteral("cannot read %1").arg(path));
    Result key = parsePanelKey(text);
    if (!key)
        return Result::failure(path + QStringLiteral(": ") + key.reason());
    return key;
}

} // namespace zavrix
