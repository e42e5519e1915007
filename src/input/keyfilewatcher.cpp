#include "input/keyfilewatcher.h"

#include <QFileInfo>

namespace zavrix {

namespace {

// A file full of bad lines is told by its first few; the count says the rest.
constexpr std::size_t kProblemsSaid = 10;

} // namespace

KeyFileWatcher::KeyFileWatcher(QString path, LineSink say, QObject* parent)
    : QObject(parent)
    , m_path(QFileInfo(path).absoluteFilePath())
    , m_say(std::move(say)) {
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &KeyFileWatcher::reread);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &KeyFileWatcher::reread);
}

void KeyFileWatcher::start() {
    reread();
}

void KeyFileWatcher::watch() {
    // addPath() refuses a path already watched, and a replaced file drops out of the list.
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!m_watcher.directories().contains(folder) && !m_watcher.addPath(folder) && m_say)
        m_say(QStringLiteral("input: cannot watch %1 for changes of the key file").arg(folder));
    if (QFileInfo::exists(m_path) && !m_watcher.files().contains(m_path))
        m_watcher.addPath(m_path);
}

void KeyFileWatcher::reread() {
    watch();
    const Parsed<QByteArray> read = readKeyFileText(m_path);
    const QString failure = read.reason();
    if (!failure.isEmpty()) {
        // Said once until it changes: the folder's other files change often.
        if (failure != m_lastFailure && m_say)
            m_say(m_read ? QStringLiteral("input: cannot read the key file %1: %2; the %3 "
                                          "bindings read before stay")
                               .arg(m_path, failure)
                               .arg(m_contents.bindings.size())
                         : QStringLiteral("input: cannot read the key file %1: %2")
                               .arg(m_path, failure));
        m_lastFailure = failure;
        return;
    }
    m_lastFailure.clear();
    // The folder's other files change too: only new contents are read again.
    if (m_read && *read == m_lastText)
        return;
    m_lastText = *read;
    m_contents = parseKeyFile(m_lastText);
    m_read = true;
    ++m_loads;
    sayContents();
    emit reloaded();
}

void KeyFileWatcher::sayContents() {
    if (!m_say)
        return;
    const std::vector<KeyFileProblem>& problems = m_contents.problems;
    QString line = QStringLiteral("input: key file %1: %2 bindings")
                       .arg(m_path)
                       .arg(m_contents.bindings.size());
    if (!problems.empty())
        line += QStringLiteral(", %1 lines not read").arg(problems.size());
    m_say(line);
    for (std::size_t i = 0; i < problems.size() && i < kProblemsSaid; ++i)
        m_say(QStringLiteral("input: %1:%2: %3")
                  .arg(m_path)
                  .arg(problems[i].line)
                  .arg(problems[i].reason));
    if (problems.size() > kProblemsSaid)
        m_say(QStringLiteral("input: %1: %2 more lines not read")
                  .arg(m_path)
                  .arg(problems.size() - kProblemsSaid));
}

} // namespace zavrix
