#pragma once

// The real zavrix-server program, started headless as a user or a script would start it.

#include "waituntil.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <string>

#include <csignal>
#include <sys/prctl.h>

namespace zavrix::test {

inline const QString kServer = QStringLiteral(ZAVRIX_SERVER_PATH);

// A headless server with its own lock folder and area name, so tests can run side by side. It
// has no session or system bus and reads no settings file, and it is killed when the object goes
// (or the test process dies), whatever the test did.
class ServerProcess {
public:
    // adjust changes the environment last, for tests of where the server keeps its files.
    ServerProcess(const QTemporaryDir& runtime, const std::string& areaName, QStringList extra = {},
                  const QString& locale = {},
                  const std::function<void(QProcessEnvironment&)>& adjust = {},
                  const QString& program = kServer) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // No session bus: the server must run on without automation.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + runtime.path() +
                               QStringLiteral("/no-bus"));
        // Nor a system bus: a test server is never announced on the machine's network.
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + runtime.path() +
                               QStringLiteral("/no-system-bus"));
        // A settings file in the developer's own config folder must not change the test.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                           runtime.path() + QStringLiteral("/no-config"));
        if (!locale.isEmpty())
            environment.insert(QStringLiteral("LC_ALL"), locale);
        if (adjust)
            adjust(environment);
        m_process.setProcessEnvironment(environment);
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_process.start(
            program,
            QStringList{QStringLiteral("--shm-name"), QString::fromStdString(areaName)} + extra);
    }
    // With a lock folder of its own.
    ServerProcess(const std::string& areaName, QStringList extra, const QString& program = kServer)
        : ServerProcess(m_ownRuntime, areaName, std::move(extra), {}, {}, program) {}

    ~ServerProcess() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    QProcess& process() { return m_process; }

    // Waits until standard output holds the line.
    bool waitForLine(const QString& line, int timeoutMs = 10000) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (printed(line))
                return true;
            if (m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(100);
        }
        return false;
    }
    // Waits until standard output or standard error holds the text, the event loop running.
    bool waitForOutput(const QString& text, int timeoutMs = kPatienceMs) {
        return waitUntil([&] { return output().contains(text) || errors().contains(text); },
                         timeoutMs);
    }
    QString output() {
        m_output += m_process.readAllStandardOutput();
        return QString::fromUtf8(m_output);
    }
    QString errors() {
        m_errors += m_process.readAllStandardError();
        return QString::fromUtf8(m_errors);
    }
    bool printed(const QString& line) { return output().split(QLatin1Char('\n')).contains(line); }
    bool printedStart(const QString& start) {
        for (const QString& line : output().split(QLatin1Char('\n'))) {
            if (line.startsWith(start))
                return true;
        }
        return false;
    }

private:
    // The lock folder when none is handed in. Members are made before the constructor body,
    // which is where its path is first read.
    QTemporaryDir m_ownRuntime;
    QProcess m_process;
    QByteArray m_output;
    QByteArray m_errors;
};

} // namespace zavrix::test
