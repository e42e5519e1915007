#pragma once

// An Arduino Uno running a panel sketch in simavr (tests/panels/avrboard), for the tests and the
// benchmark that follow a board's controls through the real server into the stand-in under
// Wine. Its lines are read as they come, on the event loop.

#include <QProcess>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

#include <csignal>
#include <sys/prctl.h>

namespace zavrix::bridge::test {

class EmulatedUno {
public:
    // Called with each line of the board's log ("T pin N HIGH", "T alive", ...) as it is read.
    using LineWatcher = std::function<void(const QString& line)>;

    EmulatedUno(const QString& avrboard, const QString& firmware) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Unplugged with the test, however it ends.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { readLines(); });
        m_process.start(avrboard, {firmware});
    }
    ~EmulatedUno() { unplug(); }
    EmulatedUno(const EmulatedUno&) = delete;
    EmulatedUno& operator=(const EmulatedUno&) = delete;

    // The pty the board's serial line is on, once it said it; empty before.
    const QString& pty() const { return m_pty; }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // Contact commands (see avrboard.cpp), one a line: "close 7 G", "+20000 open 7 G".
    bool drive(const QStringList& commands) {
        const QByteArray text = (commands.join(QLatin1Char('\n')) + QLatin1Char('\n')).toLatin1();
        return m_process.write(text) == text.size() && m_process.waitForBytesWritten(5000);
    }
    // A power cycle: the sketch starts again on the same pty and says hello again.
    bool reset() { return drive({QStringLiteral("reset")}); }
    // The cable pulled: the emulator goes, and its pty with it.
    void unplug() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    void watch(LineWatcher watcher) { m_watcher = std::move(watcher); }

private:
    void readLines() {
        while (m_process.canReadLine()) {
            const QString line = QString::fromLatin1(m_process.readLine()).trimmed();
            if (line.startsWith(QLatin1String("pty ")))
                m_pty = line.mid(4);
            if (m_watcher)
                m_watcher(line);
        }
    }

    QProcess m_process;
    QString m_pty;
    LineWatcher m_watcher;
};

} // namespace zavrix::bridge::test
