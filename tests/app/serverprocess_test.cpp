// The real zavrix-server program, started headless as a user or a script would start it.

#include "app/reporters.h"
#include "app/singleinstance.h"
#include "flightdata/flightrecord.h"
#include "net/connectionserver.h"
#include "server/exitcodes.h"
#include "serverprocess.h"
#include "testarea.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace zavrix;

// Lets QTest store an ErrorReport in a data table and QFETCH take it out again, because both go
// through QVariant.
Q_DECLARE_METATYPE(zavrix::ErrorReport)

namespace {

using test::kServer;
using test::ServerProcess;

} // namespace

// The slots that end in _data fill the table for the slot of the same name, which then runs once
// per row. The first five tests start the real program. The report texts and the lock are tested
// inside this process.
class ServerProcessTest : public QObject {
    Q_OBJECT
private slots:
    void reportsTheSimulatorAndEndsOnSigterm();
    void secondInstanceIsRefusedAndTheFirstGoesOn();
    void aKilledInstanceNeverBlocksTheNextStart();
    void aTakenPortIsSaidOnce();
    void aRestartedSimulatorsShortAreaIsSaidOnce();
    void headlessReportsLeaveOutTheWindowsWords_data();
    void headlessReportsLeaveOutTheWindowsWords();
    void commandLine_data();
    void commandLine();
    void lockIsHeldForTheLifeOfTheObject();
};

// Follows one server through its whole life: no area, an area that appears, then SIGTERM. The
// temporary runtime folder and the unique area name keep it apart from other servers and areas on
// the machine.
void ServerProcessTest::reportsTheSimulatorAndEndsOnSigterm() {
    QTemporaryDir runtime;
    const std::string name = test::uniqueAreaName();
    ServerProcess server(runtime, name, {QStringLiteral("--interval"), QStringLiteral("5")},
                         QStringLiteral("de_DE.UTF-8"));
    // No area of this name exists yet. Waiting for this line before making one proves that the
    // active status comes from a change seen while running, not from the start.
    QVERIFY(server.waitForLine(QStringLiteral("status: Falcon Inactive")));
    {
        // The area lasts until the end of this block, so the wait for the active status has to be
        // inside it.
        test::TestArea area(name, kOpenFalconSize);
        QVERIFY(server.waitForLine(QStringLiteral("status: Zavrix (simulator active)")));
    }
    server.process().terminate(); // SIGTERM
    QVERIFY(server.process().waitForFinished(10000));
    // The exit code means something only after a normal exit, so the exit status is checked first.
    QCOMPARE(server.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.process().exitCode(), exitcode::Normal);
    const QString errors = QString::fromUtf8(server.process().readAllStandardError());
    // Automation that cannot start is told on standard error but does not stop the server: the
    // status lines and the normal exit code above came all the same.
    QVERIFY2(errors.contains(QStringLiteral("automation: unavailable: ")), qPrintable(errors));
}

void ServerProcessTest::secondInstanceIsRefusedAndTheFirstGoesOn() {
    QTemporaryDir runtime;
    const std::string name = test::uniqueAreaName();
    ServerProcess first(runtime, name, {QStringLiteral("--interval"), QStringLiteral("5")});
    // The first server must be up before the second starts, or timing would decide which of the
    // two is refused.
    QVERIFY(first.waitForLine(QStringLiteral("status: Falcon Inactive")));

    // It has the same runtime folder but another area name, so the refusal comes from the shared
    // folder and not from the area.
    ServerProcess second(runtime, test::uniqueAreaName());
    QVERIFY(second.process().waitForFinished(10000));
    QCOMPARE(second.process().exitCode(), exitcode::Duplicate);
    const QString errors = QString::fromUtf8(second.process().readAllStandardError());
    QVERIFY2(errors.contains(QStringLiteral("Duplicate Execution")), qPrintable(errors));
    // With nothing to press, the next line says which server is running and where its lock is.
    const QStringList lines = errors.split(QLatin1Char('\n'));
    // indexOf on a string list compares whole lines, so the two leading spaces count. It gives -1
    // when no line matches.
    const qsizetype report =
        lines.indexOf(QStringLiteral("  A Previous Instance of Zavrix Server Is Running."));
    // Guards the access to lines[report + 1] below, which would be out of range if the sentence
    // were missing or the last entry.
    QVERIFY2(report >= 0 && report + 1 < lines.size(), qPrintable(errors));
    QCOMPARE(lines[report + 1],
             QStringLiteral("  The running server is process %1; its lock file is %2.")
                 .arg(first.process().processId())
                 .arg(runtime.filePath(QStringLiteral("zavrix-server.lock"))));
    // The refused server must end before it reports on any simulator.
    QVERIFY(!second.output().contains(QStringLiteral("status:")));

    // The first instance still follows its area.
    test::TestArea area(name, kOpenFalconSize);
    QVERIFY(first.waitForLine(QStringLiteral("status: Zavrix (simulator active)")));
    QCOMPARE(first.process().state(), QProcess::Running);
}

