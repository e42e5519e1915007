#pragma once

#include "web/httpfront.h"

#include <QString>

#include <optional>

namespace zavrix {

// The user's own files (--web-root DIR), served beside the dashboard's. The port is open to
// the network, so only what the user put there for the purpose goes out: regular files under
// DIR, reached by a path of plain names. Never a listing, a dotfile or dot folder (".git",
// ".ssh"), a ".." or an encoded one, or a file that a symbolic link puts outside DIR.
// Others may rename things in DIR while it is served, so a file is opened once, a name at a
// time from the folder above it and never by a path that a link could change between a check
// and the open; what was opened is then checked and served, so a name swapped for a link, a
// FIFO or a device never blocks the server nor sends what is outside DIR.
class WebRoot {
public:
    explicit WebRoot(QString directory);

    QString directory() const { return m_directory; }
    // The file at a decoded URL path ("/cockpit/ded.html"; a path ending in "/" means its
    // index.html), opened, or nullopt when there is none to serve. The reply carries the
    // descriptor and the length, not the bytes: the front reads it as the client takes it.
    std::optional<HttpReply> file(const QString& path) const;

    // Largest file served; a user page and its images are far smaller (bytes).
    static constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

private:
    QString m_directory;
};

// The content type the browser needs, by the name's extension.
QByteArray contentTypeOf(const QString& fileName);

} // namespace zavrix
