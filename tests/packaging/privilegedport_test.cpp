// An ordinary user's server on the default port 1001, with and without the capability that
// installing grants. Runs the real program as the user nobody, so it needs root to start.

#include "server/exitcodes.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <unistd.h>

namespace {

// Starts a private copy of the server as an ordinary user and judges it from outside: by its
// printed lines, its answers on TCP and D-Bus, and its exit code. Each test builds its own
// NobodysServer, checks ready(), then grants the capability and starts a session bus where it
// needs them. Both must come before start(), as a running process would pick up neither. waitFor()
// collects the output that later checks search, and stopCleanly() comes last.
const QString kServer = QStringLiteral(ZAVRIX_SERVER_PATH);
constexpr quint16 kDefaultPort = 1001;
constexpr uint kNobody = 65534;

// These come first on a setpriv command line; the caller appends the program and its arguments. A
// process that kept root's groups could be judged by the group bits of the server's folder, which
// grant nothing.
QStringList asNobody() {
    return {QStringLiteral("--reuid=%1").arg(kNobody), QStringLiteral("--regid=%1").arg(kNobody),
            QStringLiteral("--clear-groups")};
}

// True only if the program ended within 10 seconds and returned 0. One that cannot be started
// makes waitForFinished() return false. The output is filled on failure too, so callers can show
// the reason.
bool run(const QString& program, const QStringList& arguments, QString* output = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ok = process.waitForFinished(10000) &&
                    process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return ok;
}

// A copy of the server in a folder nobody may enter, with a runtime folder of nobody's own.
class NobodysServer {
public:
    NobodysServer() {
        // Octal 705: everything for the owner, nothing for the group, read and enter for others,
        // which is where nobody falls. A temporary folder is otherwise open to its owner alone.
        QFile::setPermissions(m_folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                   QFileDevice::ExeOther);
        m_program = m_folder.filePath(QStringLiteral("zavrix-server"));
        // Runs in order and stops at the first failure. The server is copied because setcap marks
        // the file itself, so a test changes only its own copy.
        m_ready =
            QFile::copy(kServer, m_program) &&
            QFile::setPermissions(m_program, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                 QFileDevice::ExeOther) &&
            QDir(m_folder.path()).mkdir(QStringLiteral("runtime")) &&
            ::chown(qPrintable(runtimeFolder()), kNobody, kNobody) == 0;
    }
    // Cleans up after a test that a failed check ended early. kill() only sends the signal; the
    // wait lets the process end before its folder is removed.
    ~NobodysServer() {
        for (QProcess* process : {&m_process, &m_bus}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    bool ready() const { return m_ready; }
    const QString& program() const { return m_program; }
    QString runtimeFolder() const { return m_folder.filePath(QStringLiteral("runtime")); }
    QProcess& process() { return m_process; }

    // A session bus of nobody's own; returns its address, or an empty text.
    QString startSessionBus() {
        const QString address =
            QStringLiteral("unix:path=") + runtimeFolder() + QStringLiteral("/bus");
        // With --nofork the daemon stays a child of this object, which the destructor can kill.
        m_bus.start(QStringLiteral("setpriv"),
                    asNobody() << QStringLiteral("dbus-daemon") << QStringLiteral("--session")
                               << QStringLiteral("--nofork") << QStringLiteral("--print-address=1")
                               << QStringLiteral("--address=") + address);
        // The printed address serves only as the sign that the bus is up; its text is not read.
        if (!m_bus.waitForReadyRead(10000))
            return {};
        // Set only once the bus is up. start() copies it into the server's environment, so this
        // method must be called first.
        m_busAddress = address;
        return address;
    }

    // Creates an automation object in the server; the reply, or why it failed.
    bool automationAnswers(QString* reply) {
        // The reply must not be null, as contains() reads through it. The closing quote in the
        // pattern keeps a path ending in /10 from passing as /1.
        return run(QStringLiteral("setpriv"),
                   asNobody() << QStringLiteral("dbus-send")
                              << QStringLiteral("--bus=") + m_busAddress
                              << QStringLiteral("--print-reply")
                              << QStringLiteral("--dest=Zavrix.DataServer")
                              << QStringLiteral("/Zavrix/clsFlightData")
                              << QStringLiteral("Zavrix.clsFlightDataFactory.CreateDetached"),
                   reply) &&
               reply->contains(QStringLiteral("object path \"/Zavrix/clsFlightData/1\""));
    }

    void start() {
        // Begins empty, so nothing of root's session reaches the server. The configuration folder
        // is the new runtime folder, where no settings file was put, and no port is passed: the
        // default applies.
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        environment.insert(QStringLiteral("HOME"), runtimeFolder());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), runtimeFolder());
        // Without a bus the address names a path where the test puts no socket.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           m_busAddress.isEmpty() ? QStringLiteral("unix:path=") + runtimeFolder() +
                                                        QStringLiteral("/no-bus")
                                                  : m_busAddress);
        m_process.setProcessEnvironment(environment);
        // setpriv executes the server in its own place: the process is the server itself.
        m_process.start(QStringLiteral("setpriv"),
                        asNobody() << m_program << QStringLiteral("--headless")
                                   << QStringLiteral("--transmit") << QStringLiteral("--shm-name")
                                   << QStringLiteral("zavrix-test-") +
                                          QUuid::createUuid().toString(QUuid::Id128).left(12));
    }

