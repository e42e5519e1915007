#include "web/webroot.h"

#include "web/weblog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zavrix {
namespace {

// Links followed for one request, as the kernel's own limit (MAXSYMLINKS).
constexpr int kMaxLinks = 40;
// A file is opened to be read, without waiting: a FIFO must not block the server until some
// writer comes, and a terminal must not become ours.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Every part of the path must be a plain name: nothing hidden, nothing that climbs.
bool isPlainName(const QString& part) {
    return !part.isEmpty() && !part.startsWith(QLatin1Char('.')) &&
           !part.contains(QLatin1Char('\\')) && !part.contains(QChar(0));
}

// The file at `relative` under the folder `root` in one call that follows no link at all and
// cannot leave the folder; -1 with errno set otherwise (ELOOP: a link on the way; ENOSYS: a
// kernel before 5.6, which has no openat2).
int openWithoutLinks(int root, const QByteArray& relative) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, root, relative.constData(), &how, sizeof how));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// The file at `parts` under the folder `root`, opened one name at a time from the folder
// above it, none followed by name: a link is read from the link itself, and where it leads is
// walked the same way, beneath the root (an absolute one must name a place under one of
// `rootPaths`). `name` is the last name opened, for its type.
FileDescriptor openBeneath(int root, const QStringList& rootPaths, const QStringList& parts,
                           QString& name) {
    std::deque<QString> todo(parts.begin(), parts.end());
    std::vector<FileDescriptor> folders; // entered below the root, the innermost last
    int links = 0;
    while (!todo.empty()) {
        const QString part = todo.front();
        todo.pop_front();
        // A link's text may say "a//b", "./b" or "../b".
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (folders.empty())
                return {}; // above the root
            folders.pop_back();
            continue;
        }
        if (!isPlainName(part))
            return {};
        const int at = folders.empty() ? root : folders.back().get();
        const QByteArray encoded = QFile::encodeName(part);
        FileDescriptor opened;
        bool pathOnly = false;
        if (todo.empty()) {
            opened.reset(::openat(at, encoded.constData(), kOpenFlags | O_NOFOLLOW));
            if (!opened && errno != ELOOP)
                return {};
        }
        if (!opened) {
            // A folder on the way, or a link: the name itself, whatever it is, unread.
            opened.reset(::openat(at, encoded.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!opened)
                return {};
            pathOnly = true;
        }
        struct stat info {};
        if (::fstat(opened.get(), &info) != 0)
            return {};
        if (S_ISLNK(info.st_mode)) {
            if (++links > kMaxLinks)
                return {};
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(opened.get(), "", target, sizeof target);
            if (length <= 0 || length >= static_cast<ssize_t>(sizeof target))
                return {};
            QString text = QFile::decodeName(QByteArray(target, length));
            if (text.startsWith(QLatin1Char('/'))) {
                bool inside = false;
                for (const QString& rootPath : rootPaths) {
                    if (text.startsWith(rootPath + QLatin1Char('/'))) {
                        text = text.mid(rootPath.size() + 1);
                        inside = true;
                        break;
                    }
                }
                if (!inside)
                    return {};
                folders.clear(); // from the root again
            }
            const QStringList linked = text.split(QLatin1Char('/'));
            todo.insert(todo.begin(), linked.begin(), linked.end());
            continue;
        }
        if (todo.empty()) {
            // Opened to be read; a name that was a link a moment ago and is none now is left
            // alone (the descriptor was opened for its path only).
            if (pathOnly)
                return {};
            name = part;
            return opened;
        }
        if (!S_ISDIR(info.st_mode))
            return {};
        folders.push_back(std::move(opened));
    }
    return {}; // it ends in a folder ("a/b/..")
}

} // namespace

WebRoot::WebRoot(QString directory)
    : m_directory(std::move(directory)) {}

std::optional<HttpReply> WebRoot::file(const QString& path) const {
    if (!path.startsWith(QLatin1Char('/')))
        return std::nullopt;
    QString relative = path.mid(1);
    if (relative.isEmpty() || relative.endsWith(QLatin1Char('/')))
        relative += QStringLiteral("index.html");
    const QStringList parts = relative.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (!isPlainName(part))
            return std::nullopt;
    }
    // Looked up afresh each time: the user edits the files while the server runs, and the
    // folder may be replaced.
    const QString root = QFileInfo(m_directory).canonicalFilePath();
    if (root.isEmpty())
        return std::nullopt;
    const FileDescriptor folder(
        ::open(QFile::encodeName(root).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return std::nullopt;
    QString name = parts.back();
    FileDescriptor file(openWithoutLinks(folder.get(), QFile::encodeName(relative)));
    if (!file && (errno == ELOOP || errno == ENOSYS || errno == EPERM || errno == EINVAL ||
                  errno == EAGAIN || errno == E2BIG)) {
        // A link on the way (followed only while it stays inside), or no openat2 here.
        const QString given = QDir::cleanPath(QFileInfo(m_directory).absoluteFilePath());
        file = openBeneath(folder.get(), {root, given}, parts, name);
    }
    if (!file)
        return std::nullopt;
    // What was opened is what is served: only a regular file, however the name changed.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        qCInfo(lcWeb, "web root file %s cannot be read: %s", qPrintable(relative),
               std::strerror(errno));
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode) || info.st_size > kMaxFileBytes)
        return std::nullopt;
    HttpReply reply{200, contentTypeOf(name), {}};
    reply.file = std::make_shared<const FileDescriptor>(std::move(file));
    reply.fileBytes = info.st_size;
    return reply;
}

QByteArray contentTypeOf(const QString& fileName) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"ttf", "font/ttf"},
        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},
        {"mp3", "audio/mpeg"},
    };
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    for (const auto& [extension, type] : kTypes) {
        if (suffix == QLatin1String(extension))
            return type;
    }
    return "application/octet-stream";
}

} // namespace zavrix
