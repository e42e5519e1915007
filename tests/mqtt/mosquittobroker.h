#pragma once

// A real Mosquitto broker for tests: its own config in a temporary folder, a free loopback port,
// optionally a password file (mosquitto_passwd) and a TLS listener with a certificate made by
// openssl. The broker process dies with the test: on destruction, and by PR_SET_PDEATHSIG
// should the test itself crash.

#include "freeport.h"
#include "textlist.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <optional>

#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace zavrix::test {

inline const QString kMosquitto = QStringLiteral("/usr/sbin/mosquitto");

inline quint16 freeLoopbackPort() {
    return freePort();
}

// Runs a program to its end; true when it exited with 0.
inline bool runTool(const QString& program, const QStringList& arguments,
                    const QString& folder = {}) {
    QProcess tool;
    tool.setWorkingDirectory(folder);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    // The exit status is checked besides the code because the code means nothing after a crash. A
    // tool that has not ended within 20 s counts as failed too.
    if (!tool.waitForFinished(20000) || tool.exitStatus() != QProcess::NormalExit ||
        tool.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), tool.readAll().constData());
        return false;
    }
    return true;
}

class MosquittoBroker {
public:
    struct Options {
        // A TLS listener besides the plain one, its certificate made for this name.
        std::optional<QString> tlsName;
        // Only this user is let in, on every listener.
        std::optional<std::pair<QString, QString>> user;
    };

    explicit MosquittoBroker(Options options = {})
        : m_options(std::move(options)) {
        // Chosen here and not in start(), so that clients find a restarted broker where they lost
        // it.
        m_port = freeLoopbackPort();
        if (m_options.tlsName) {
            m_tlsPort = freeLoopbackPort();
            m_ready = makeCertificates(*m_options.tlsName);
        }
        if (m_options.user)
            m_ready =
                m_ready && runTool(QStringLiteral("mosquitto_passwd"),
                                   {QStringLiteral("-c"), QStringLiteral("-b"), path("passwords"),
                                    m_options.user->first, m_options.user->second});
        // Port 0 would make a useless listener line, so it counts as a failed preparation.
        m_ready = m_ready && m_port != 0 && writeConfig();
    }
    ~MosquittoBroker() { stop(); }
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    quint16 port() const { return m_port; }
    quint16 tlsPort() const { return m_tlsPort; }
    QString caFile() const { return path("ca.pem"); }
    QString path(const QString& name) const { return m_folder.filePath(name); }
    QString path(const char* name) const { return path(QString::fromLatin1(name)); }

    // Starts (again) on the same ports; true once the plain port takes connections.
    bool start() {
        if (!m_ready)
            return false;
        // A second start() replaces the running broker, which must release the ports before the
        // new one binds them.
        stop();
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        // Appending keeps the output of earlier runs across a restart. With the channels merged,
        // stderr lands in this file as well.
        m_process->setStandardOutputFile(path("broker.out"), QIODevice::Append);
        // Runs in the child between fork and exec. The kernel sends the signal when the thread
        // that forked ends, so call start() from a thread that outlives the broker.
        m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_process->start(kMosquitto, {QStringLiteral("-c"), path("mosquitto.conf")});
        if (!m_process->waitForStarted(5000))
            return false;
        QElapsedTimer waited;
        waited.start();
        // A started process is not yet a listening one, so a connection is tried until one
        // succeeds. A refused attempt fails at once, hence the 20 ms pause between rounds.
        while (waited.elapsed() < 10000) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_port);
            if (probe.waitForConnected(200))
                return true;
            // A broker that has already exited, say over its config, will not open the port, so
            // the rest of the 10 s is not waited out.
            if (m_process->state() == QProcess::NotRunning)
                break;
            QThread::msleep(20);
        }
        qWarning("mosquitto did not start: %s", qPrintable(log()));
        return false;
    }

    // Ends the broker at once (SIGKILL): to its clients, a broker that went away.
    void stop() {
        if (m_process && m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            // Waits until the process is really gone, so that its ports are free for the next
            // start().
            m_process->waitForFinished(5000);
        }
        m_process.reset();
    }

    // Stops the broker in its tracks (SIGSTOP) and lets it go on (SIGCONT): to its clients, a
    // broker that takes their bytes but answers nothing meanwhile.
    bool pause() { return signal(SIGSTOP); }
    bool resume() { return signal(SIGCONT); }

    // What mosquitto logged so far, over all runs in this folder, or an empty string while there
    // is no log file.
    QString log() const {
        QFile file(path("broker.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    bool signal(int number) {
        return m_process && m_process->state() == QProcess::Running &&
               ::kill(static_cast<pid_t>(m_process->processId()), number) == 0;
    }

    // Three steps, each needing the files of the one before: a self-signed authority, a server key
    // with its signing request, then the server certificate signed by that authority. The keys
    // stay unencrypted, so the broker can load them without a passphrase.
    bool makeCertificates(const QString& name) {
        const QString folder = m_folder.path();
        const QString curve = QStringLiteral("ec_paramgen_curve:prime256v1");
        QFile extensions(path("server.ext"));
        if (!extensions.open(QIODevice::WriteOnly))
            return false;
        extensions.write(QStringLiteral("subjectAltName=DNS:%1\n").arg(name).toUtf8());
        // Closing flushes the text to disk before openssl, a separate process, reads it.
        extensions.close();
        const QString openssl = QStringLiteral("openssl");
        return runTool(openssl,
                       test::textList({"req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes",
                                       "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                                       "/CN=Zavrix Test CA"}),
                       folder) &&
               runTool(openssl,
                       test::textList({"req", "-newkey", "ec", "-pkeyopt", curve, "-nodes",
                                       "-keyout", "server.key", "-out", "server.csr", "-subj",
                                       QStringLiteral("/CN=") + name}),
                       folder) &&
               runTool(openssl,
                       test::textList({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem",
                                       "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem",
                                       "-days", "2", "-extfile", "server.ext"}),
                       folder);
    }

    bool writeConfig() {
        QString config;
        // Started as root, mosquitto would drop to its own user, which cannot read our folder.
        if (const passwd* me = ::getpwuid(::getuid()))
            config += QStringLiteral("user %1\n").arg(QString::fromLocal8Bit(me->pw_name));
        config += QStringLiteral("persistence false\nlog_dest file %1\nlog_type all\n")
                      .arg(path("broker.log"));
        if (m_options.user)
            config +=
                QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(path("passwords"));
        else
            config += QStringLiteral("allow_anonymous true\n");
        config += QStringLiteral("listener %1 127.0.0.1\n").arg(m_port);
        // Certificate options belong to the listener named last, so this block must follow the
        // plain listener, which stays without TLS.
        if (m_options.tlsName)
            config += QStringLiteral("listener %1 127.0.0.1\ncafile %2\ncertfile %3\nkeyfile %4\n")
                          .arg(m_tlsPort)
                          .arg(caFile(), path("server.pem"), path("server.key"));
        QFile file(path("mosquitto.conf"));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(config.toUtf8());
        return true;
    }

    Options m_options;
    QTemporaryDir m_folder;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
    // Starts true because a broker without options has nothing to prepare but its config. Once
    // false, it stays false for this object.
    bool m_ready = true;
    std::unique_ptr<QProcess> m_process;
};

} // namespace zavrix::test
