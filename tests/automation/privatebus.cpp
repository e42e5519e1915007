/*
 * Runs a dbus-daemon out of a temporary directory. SetUp creates the directory, writes a
 * configuration that points into it, starts the daemon and keeps the address it prints; TearDown
 * stops the process and then removes the directory. The static accessors go through s_instance, so
 * they give an empty string before SetUp and after TearDown.
 */
#include "privatebus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

#include <sys/prctl.h>

namespace zavrix::testing {

PrivateBus* PrivateBus::s_instance = nullptr;

void PrivateBus::SetUp() {
    // This comes first because serviceDirectory(), used below for the copied file and the
    // configuration, reads s_instance.
    s_instance = this;
    m_directory = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/zavrix-bus-XXXXXX"));
    ASSERT_TRUE(m_directory->isValid());
    ASSERT_TRUE(QDir(m_directory->path()).mkpath(QStringLiteral("services")));

    if (!m_serviceFile.isEmpty()) {
        ASSERT_TRUE(QFile::copy(
            m_serviceFile, QDir(serviceDirectory()).filePath(QFileInfo(m_serviceFile).fileName())))
            << m_serviceFile.toStdString();
    }

    const QString config = m_directory->filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        QStringLiteral(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:dir=%1</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <servicedir>%2</servicedir>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n")
            .arg(m_directory->path(), serviceDirectory())
            .toUtf8());
    file.close();

    m_daemon = new QProcess;
    // It dies with the test process, even one killed hard.
    m_daemon->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // --nofork keeps the daemon itself as the child process, so that the death signal and
    // terminate() reach it.
    m_daemon->start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                     QStringLiteral("--print-address=1")});
    ASSERT_TRUE(m_daemon->waitForStarted(10000)) << m_daemon->errorString().toStdString();
    // Output can arrive in pieces, so wait for a whole line rather than take half an address. Each
    // wait has its own limit of 10 seconds.
    while (!m_daemon->canReadLine()) {
        ASSERT_TRUE(m_daemon->waitForReadyRead(10000)) << "dbus-daemon printed no address";
    }
    m_address = QString::fromUtf8(m_daemon->readLine()).trimmed();
    ASSERT_FALSE(m_address.isEmpty());
}

void PrivateBus::TearDown() {
    // Null when an assertion ended SetUp before the daemon was created.
    if (m_daemon) {
        m_daemon->terminate();
        if (!m_daemon->waitForFinished(5000))
            m_daemon->kill();
        m_daemon->waitForFinished(5000);
        delete m_daemon;
        m_daemon = nullptr;
    }
    // Deleting the QTemporaryDir also deletes its contents, so it waits until the daemon has been
    // stopped.
    delete m_directory;
    m_directory = nullptr;
    s_instance = nullptr;
}

QString PrivateBus::address() {
    return s_instance ? s_instance->m_address : QString();
}

QString PrivateBus::serviceDirectory() {
    return s_instance && s_instance->m_directory
               ? s_instance->m_directory->filePath(QStringLiteral("services"))
               : QString();
}

} // namespace zavrix::testing