// After SIGKILL the program cannot tidy up, so whatever it kept in the runtime folder stays there.
// The next server gets the same folder and must still start.
void ServerProcessTest::aKilledInstanceNeverBlocksTheNextStart() {
    QTemporaryDir runtime;
    {
        ServerProcess crashed(runtime, test::uniqueAreaName());
        QVERIFY(crashed.waitForLine(QStringLiteral("status: Falcon Inactive")));
        crashed.process().kill(); // SIGKILL: no cleanup at all
        QVERIFY(crashed.process().waitForFinished(5000));
    }
    ServerProcess next(runtime, test::uniqueAreaName());
    QVERIFY(next.waitForLine(QStringLiteral("status: Falcon Inactive")));
}

namespace {

// Stops the server as the user would and gives all it wrote on standard error.
QString errorsAfterStop(ServerProcess& server) {
    // On Unix, terminate() sends SIGTERM, the same signal as in the first test.
    server.process().terminate();
    // A server that hangs gives this text instead of its errors, so a caller that counts a message
    // finds 0 instead of 1 and fails.
    if (!server.process().waitForFinished(10000))
        return QStringLiteral("(the server did not stop)");
    return server.errors();
}

} // namespace

// Regression: the failed listen was logged by the TCP service and then reported, two lines of
// standard error for one failure.
void ServerProcessTest::aTakenPortIsSaidOnce() {
    // Keeps the port taken until the test ends, because the listening socket closes with this
    // object.
    QTcpServer holder;
    // Port 0 lets the system choose a free port, so the test needs no fixed number that might be
    // in use.
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    const QString port = QString::number(holder.serverPort());
    ServerProcess server(test::uniqueAreaName(),
                         {QStringLiteral("--transmit"), QStringLiteral("--port"), port});
    const QString said = QStringLiteral("Cannot listen on port ") + port;
    QVERIFY2(server.waitForOutput(said), qPrintable(server.errors()));
    // The count is made after the server has ended, so a second copy of the message written late
    // is counted too.
    const QString errors = errorsAfterStop(server);
    QCOMPARE(errors.count(said), 1);
    // Checks the layout as well: the title on the report line, then the text on a line of its own,
    // indented by two spaces.
    QVERIFY2(errors.contains(QStringLiteral("report: Zavrix Error\n  ") + said + QLatin1Char(':')),
             qPrintable(errors));
    QVERIFY(!server.output().contains(said));
}

// Regression: a simulator restarted with the wrong memory model selected gave the same warning
// again with each new area.
void ServerProcessTest::aRestartedSimulatorsShortAreaIsSaidOnce() {
    QTemporaryDir runtime;
    const std::string name = test::uniqueAreaName();
    // The area exists before the server starts, so the first area the server meets is already the
    // short one.
    test::TestArea area(name, kBms2Size); // too short for OF, the model at start
    // The link says when it follows a new area, as a user can ask it to.
    ServerProcess server(runtime, name, {QStringLiteral("--interval"), QStringLiteral("5")}, {},
                         [](QProcessEnvironment& environment) {
                             // The wait for "following the new area" below needs this line in the
                             // log, so the info level of that category is switched on.
                             environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                                                QStringLiteral("zavrix.link.info=true"));
                         });
    // The text stops before the size that OF needs, so the match does not depend on that number.
    const QString said =
        QStringLiteral("the shared memory holds %1 bytes but the OF record needs").arg(kBms2Size);
    QVERIFY2(server.waitForOutput(said), qPrintable(server.errors()));
    // The same size again makes a new area with the same shortage, which must not bring a second
    // warning.
    area.recreate(kBms2Size);
    // Without this wait the count could be made before the server had met the second area, and
    // would prove nothing.
    QVERIFY2(server.waitForOutput(QStringLiteral("following the new area")),
             qPrintable(server.errors()));
    const QString errors = errorsAfterStop(server);
    QCOMPARE(errors.count(said), 1);
}

