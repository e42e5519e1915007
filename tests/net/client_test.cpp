// zavrix-client against a real server on loopback.
#include "flightdata/flightdatastate.h"
#include "net/connectionserver.h"
#include "nettestsupport.h"
#include "recordfixture.h"

#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace zavrix {
namespace {

// Runs the command-line client as a child process and checks its exit code and what it writes to
// standard output and standard error. runClient starts the program, keeps the test's event loop
// turning until it exits and returns a ClientRun. The ClientTest fixture adds a listening server
// in the test process, filled with a known record, and the address to pass as target. The plain
// Client tests do without one: they cover an unused port, bad arguments, help and version.
struct ClientRun {
    // Stays -1 when the client fails to start, outlasts the wait or crashes, so it matches none of
    // the codes expected here (0, 1 and 2).
    int exitCode = -1;
    QString out;
    QString err;
};

ClientRun runClient(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(ZAVRIX_CLIENT_PATH), arguments);
    ClientRun run;
    // The server answers from this process's event loop, so wait by running it.
    if (!process.waitForStarted() ||
        !test::waitUntil([&] { return process.state() == QProcess::NotRunning; })) {
        // Output is not collected on this path, so out and err stay empty.
        process.kill();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

class ClientTest : public testing::Test {
protected:
    void SetUp() override {
        m_state.record(MemoryModel::BMS2) = test::fixtureRecord();
        m_state.setMemoryModel(MemoryModel::BMS2);
        // Another process can take the free port before the server listens on it, hence up to five
        // tries, each with a fresh port.
        for (int attempt = 0; attempt < 5 && !m_server.isListening(); ++attempt)
            m_server.setTransmit(true, QString::number(test::freePort()));
        ASSERT_TRUE(m_server.isListening());
        m_target = QStringLiteral("127.0.0.1:%1").arg(m_server.listeningPort());
    }

    FlightDataState m_state;
    test::RecordingReporter m_reporter;
    // Built from m_state and m_reporter, so it must stay declared after them: members are
    // initialised in declaration order and destroyed in reverse.
    ConnectionServer m_server{m_state, m_reporter};
    QString m_target;
};

TEST_F(ClientTest, PrintsEveryValueByFieldName) {
    const ClientRun run = runClient({m_target, QStringLiteral("--model"), QStringLiteral("BMS2")});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // 79 plain values and 6 lists of 20 entries.
    EXPECT_EQ(lines.size(), 79 + 6 * 20);
    // The PFLLines entry has no closing quote because it checks only the start of that value.
    for (const char* line :
         {"ShipNorth = 1234567.9", "NozzlePos2 = 0.0025", "FuelFlow = NaN(0x7fc00000)",
          "LightBits = -2147483648", "RWRObjectCode[0] = -20000", "Bearing[19] = 19.5",
          "PFLLines = \"\\r\\r\\rPFL\\x7f\\x01\\0", "VersionNum = 42", "SimActive = 0"})
        EXPECT_TRUE(run.out.contains(QString::fromLatin1(line))) << line;
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
}

TEST_F(ClientTest, AsksForTheActiveFlag) {
    m_state.setSimActive(true);
    const ClientRun run = runClient({m_target, QStringLiteral("--active")});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, QStringLiteral("SimActive = true\n"));
}

TEST_F(ClientTest, WarnsWhenTheModelDoesNotMatchTheFrame) {
    // The server holds a BMS2 record, so asking for OF forces the mismatch; it gives a warning,
    // not a failing exit code.
    const ClientRun run = runClient({m_target, QStringLiteral("--model"), QStringLiteral("OF")});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.err.contains(QStringLiteral("is --model right?")));
}

TEST(Client, SaysSoAndFailsWhenNoServerIsThere) {
    const ClientRun run = runClient({QStringLiteral("127.0.0.1:%1").arg(test::freePort())});
    // Code 2 tells an absent server apart from a rejected command line, which gives 1.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains(QStringLiteral("no Zavrix Data Server"))) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty());
}

TEST(Client, RejectsABadCommandLine) {
    // In turn: no target, port 0, an unknown model and a --watch value that is not a number.
    for (const QStringList& arguments :
         {QStringList{}, QStringList{QStringLiteral("host:0")},
          QStringList{QStringLiteral("host"), QStringLiteral("--model"), QStringLiteral("XY")},
          QStringList{QStringLiteral("host"), QStringLiteral("--watch"), QStringLiteral("soon")}}) {
        const ClientRun run = runClient(arguments);
        EXPECT_EQ(run.exitCode, 1) << arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_FALSE(run.err.isEmpty());
    }
}

TEST(Client, AnswersHelpAndVersionWithoutAServer) {
    const ClientRun help = runClient({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains(QStringLiteral("--timeout"))) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains(QStringLiteral("--version")));
    // Qt's own options are none of this tool's business.
    EXPECT_FALSE(help.out.contains(QStringLiteral("--help-all"))) << help.out.toStdString();

    const ClientRun version = runClient({QStringLiteral("--version")});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^zavrix-client \\d+\\.\\d+\\.\\d+\n$"))
                    .match(version.out)
                    .hasMatch())
        << version.out.toStdString();
}

TEST(Client, SuggestsTheOptionAMistypedOneMeant) {
    struct Case {
        QString given;
        QString said;
    };
    // Swapped letters and wrong case still get a suggestion. For frobnicate and x, the semicolon
    // right after the quoted name proves that none was inserted.
    for (const Case& c :
         {Case{QStringLiteral("--modle"), QStringLiteral("Unknown option 'modle' (did you mean "
                                                         "--model?); see --help")},
          Case{QStringLiteral("--Timeout"), QStringLiteral("(did you mean --timeout?)")},
          Case{QStringLiteral("--frobnicate"), QStringLiteral("Unknown option 'frobnicate'; see "
                                                              "--help")},
          Case{QStringLiteral("-x"), QStringLiteral("Unknown option 'x'; see --help")}}) {
        const ClientRun run = runClient({QStringLiteral("127.0.0.1"), c.given});
        EXPECT_EQ(run.exitCode, 1) << c.given.toStdString();
        EXPECT_TRUE(run.err.contains(c.said)) << run.err.toStdString();
    }
}

} // namespace
} // namespace zavrix
