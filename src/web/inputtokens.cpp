/*
 * Decides which tokens are accepted and keeps the paired pages' part of that list on disk. Script
 * hashes come in through the constructor, from readTokenFile; page hashes come from load and
 * pairDevice and are held beside the file's lines, one line for each hash. A token is hashed by
 * accepts and compared with both lists by acceptsHash. Changes go to the file through
 * writeDevices, which replaces it whole, and memory follows only when that worked.
 */
#include "web/inputtokens.h"

#include "common/filedescriptor.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavrix {
namespace {

// A token file of a few lines is under a KiB; a devices file of a thousand pages under 150 KiB.
constexpr qint64 kMaxTokenFileBytes = 64 * 1024;
constexpr qint64 kMaxDevicesFileBytes = 1024 * 1024;
constexpr qsizetype kMinTokenChars = 16;
constexpr qsizetype kMaxTokenChars = 256;
// Has to be a multiple of 4, since pairDevice fills it as quint32 words; 32 bytes become 43
// base64url characters without the padding.
constexpr int kTokenBytes = 32;

// Reads errno, so it has to run before another call, such as the unlink in writeDevices, can
// overwrite it.
QString systemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The whole of a small file, or why not; mode gets its permission bits.
Parsed<QByteArray> readSmallFile(const QString& path, qint64 maxBytes, mode_t* mode = nullptr) {
    using Result = Parsed<QByteArray>;
    const FileDescriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return Result::failure(QStringLiteral("cannot read \"%1\": %2").arg(path, systemError()));
    // fstat looks at the opened file, not at the path again, so type, size and mode belong to the
    // file read below.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return Result::failure(QStringLiteral("\"%1\" is not a regular file").arg(path));
    if (info.st_size > maxBytes)
        return Result::failure(QStringLiteral("\"%1\" is over %2 bytes").arg(path).arg(maxBytes));
    if (mode)
        *mode = info.st_mode & 07777;
    QByteArray bytes(static_cast<qsizetype>(info.st_size), Qt::Uninitialized);
    qsizetype got = 0;
    // A read may bring fewer bytes than asked or be interrupted. It gives 0 early when the file
    // has shrunk since fstat, and truncate then drops the unfilled tail.
    while (got < bytes.size()) {
        const ssize_t read =
            ::read(fd.get(), bytes.data() + got, static_cast<size_t>(bytes.size() - got));
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return Result::failure(
                QStringLiteral("cannot read \"%1\": %2").arg(path, systemError()));
        if (read == 0)
            break;
        got += read;
    }
    bytes.truncate(got);
    return bytes;
}

// Bytes of 0x80 and up fail whether char is signed or not. An empty token would pass, so
// readTokenFile tests the length first.
bool isTokenText(QByteArrayView token) {
    return std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// Equal hashes, in a time that does not tell where they differ.
bool sameBytes(QByteArrayView a, QByteArrayView b) {
    if (a.size() != b.size())
        return false;
    // Collects the differing bits of all bytes: 0x41 against 0x43 leaves 0x02, which no later byte
    // can clear.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

InputTokens::InputTokens(std::vector<QByteArray> scriptHashes, QString devicesPath)
    : m_scriptHashes(std::move(scriptHashes))
    , m_devicesPath(std::move(devicesPath)) {}

QByteArray InputTokens::hashOf(QByteArrayView token) {
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}

QString InputTokens::defaultDevicesPath() {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/zavrix/devices");
}

// Starts from empty lists, so after a failure no page's token is accepted. It has to run before
// pairDevice, which rewrites the file from m_deviceLines and would otherwise drop the pages
// already there.
bool InputTokens::load() {
    m_deviceHashes.clear();
    m_deviceLines.clear();
    if (m_devicesPath.isEmpty() || !QFileInfo::exists(m_devicesPath))
        return true;
    const Parsed<QByteArray> bytes = readSmallFile(m_devicesPath, kMaxDevicesFileBytes);
    if (!bytes) {
        m_error = bytes.reason();
        return false;
    }
    for (const QByteArray& line : bytes->split('\n')) {
        const QByteArray hex = line.trimmed().split(' ').front();
        // fromHex passes over characters that are not hex digits instead of failing, which is why
        // the decoded size is tested as well as the 64 characters.
        const QByteArray hash = QByteArray::fromHex(hex);
        // A line that is no hash (edited by hand) is kept out rather than read as one.
        if (hex.size() != 64 || hash.size() != 32)
            continue;
        m_deviceHashes.push_back(hash);
        m_deviceLines.push_back(line.trimmed());
    }
    return true;
}

bool InputTokens::accepts(QByteArrayView token) const {
    return !token.isEmpty() && acceptsHash(hashOf(token));
}

bool InputTokens::acceptsHash(QByteArrayView hash) const {
    // Every hash is compared, matched or not.
    bool found = false;
    // sameBytes stands before || so that it runs even when found is already true; the other way
    // round, a match would cut the comparing short.
    for (const QByteArray& known : m_scriptHashes)
        found = sameBytes(hash, known) || found;
    for (const QByteArray& known : m_deviceHashes)
        found = sameBytes(hash, known) || found;
    return found;
}

Parsed<QByteArray> InputTokens::pairDevice(const QString& peer) {
    QByteArray random(kTokenBytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(random.data()),
                                         reinterpret_cast<quint32*>(random.data() + kTokenBytes));
    const QByteArray token =
        random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // The hash is of the base64url text, not of the random bytes, because that text is the token
    // handed out and what accepts hashes.
    const QByteArray hash = hashOf(token);
    // Works on a copy: when writing fails, the lines and hashes in memory stay as they were and no
    // token is returned.
    std::vector<QByteArray> lines = m_deviceLines;
    lines.push_back(hash.toHex() + ' ' +
                    QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1() + ' ' +
                    peer.toUtf8());
    if (!writeDevices(lines))
        return Parsed<QByteArray>::failure(m_error);
    m_deviceLines = std::move(lines);
    m_deviceHashes.push_back(hash);
    return token;
}

bool InputTokens::writeDevices(const std::vector<QByteArray>& lines) {
    const QFileInfo file(m_devicesPath);
    // The folder is the user's alone too: what is in it says which pages may press controls.
    const QString folder = file.absolutePath();
    // Parents are made with the usual mode, the last folder with 0700. A folder that exists
    // already is taken with its mode unchanged.
    if (!QDir().mkpath(QFileInfo(folder).absolutePath()) ||
        (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)) {
        m_error = QStringLiteral("cannot make the folder \"%1\": %2").arg(folder, systemError());
        return false;
    }
    QByteArray text;
    for (const QByteArray& line : lines)
        text += line + '\n';
    // Written beside it with mode 600 from the first byte, then put in its place whole.
    const QByteArray temporary = QFile::encodeName(m_devicesPath + QStringLiteral(".new"));
    ::unlink(temporary.constData());
    // O_EXCL insists on creating the file here, so 0600 applies and no leftover's mode is taken
    // over; that is why an old one is unlinked first.
    FileDescriptor fd(
        ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        m_error = QStringLiteral("cannot write \"%1\": %2")
                      .arg(QString::fromLocal8Bit(temporary), systemError());
        return false;
    }
    qsizetype written = 0;
    while (written < text.size()) {
        const ssize_t wrote = ::write(fd.get(), text.constData() + written,
                                      static_cast<size_t>(text.size() - written));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            m_error = QStringLiteral("cannot write \"%1\": %2")
                          .arg(QString::fromLocal8Bit(temporary), systemError());
            ::unlink(temporary.constData());
            return false;
        }
        written += wrote;
    }
    // fsync comes before rename so that the name moves to a file whose contents are written out; a
    // failure of either leaves the old devices file in place.
    if (::fsync(fd.get()) != 0 ||
        ::rename(temporary.constData(), QFile::encodeName(m_devicesPath).constData()) != 0) {
        m_error = QStringLiteral("cannot write \"%1\": %2").arg(m_devicesPath, systemError());
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

Parsed<int> InputTokens::forgetDevices(const QString& path) {
    if (!QFileInfo::exists(path))
        return 0;
    InputTokens tokens({}, path);
    // Loaded only to count: a file that cannot be read counts as 0 pages but is still removed.
    const int count = tokens.load() ? tokens.deviceCount() : 0;
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        return Parsed<int>::failure(
            QStringLiteral("cannot remove \"%1\": %2").arg(path, systemError()));
    return count;
}

Parsed<int> InputTokens::forgetPairedDevices() {
    // Taken before the lists are cleared. With 3 pages known and the file already gone, removed is
    // 0 and the answer is still 3. The script hashes are left alone.
    const int known = deviceCount();
    m_deviceHashes.clear();
    m_deviceLines.clear();
    const Parsed<int> removed = forgetDevices(m_devicesPath);
    if (!removed)
        return removed;
    // A file that could not be read at the start held pages this process never knew.
    return std::max(known, *removed);
}

Parsed<std::vector<QByteArray>> readTokenFile(const QString& path) {
    using Result = Parsed<std::vector<QByteArray>>;
    mode_t mode = 0;
    const Parsed<QByteArray> bytes = readSmallFile(path, kMaxTokenFileBytes, &mode);
    if (!bytes)
        return bytes.failureAs<std::vector<QByteArray>>();
    // Any bit for group or others refuses the file: 0640 & 077 is 040, while 0600 & 077 is 0.
    if ((mode & 077) != 0)
        return Result::failure(
            QStringLiteral("\"%1\" is open to others (mode %2): its tokens press the "
                           "simulator's controls; chmod 600 \"%1\"")
                .arg(path)
                .arg(QString::number(mode & 0777, 8).rightJustified(4, u'0')));
    std::vector<QByteArray> hashes;
    int lineNumber = 0;
    for (const QByteArray& line : bytes->split('\n')) {
        ++lineNumber;
        const QByteArray token = line.trimmed();
        if (token.isEmpty() || token.startsWith('#'))
            continue;
        // One bad line refuses the whole file. Its number counts comments and blank lines too, so
        // it matches what an editor shows.
        if (token.size() < kMinTokenChars || token.size() > kMaxTokenChars || !isTokenText(token))
            return Result::failure(QStringLiteral("\"%1\" line %2: a token is %3 to %4 "
                                                  "printable characters without blanks")
                                       .arg(path)
                                       .arg(lineNumber)
                                       .arg(kMinTokenChars)
                                       .arg(kMaxTokenChars));
        hashes.push_back(InputTokens::hashOf(token));
    }
    if (hashes.empty())
        return Result::failure(QStringLiteral("\"%1\" holds no token").arg(path));
    return hashes;
}

} // namespace zavrix