    // Waits until the text has appeared on standard output or standard error.
    bool waitFor(const QString& text, int timeoutMs = 10000) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            // Both buffers grow over all calls, so a text that arrives in two pieces is still
            // found.
            m_output += m_process.readAllStandardOutput();
            m_errors += m_process.readAllStandardError();
            if (output().contains(text))
                return true;
            // Tested after the read, so the last output of a process that has ended is searched
            // before giving up.
            if (m_process.state() == QProcess::NotRunning)
                return false;
            // Wakes for standard output only; the limit of 100 ms makes the loop look at standard
            // error as well.
            m_process.waitForReadyRead(100);
        }
        return false;
    }
    // Holds what waitFor() has read so far, standard output first and then all errors, not in
    // order of appearance.
    QString output() const { return QString::fromUtf8(m_output + m_errors); }
    QString errors() const { return QString::fromUtf8(m_errors); }

    // SIGTERM without a handler would count as a crash, so NormalExit shows that the handler ran.
    // A failed check here leaves only this method, which is why it is the last call in each test.
    void stopCleanly() {
        m_process.terminate();
        QVERIFY(m_process.waitForFinished(10000));
        QCOMPARE(m_process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_process.exitCode(), zavrix::exitcode::Normal);
    }

private:
    // Declared first and so destroyed last, after the processes that use the folder.
    QTemporaryDir m_folder;
    QString m_program;
    bool m_ready = false;
    QProcess m_process;
    QProcess m_bus;
    QString m_busAddress;
    QByteArray m_output;
    QByteArray m_errors;
};

} // namespace

class PrivilegedPortTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void withoutTheCapabilityTheReportGivesBothFixes();
    void withTheCapabilityNobodyListensOn1001();
    void withTheCapabilityAutomationStillReachesTheSessionBus();
};

// What the machine must allow for these tests to mean anything.
void PrivilegedPortTest::init() {
    if (::geteuid() != 0)
        QSKIP("needs root to run the server as nobody and to grant a capability");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("setpriv (util-linux) is not installed");
    if (QStandardPaths::findExecutable(QStringLiteral("setcap")).isEmpty())
        QSKIP("setcap (libcap2-bin) is not installed");
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("dbus-send")).isEmpty())
        QSKIP("dbus-daemon and dbus-send are not installed");
    QFile start(QStringLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
    // A limit of 1001 or lower would let nobody listen without the capability; with the usual 1024
    // the test goes on, as it does if the file cannot be opened.
    if (start.open(QIODevice::ReadOnly) && start.readAll().trimmed().toInt() <= kDefaultPort)
        QSKIP("this machine lets every user listen on port 1001 "
              "(net.ipv4.ip_unprivileged_port_start)");
    // Closed when init() returns, which frees the port for the server.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::Any, kDefaultPort))
        QSKIP("port 1001 is in use on this machine");
}

