#pragma once

// The real zavrix-server program, started headless as a user or a script would start it.

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <string>

namespace zavrix::test {

inline const QString kServer = QStringLiteral(ZAVRIX_SERVER_PATH);

// A headless server with its own lock folder and area name, so tests can run side by side.
class ServerProcess {
public:
    // adjust changes the environment last, for tests of where the server keeps its files.
    ServerProcess(const QTemporaryDir& runtime, const std::string& areaName, QStringList extra = {},
                  const QString& locale = {},
                  const std::function<void(QProcessEnvironment&)>& adjust = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // No session bus: the server must run on without automation.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + runtime.path() +
                               QStringLiteral("/no-bus"));
        // A settings file in the developer's own config folder must not change the test.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                           runtime.path() + QStringLiteral("/no-config"));
        if (!locale.isEmpty())
            environment.insert(QStringLiteral("LC_ALL"), locale);
        if (adjust)
            adjust(environment);
        m_process.setProcessEnvironment(environment);
        m_process.start(
            kServer,
            QStringList{QStringLiteral("--shm-name"), QString::fromStdString(areaName)} + extra);
    }
    ~ServerProcess() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QProcess& process() { return m_process; }

    // Waits until standard output holds the line.
    bool waitForLine(const QString& line, int timeoutMs = 10000) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            m_output += m_process.readAllStandardOutput();
            if (QString::fromUtf8(m_output).split(QLatin1Char('\n')).contains(line))
                return true;
            if (m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(100);
        }
        return false;
    }
    QString output() {
        m_output += m_process.readAllStandardOutput();
        return QString::fromUtf8(m_output);
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

} // namespace zavrix::test
