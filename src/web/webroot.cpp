#include "web/webroot.h"

#include "web/weblog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace zavrix {
namespace {

// Every part of the path must be a plain name: nothing hidden, nothing that climbs.
bool isPlainName(const QString& part) {
    return !part.isEmpty() && !part.startsWith(QLatin1Char('.')) &&
           !part.contains(QLatin1Char('\\')) && !part.contains(QChar(0));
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
    // folder may be replaced. Symbolic links inside the folder are followed, but where they
    // lead must be inside it too, and must be no hidden name either.
    const QString root = QFileInfo(m_directory).canonicalFilePath();
    if (root.isEmpty())
        return std::nullopt;
    const QString target =
        QFileInfo(root + QLatin1Char('/') + parts.join(QLatin1Char('/'))).canonicalFilePath();
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (target.isEmpty() || !target.startsWith(prefix))
        return std::nullopt;
    for (const QString& part : target.mid(prefix.size()).split(QLatin1Char('/'))) {
        if (!isPlainName(part))
            return std::nullopt;
    }
    const QFileInfo info(target);
    if (!info.isFile() || info.size() > kMaxFileBytes)
        return std::nullopt;
    QFile file(target);
    if (!file.open(QIODevice::ReadOnly)) {
        qCInfo(lcWeb, "web root file %s cannot be read: %s", qPrintable(target),
               qPrintable(file.errorString()));
        return std::nullopt;
    }
    return HttpReply{200, contentTypeOf(target), file.read(kMaxFileBytes)};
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
