#pragma once

#include "common/linesink.h"
#include "input/keyfile.h"

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

namespace zavrix {

// The key file, read at start and again whenever it changes. Editors replace a file rather
// than write into it, so the folder is watched too and the file's name is watched again once
// it is back. Each read that changes what the file binds is said in one line (with the lines
// that did not parse, each named by its number) and signalled; a file that went or cannot be
// read keeps the bindings read before.
class KeyFileWatcher : public QObject {
    Q_OBJECT
public:
    // say: "input: key file FILE: 312 bindings" and the lines that did not parse.
    KeyFileWatcher(QString path, LineSink say, QObject* parent = nullptr);

    // Reads the file and starts watching; what it binds is in bindings() (empty when it could
    // not be read: it is read again when it appears).
    void start();
    const KeyBindings& bindings() const { return m_contents.bindings; }
    const KeyFileContents& contents() const { return m_contents; }
    QString path() const { return m_path; }
    // How many times the file was read with contents other than before.
    int loads() const { return m_loads; }

signals:
    // The bindings were read anew (at start too).
    void reloaded();

private:
    void reread();
    void watch();
    void sayContents();

    QString m_path;
    LineSink m_say;
    QFileSystemWatcher m_watcher;
    KeyFileContents m_contents;
    QByteArray m_lastText;
    QString m_lastFailure;
    bool m_read = false;
    int m_loads = 0;
};

} // namespace zavrix
