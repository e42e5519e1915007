#pragma once

// A private dbus-daemon for a benchmark run: its socket in the given folder, ended with the
// benchmark (also when the benchmark dies, by PR_SET_PDEATHSIG).

#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <sys/prctl.h>

#include <csignal>

namespace zavrix::bench {

// Starts the daemon and returns its address; empty when it could not be started.
inline QString startPrivateBus(QProcess& daemon, const QTemporaryDir& directory) {
    QFile config(directory.filePath(QStringLiteral("bus.conf")));
    if (!config.open(QIODevice::WriteOnly))
        return {};
    config.write(
        QStringLiteral("<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                       "<auth>EXTERNAL</auth><policy context=\"default\">"
                       "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
            .arg(directory.path())
            .toUtf8());
    config.close();
    daemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                  QStringLiteral("--print-address=1")});
    if (!daemon.waitForStarted() || !daemon.waitForReadyRead(10000))
        return {};
    return QString::fromUtf8(daemon.readLine()).trimmed();
}

} // namespace zavrix::bench