void ServerProcessTest::headlessReportsLeaveOutTheWindowsWords_data() {
    QTest::addColumn<ErrorReport>("report");
    QTest::addColumn<QString>("printed");
    QTest::newRow("second instance")
        << reports::duplicateExecution()
        << QStringLiteral("report: Duplicate Execution\n"
                          "  A Previous Instance of Zavrix Server Is Running.\n");
    // Each carriage return in the report becomes a new line indented by two spaces. The last part,
    // the advice meant for the window's port box, is replaced by advice on --port and the settings
    // file, so three text lines are printed.
    QTest::newRow("port below 1024")
        << reports::general(QStringLiteral("Cannot listen on port 1001: denied\rGive it the "
                                           "capability\r") +
                            QString::fromLatin1(ConnectionServer::kPortBoxAdvice))
        << QStringLiteral("report: Zavrix Error\n"
                          "  Cannot listen on port 1001: denied\n"
                          "  Give it the capability\n"
                          "  Or start the server with a port from 1024 up (--port, or port= in "
                          "the settings file).\n");
    // Only the description of the failure is printed; its number, 6, does not appear.
    QTest::newRow("other reports as they are")
        << reports::refreshTick(Failure{QStringLiteral("Overflow"), 6, {}, {}, 0})
        << QStringLiteral("report: Zavrix Error Message\n"
                          "  Error: Overflow\n"
                          "  Has Occurred In Zavrix\n");
}

void ServerProcessTest::headlessReportsLeaveOutTheWindowsWords() {
    QFETCH(ErrorReport, report);
    QFETCH(QString, printed);
    // Calls the formatting function directly, so these rows start no server.
    QCOMPARE(consoleText(report), printed);
}

void ServerProcessTest::commandLine_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // Holds a part of the output, not all of it, so the wording around it may change.
    QTest::addColumn<QString>("expected");
    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << exitcode::Normal
                          << "--shm-name";
    QTest::newRow("version") << QStringList{QStringLiteral("--version")} << exitcode::Normal
                             << "2.0.1";
    // The lower-case form of OF is refused, so the model names are matched by case.
    QTest::newRow("bad model") << QStringList{QStringLiteral("--model"), QStringLiteral("of")}
                               << exitcode::Usage << "--model must be OF, BMS2 or AF";
    QTest::newRow("interval too long")
        << QStringList{QStringLiteral("--interval"), QStringLiteral("501")} << exitcode::Usage
        << "--interval";
    // A comma is not taken as a decimal sign, and the value is not cut down to 1.
    QTest::newRow("interval not a number")
        << QStringList{QStringLiteral("--interval"), QStringLiteral("1,5")} << exitcode::Usage
        << "--interval";
    QTest::newRow("area name with a slash")
        << QStringList{QStringLiteral("--shm-name"), QStringLiteral("/a/b")} << exitcode::Usage
        << "--shm-name";
    QTest::newRow("unknown option")
        << QStringList{QStringLiteral("--bogus")} << exitcode::Usage << "bogus";
}

void ServerProcessTest::commandLine() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);
    // Started without the ServerProcess helper, so the program gets just the arguments of the row.
    QProcess process;
    process.start(kServer, arguments);
    // Every row must make the program end by itself; one that went on as a server would fail here
    // after 10 seconds.
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), exitCode);
    // Both streams are joined, so a row need not say which one carries its text.
    const QString all =
        QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
    QVERIFY2(all.contains(expected), qPrintable(all));
}

// Both lock objects live in this process, which shows that the lock belongs to the object and not
// to the process as a whole.
void ServerProcessTest::lockIsHeldForTheLifeOfTheObject() {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("zavrix-server.lock"));
    auto first = std::make_unique<SingleInstance>(path);
    QVERIFY(!first->anotherInstanceRunning());
    // The object that holds the lock itself names no other holder, so the answer is 0.
    QCOMPARE(first->holderPid(), 0);
    SingleInstance second(path);
    QVERIFY(second.anotherInstanceRunning());
    // The holder is the first object in this same process, so the pid given is our own.
    QCOMPARE(second.holderPid(), QCoreApplication::applicationPid());
    first.reset();
    // The same second object now answers differently, so it looks at the lock at each question and
    // does not keep the answer from its construction.
    QVERIFY(!second.anotherInstanceRunning());
    QCOMPARE(second.holderPid(), 0);
}

// Gives the tests a QCoreApplication, which QProcess needs for its events, but no GUI, so no
// display is required.
QTEST_GUILESS_MAIN(ServerProcessTest)
#include "serverprocess_test.moc"