// Each case waits for an answer from the server's event loop before it stops the server: only
// then is SIGTERM sure to meet the server's handler rather than end a start half done.
void PrivilegedPortTest::withoutTheCapabilityTheReportGivesBothFixes() {
    NobodysServer server;
    QVERIFY(server.ready());
    QVERIFY(!server.startSessionBus().isEmpty());
    server.start();
    QVERIFY2(server.waitFor(QStringLiteral("Or start the server with a port from 1024 up "
                                           "(--port, or port= in the settings file).")),
             qPrintable(server.output()));
    const QString errors = server.errors();
    QVERIFY2(errors.contains(QStringLiteral("Cannot listen on port 1001: ")), qPrintable(errors));
    // The command must name the copy that is running, and the line must end there.
    QVERIFY2(errors.contains(QStringLiteral("sudo setcap cap_net_bind_service=+ep ") +
                             server.program() + QLatin1Char('\n')),
             qPrintable(errors));
    // The server goes on without listening, and ends cleanly.
    QString reply;
    QVERIFY2(server.automationAnswers(&reply), qPrintable(reply + server.output()));
    QVERIFY(!server.output().contains(QStringLiteral("listening: port")));
    server.stopCleanly();
}

void PrivilegedPortTest::withTheCapabilityNobodyListensOn1001() {
    NobodysServer server;
    QVERIFY(server.ready());
    QString output;
    // Must come before start(), because the kernel grants file capabilities when it executes the
    // program.
    if (!run(QStringLiteral("setcap"),
             {QStringLiteral("cap_net_bind_service=+ep"), server.program()}, &output))
        QSKIP(qPrintable(QStringLiteral("the temporary folder cannot hold file capabilities: ") +
                         output));
    server.start();
    QVERIFY2(server.waitFor(QStringLiteral("listening: port 1001")), qPrintable(server.output()));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, kDefaultPort);
    QVERIFY(client.waitForConnected(5000));
    client.write("X");
    QByteArray answer;
    // TCP may deliver the two bytes apart, so the loop reads until both are there or 5 seconds
    // bring nothing.
    while (answer.size() < 2 && client.waitForReadyRead(5000))
        answer += client.readAll();
    QCOMPARE(answer, QByteArray("\0\0", 2)); // no simulator: the flag is false
    client.close();
    server.stopCleanly();
}

// A program with a file capability runs in the C library's secure mode, which hides some of the
// environment from it; the session bus address must still reach the automation host.
void PrivilegedPortTest::withTheCapabilityAutomationStillReachesTheSessionBus() {
    NobodysServer server;
    QVERIFY(server.ready());
    QString output;
    if (!run(QStringLiteral("setcap"),
             {QStringLiteral("cap_net_bind_service=+ep"), server.program()}, &output))
        QSKIP(qPrintable(QStringLiteral("the temporary folder cannot hold file capabilities: ") +
                         output));
    QVERIFY(!server.startSessionBus().isEmpty());
    server.start();
    // Listening on 1001 shows that the capability is in force, before the bus is tried.
    QVERIFY2(server.waitFor(QStringLiteral("listening: port 1001")), qPrintable(server.output()));

    QString reply;
    QVERIFY2(server.automationAnswers(&reply), qPrintable(reply + server.output()));
    QVERIFY(!server.output().contains(QStringLiteral("automation: unavailable")));
    server.stopCleanly();
}

QTEST_GUILESS_MAIN(PrivilegedPortTest)
#include "privilegedport_test.moc"
