// The real zavrix-server program, started headless as a user or a script would start it.

#include "app/exitcodes.h"
#include "app/singleinstance.h"
#include "flightdata/flightrecord.h"
#include "serverprocess.h"
#include "testarea.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace zavrix;

namespace {

using test::kServer;
using test::ServerProcess;

} // namespace

// A QTemporaryDir serves as the runtime folder, and the lock file lies in it. Two servers
// therefore compete for the lock when a test gives both the same folder, whatever their area names
// are.
class ServerProcessTest : public QObject {
    Q_OBJECT
private slots:
    void reportsTheSimulatorAndEndsOnSigterm();
    void secondInstanceIsRefusedAndTheFirstGoesOn();
    void aKilledInstanceNeverBlocksTheNextStart();
    void commandLine_data();
    void commandLine();
    void lockIsHeldForTheLifeOfTheObject();
};

// Follows one server from no area, through an area that appears, to SIGTERM. The inactive line has
// to be seen before the area is made; otherwise the active line could come from the start instead
// of from a later tick.
void ServerProcessTest::reportsTheSimulatorAndEndsOnSigterm() {
    QTemporaryDir runtime;
    const std::string name = test::uniqueAreaName();
    // The German locale checks that the status and error texts looked for below stay the same
    // under another language setting.
    ServerProcess server(runtime, name, {QStringLiteral("--interval"), QStringLiteral("5")},
                         QStringLiteral("de_DE.UTF-8"));
    QVERIFY(server.waitForLine(QStringLiteral("status: Falcon Inactive")));
    {
        test::TestArea area(name, kOpenFalconSize);
        QVERIFY(server.waitForLine(QStringLiteral("status: Zavrix (simulator active)")));
    }
    server.process().terminate(); // SIGTERM
    QVERIFY(server.process().waitForFinished(10000));
    // QProcess reports CrashExit for a process that a signal killed, so NormalExit shows that the
    // server caught SIGTERM and returned by itself.
    QCOMPARE(server.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.process().exitCode(), exitcode::Normal);
    const QString errors = QString::fromUtf8(server.process().readAllStandardError());
    // Automation that cannot start is only reported on stderr; the server has still followed its
    // area and ended with the normal code.
    QVERIFY2(errors.contains(QStringLiteral("automation: unavailable: ")), qPrintable(errors));
}

// The second server gets the same runtime folder but another area name, so it is the lock that
// refuses it and not the area.
void ServerProcessTest::secondInstanceIsRefusedAndTheFirstGoesOn() {
    QTemporaryDir runtime;
    const std::string name = test::uniqueAreaName();
    ServerProcess first(runtime, name, {QStringLiteral("--interval"), QStringLiteral("5")});
    QVERIFY(first.waitForLine(QStringLiteral("status: Falcon Inactive")));

    ServerProcess second(runtime, test::uniqueAreaName());
    QVERIFY(second.process().waitForFinished(10000));
    QCOMPARE(second.process().exitCode(), exitcode::Duplicate);
    const QString errors = QString::fromUtf8(second.process().readAllStandardError());
    QVERIFY2(errors.contains(QStringLiteral("Duplicate Execution")), qPrintable(errors));
    // With nothing to press, the next line says which server is running and where its lock is.
    const QStringList lines = errors.split(QLatin1Char('\n'));
    const qsizetype report = lines.indexOf(
        QStringLiteral("  A Previous Instance of Zavrix Server Is Running.  Please Press Ok"));
    // indexOf matches whole lines and gives -1 when there is none. Both bounds are checked here
    // because the next step indexes the line after the match.
    QVERIFY2(report >= 0 && report + 1 < lines.size(), qPrintable(errors));
    QCOMPARE(lines[report + 1],
             QStringLiteral("  The running server is process %1; its lock file is %2.")
                 .arg(first.process().processId())
                 .arg(runtime.filePath(QStringLiteral("zavrix-server.lock"))));
    QVERIFY(!second.output().contains(QStringLiteral("status:")));

    // The first instance still follows its area.
    test::TestArea area(name, kOpenFalconSize);
    QVERIFY(first.waitForLine(QStringLiteral("status: Zavrix (simulator active)")));
    QCOMPARE(first.process().state(), QProcess::Running);
}

// The next server starts in the same runtime folder, so whatever the killed one left there must
// not count as a running instance.
void ServerProcessTest::aKilledInstanceNeverBlocksTheNextStart() {
    QTemporaryDir runtime;
    {
        ServerProcess crashed(runtime, test::uniqueAreaName());
        QVERIFY(crashed.waitForLine(QStringLiteral("status: Falcon Inactive")));
        crashed.process().kill(); // SIGKILL: no cleanup at all
        // The killed process must be gone before the next one starts, or the refusal would be
        // correct.
        QVERIFY(crashed.process().waitForFinished(5000));
    }
    ServerProcess next(runtime, test::uniqueAreaName());
    QVERIFY(next.waitForLine(QStringLiteral("status: Falcon Inactive")));
}

// Each row is a command line that makes the program end by itself, with its exit code and a piece
// of text that its output must contain.
void ServerProcessTest::commandLine_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected");
    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << exitcode::Normal
                          << "--shm-name";
    QTest::newRow("version") << QStringList{QStringLiteral("--version")} << exitcode::Normal
                             << "2.0.1";
    // Lower case is refused, so the model names are matched with their case.
    QTest::newRow("bad model") << QStringList{QStringLiteral("--model"), QStringLiteral("of")}
                               << exitcode::Usage << "--model must be OF, BMS2 or AF";
    // The hostile input tests serve with an interval of 500, so 501 lies just past a value that is
    // accepted.
    QTest::newRow("interval too long")
        << QStringList{QStringLiteral("--interval"), QStringLiteral("501")} << exitcode::Usage
        << "--interval";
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
    QProcess process;
    process.start(kServer, arguments);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), exitCode);
    // Both streams are joined, so a row does not say whether its text comes on stdout or stderr.
    const QString all =
        QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
    QVERIFY2(all.contains(expected), qPrintable(all));
}

void ServerProcessTest::lockIsHeldForTheLifeOfTheObject() {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("zavrix-server.lock"));
    // Held by pointer so that the lock holder can be destroyed in mid-test while the second object
    // lives on.
    auto first = std::make_unique<SingleInstance>(path);
    QVERIFY(!first->anotherInstanceRunning());
    QCOMPARE(first->holderPid(), 0);
    SingleInstance second(path);
    QVERIFY(second.anotherInstanceRunning());
    // Two objects in one process exclude each other as well, so the holder reported is this test
    // process itself.
    QCOMPARE(second.holderPid(), QCoreApplication::applicationPid());
    first.reset();
    // The answer is worked out again on each call: the same object that was refused before
    // succeeds once the first is destroyed, and its holder goes back to 0.
    QVERIFY(!second.anotherInstanceRunning());
    QCOMPARE(second.holderPid(), 0);
}

QTEST_GUILESS_MAIN(ServerProcessTest)
#include "serverprocess_test.moc"
