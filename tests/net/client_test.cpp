// zavrix-client against a real server on loopback.
#include "flightdata/flightdatastate.h"
#include "flightdata/recordfields.h"
#include "formats/panelwire.h"
#include "net/connectionserver.h"
#include "nettestsupport.h"
#include "recordfixture.h"
#include "serverprocess.h"
#include "testarea.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <pty.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

namespace zavrix {
namespace {

// Runs the real zavrix-client program and checks its exit status, standard output and standard
// error. runClient() starts it, keeps this process's Qt event loop going until it ends, and hands
// back all three as a ClientRun. The TCP tests talk to a ConnectionServer living in this process,
// so nothing is answered unless that loop runs. The board tests start a separate server process
// that reads shared memory filled by the feed program, and reach it over UDP or over a pair of
// pseudo-terminals whose bytes are also carried by the loop.
struct ClientRun {
    // Stays -1 when the client doesn't start, doesn't end in time or crashes, so it matches none
    // of the statuses the tests expect.
    int exitCode = -1;
    QString out;
    QString err;
};

// Blocks until the client has ended, so it suits only command lines that end by themselves; tests
// that stop the client or the server midway use QProcess directly.
ClientRun runClient(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(ZAVRIX_CLIENT_PATH), arguments);
    ClientRun run;
    // The server answers from this process's event loop, so wait by running it.
    if (!process.waitForStarted() ||
        !test::waitUntil([&] { return process.state() == QProcess::NotRunning; })) {
        // out and err stay empty here, even if the client had printed something before it was
        // stopped.
        process.kill();
        return run;
    }
    // exitCode() has a meaning only after a normal exit; a crash becomes -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Fixture for the TCP mode: a server in this process that holds a known BMS2 record.
class ClientTest : public testing::Test {
protected:
    // freePort() can only say that a port was free a moment ago. Another process may take it
    // before the server listens, hence up to five attempts, each with a new port.
    void SetUp() override {
        m_state.record(MemoryModel::BMS2) = test::fixtureRecord();
        m_state.setMemoryModel(MemoryModel::BMS2);
        for (int attempt = 0; attempt < 5 && !m_server.isListening(); ++attempt)
            m_server.setTransmit(true, QString::number(test::freePort()));
        // A fatal failure in SetUp() skips the test body, so no test runs against a server that
        // isn't there.
        ASSERT_TRUE(m_server.isListening());
        m_target = QStringLiteral("127.0.0.1:%1").arg(m_server.listeningPort());
    }

    // State and reporter come before the server, which is constructed with both and is destroyed
    // ahead of them.
    FlightDataState m_state;
    test::RecordingReporter m_reporter;
    ConnectionServer m_server{m_state, m_reporter};
    QString m_target;
};

// Counts the lines to catch a missing or doubled field, then looks for samples of each kind:
// double, single, NaN with its bits, negative integer, array slot and text.
TEST_F(ClientTest, PrintsEveryValueByFieldName) {
    const ClientRun run = runClient({m_target, QStringLiteral("--model"), QStringLiteral("BMS2")});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // 79 plain values and 6 lists of 20 entries.
    EXPECT_EQ(lines.size(), 79 + 6 * 20);
    // Control bytes in texts are printed as escapes such as \r, so a text keeps to one line and
    // the line count holds. These are substrings: the PFLLines entry is only the start of its
    // line.
    for (const char* line :
         {"ShipNorth = 1234567.9", "NozzlePos2 = 0.0025", "FuelFlow = NaN(0x7fc00000)",
          "LightBits = -2147483648", "RWRObjectCode[0] = -20000", "Bearing[19] = 19.5",
          "PFLLines = \"\\r\\r\\rPFL\\x7f\\x01\\0", "VersionNum = 42", "SimActive = 0"})
        EXPECT_TRUE(run.out.contains(QString::fromLatin1(line))) << line;
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
}

// --active prints this one flag as a word, and the output is compared whole, so no record values
// may come with it.
TEST_F(ClientTest, AsksForTheActiveFlag) {
    m_state.setSimActive(true);
    const ClientRun run = runClient({m_target, QStringLiteral("--active")});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, QStringLiteral("SimActive = true\n"));
}

// The server sends a BMS2 frame while the client is told OF. That is only a warning: the status
// stays 0.
TEST_F(ClientTest, WarnsWhenTheModelDoesNotMatchTheFrame) {
    const ClientRun run = runClient({m_target, QStringLiteral("--model"), QStringLiteral("OF")});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.err.contains(QStringLiteral("is --model right?")));
}

// Nobody listens on the port. Status 1 is for a server that can't be reached, 2 for a bad command
// line, and standard output stays empty so a script can't take the message for data.
TEST(Client, SaysSoAndFailsWhenNoServerIsThere) {
    const ClientRun run = runClient({QStringLiteral("127.0.0.1:%1").arg(test::freePort())});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("no Zavrix Data Server"))) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty());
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
    // Anchored at both ends: the output is the name, three numbers and a line feed, with nothing
    // around them.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^zavrix-client \\d+\\.\\d+\\.\\d+\n$"))
                    .match(version.out)
                    .hasMatch())
        << version.out.toStdString();
}

// Every bad command line exits 2 with one line naming the fault, in the other tools' words.
TEST(Client, RefusesABadCommandLineWithStatus2) {
    // `said` is a part of the expected message, not the whole of it.
    struct Case {
        QStringList arguments;
        QString said;
    };
    const QString board = QStringLiteral("--panel");
    const QString udp = QStringLiteral("udp:127.0.0.1:4810");
    const QString subscribe = QStringLiteral("--subscribe");
    // Several cases sit one step past a limit: Bearing[41] when the last slot is 40, a rate of 256
    // when 255 is the highest, 33 values when 32 are allowed. "RPM,,KIAS" has an empty entry in
    // the middle, quoted as "". Others mix the two modes, such as --active with --panel or --bytes
    // without it.
    for (const Case& c : {
             Case{{},
                  QStringLiteral("give exactly one server, HOST[:PORT], or --panel (see "
                                 "--help)")},
             Case{{QStringLiteral("host:0")}, QStringLiteral("is not HOST, HOST:PORT")},
             Case{{QStringLiteral("host"), QStringLiteral("--model"), QStringLiteral("XY")},
                  QStringLiteral("unknown memory model \"XY\"")},
             Case{{QStringLiteral("host"), QStringLiteral("--watch"), QStringLiteral("soon")},
                  QStringLiteral("--watch needs a number")},
             Case{{QStringLiteral("host"), QStringLiteral("--model")},
                  QStringLiteral("--model needs a value (see --help)")},
             Case{{QStringLiteral("127.0.0.1"), QStringLiteral("--modle")},
                  QStringLiteral("unknown option \"--modle\"; did you mean --model? (see --help)")},
             Case{{QStringLiteral("127.0.0.1"), QStringLiteral("--Timeout")},
                  QStringLiteral("did you mean --timeout?")},
             Case{{QStringLiteral("127.0.0.1"), QStringLiteral("--frobnicate")},
                  QStringLiteral("zavrix-client: unknown option \"--frobnicate\" (see --help)\n")},
             Case{{QStringLiteral("127.0.0.1"), QStringLiteral("-x")},
                  QStringLiteral("unknown option \"-x\" (see --help)")},
             Case{{board, QStringLiteral("udp:127.0.0.1"), subscribe, QStringLiteral("RPM")},
                  QStringLiteral("--panel takes udp:HOST:PORT")},
             Case{{board, QStringLiteral("tcp:host:1"), subscribe, QStringLiteral("RPM")},
                  QStringLiteral("--panel takes udp:HOST:PORT")},
             Case{{board, QStringLiteral("serial:/dev/ttyUSB0@12"), subscribe,
                   QStringLiteral("RPM")},
                  QStringLiteral("a baud rate from 300 to 4000000")},
             Case{{board, udp}, QStringLiteral("--panel needs --subscribe")},
             Case{{board, udp, subscribe, QStringLiteral("LightBitz")},
                  QStringLiteral("no field is called LightBitz; did you mean LightBits?")},
             Case{{board, udp, subscribe, QStringLiteral("Bearing[41]")},
                  QStringLiteral("Bearing has the slots 0 to 40 (0 to 20 under BMS2), not 41")},
             Case{{board, udp, subscribe, QStringLiteral("DEDLines[5]")},
                  QStringLiteral("DEDLines has the lines 0 to 4, not 5")},
             Case{{board, udp, subscribe, QStringLiteral("RPM[1]")},
                  QStringLiteral("RPM is a single value")},
             Case{{board, udp, subscribe, QStringLiteral("RPM:-1")},
                  QStringLiteral("the deadband of RPM must be a number of 0 or more")},
             Case{{board, udp, subscribe, QStringLiteral("LightBits:0.5")},
                  QStringLiteral("a deadband counts for singles only")},
             Case{{board, udp, subscribe, QStringLiteral("RPM:0:256")},
                  QStringLiteral("the rate of RPM must be 0 to 255")},
             Case{{board, udp, subscribe, QStringLiteral("RPM,,KIAS")},
                  QStringLiteral("\"\" is not FIELD[:DEADBAND[:RATE]]")},
             Case{{board, udp, subscribe,
                   QStringList(33, QStringLiteral("RPM")).join(QLatin1Char(','))},
                  QStringLiteral("at most 32 values, not 33")},
             Case{{board, udp, subscribe, QStringLiteral("RPM"), QStringLiteral("--count"),
                   QStringLiteral("0")},
                  QStringLiteral("--count needs a number of values above 0")},
             Case{{board, udp, subscribe, QStringLiteral("RPM"), QStringLiteral("host")},
                  QStringLiteral("--panel names the server already")},
             Case{{board, udp, subscribe, QStringLiteral("RPM"), QStringLiteral("--active")},
                  QStringLiteral("--active is for the TCP mode")},
             Case{{QStringLiteral("host"), QStringLiteral("--bytes")},
                  QStringLiteral("--bytes is for the board mode")},
         }) {
        const ClientRun run = runClient(c.arguments);
        // Each check names its command line or its output, since all cases share one test and a
        // bare 2 wouldn't tell which one failed.
        EXPECT_EQ(run.exitCode, 2) << c.arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(run.err.contains(c.said))
            << c.arguments.join(QLatin1Char(' ')).toStdString() << ": " << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
    }
}

// A null-modem cable made of two pseudo-terminals: what is written to one end's line comes out
// of the other's. The server opens one line, the client the other.
class PtyCable {
public:
    // Returns at the first failure and leaves that path empty, which ok() reports; a constructor
    // has no other result to give. The notifiers are made only once both ends are open, because
    // each one carries to the other end.
    PtyCable() {
        for (End& end : m_ends) {
            char name[256] = {};
            if (::openpty(&end.master, &end.slave, name, nullptr, nullptr) != 0)
                return;
            // Raw mode turns off echo and the translation of line ends. Without it the terminal
            // would send bytes back to their sender and alter binary messages. The master doesn't
            // block, so the read loop in carry() ends when nothing is left.
            termios raw{};
            ::tcgetattr(end.slave, &raw);
            ::cfmakeraw(&raw);
            ::tcsetattr(end.slave, TCSANOW, &raw);
            ::fcntl(end.master, F_SETFL, O_NONBLOCK);
            end.path = QString::fromLocal8Bit(name);
        }
        // `1 - i` is the opposite end: 0 carries to 1 and 1 to 0. The lambda keeps `this`, and the
        // object can't be copied or moved, so the pointer holds.
        for (int i = 0; i < 2; ++i) {
            m_ends[i].notifier =
                std::make_unique<QSocketNotifier>(m_ends[i].master, QSocketNotifier::Read);
            QObject::connect(m_ends[i].notifier.get(), &QSocketNotifier::activated,
                             [this, i] { carry(m_ends[i], m_ends[1 - i]); });
        }
    }
    // Each notifier goes before its descriptor is closed, as Qt must not watch a descriptor that
    // is closed or already in use for something else. For an end that never opened, close(-1)
    // merely fails.
    ~PtyCable() {
        for (End& end : m_ends) {
            end.notifier.reset();
            ::close(end.master);
            ::close(end.slave);
        }
    }
    bool ok() const { return !m_ends[0].path.isEmpty() && !m_ends[1].path.isEmpty(); }
    // `end` must be 0 or 1. The tests give 0 to the server and 1 to the client.
    const QString& line(int end) const { return m_ends[end].path; }

private:
    struct End {
        int master = -1;
        // Kept open though nothing here reads it: on Linux, a master whose last slave has closed
        // reports an error, which would break the cable whenever a program closes its line.
        int slave = -1;
        QString path;
        // Fires only while the event loop runs, so a serial test has to wait through a function
        // that runs it.
        std::unique_ptr<QSocketNotifier> notifier;
    };
    // Reads until nothing is waiting and passes each piece on at once.
    static void carry(End& from, End& to) {
        char bytes[4096];
        ssize_t count = 0;
        while ((count = ::read(from.master, bytes, sizeof bytes)) > 0) {
            // A full line drops bytes, as a real one would; the protocol recovers.
            [[maybe_unused]] const ssize_t written =
                ::write(to.master, bytes, static_cast<std::size_t>(count));
        }
    }
    End m_ends[2];
};

// The board mode against the real server, which reads the area the real feed wrote.
class BoardModeTest : public testing::Test {
protected:
    // The order matters: the feed writes the shared memory and exits, then the server starts and
    // finds the area in place, and last the port is read from its output.
    void SetUp() override {
        ASSERT_TRUE(m_files.isValid());
        QFile values(m_files.filePath(QStringLiteral("values.txt")));
        ASSERT_TRUE(values.open(QIODevice::WriteOnly));
        // 0x80000001 has the sign bit set. In a signed 32-bit field it reads 2147483649 -
        // 4294967296 = -2147483647, the number the tests expect for LightBits.
        values.write("LightBits=0x80000001\nRPM=0.1\nBearing[3]=1.5\nDEDLines=\"UHF 242\\n\"\n");
        values.close();
        QProcess feed;
        feed.start(QStringLiteral(ZAVRIX_FEED_PATH),
                   {QStringLiteral("--once"), QStringLiteral("--shm-name"),
                    QString::fromStdString(m_area), QStringLiteral("--values"), values.fileName()});
        // The feed runs once and ends; the shared memory outlives it until TearDown() removes the
        // name.
        ASSERT_TRUE(feed.waitForFinished(60000));
        ASSERT_EQ(feed.exitCode(), 0) << feed.readAllStandardError().toStdString();

        ASSERT_TRUE(m_cable.ok());
        // Port 0 lets the system choose, so tests running side by side don't collide. The same
        // server also takes a board on end 0 of the cable.
        m_server = std::make_unique<test::ServerProcess>(
            m_area,
            QStringList{QStringLiteral("--panel-listen"), QStringLiteral("udp:127.0.0.1:0"),
                        QStringLiteral("--panel"), QStringLiteral("serial:") + m_cable.line(0)});
        // The port the system chose, from the line that says it.
        const QRegularExpression listening(QStringLiteral("^panels: listening on udp port (\\d+)$"),
                                           QRegularExpression::MultilineOption);
        // Shows only that the beginning of the line has arrived, which is why the port isn't read
        // yet.
        ASSERT_TRUE(m_server->waitForOutput(QStringLiteral("panels: listening on udp port ")));
        ASSERT_TRUE(
            m_server->waitForLine(QStringLiteral("status: Zavrix (simulator active)"), 30000))
            << m_server->output().toStdString();
        // Multiline matching lets ^ and $ stand for the ends of one line within the whole output.
        const QRegularExpressionMatch port = listening.match(m_server->output());
        ASSERT_TRUE(port.hasMatch()) << m_server->output().toStdString();
        m_link = QStringLiteral("udp:127.0.0.1:%1").arg(port.captured(1));
    }
    // Runs even if SetUp() failed halfway, so the area's name doesn't stay behind. The server may
    // still be running: unlinking takes away the name, not memory that is already mapped.
    void TearDown() override { ::shm_unlink(m_area.c_str()); }

    QTemporaryDir m_files;
    PtyCable m_cable;
    // A name of its own for each test keeps it apart from a simulator, or another test, on the
    // same machine.
    const std::string m_area = test::uniqueAreaName();
    // A pointer, because the server can start only after the feed has run, and a test can stop it
    // early by resetting it.
    std::unique_ptr<test::ServerProcess> m_server;
    QString m_link;
};

// Covers each form of subscription: plain, with deadband and rate, array slot, text line, and a
// field the OF record lacks. --count 5 ends the client once five values are printed.
TEST_F(BoardModeTest, PrintsEachSubscribedValueByNameAsTheFeedWroteIt) {
    const ClientRun run =
        runClient({QStringLiteral("--panel"), m_link, QStringLiteral("--subscribe"),
                   QStringLiteral("LightBits, RPM:0.1:30,Bearing[3],DEDLines[0],RPM2"),
                   QStringLiteral("--count"), QStringLiteral("5")});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The test doesn't depend on the order in which the values arrive.
    lines.sort();
    // The text line comes at its full length, so the zero bytes after "UHF 242\n" are printed as
    // well. RPM is a single and prints as the short 0.1 the feed was given. The absent RPM2 counts
    // as one of the five.
    EXPECT_EQ(lines,
              (QStringList{QStringLiteral("Bearing[3] 1.5"),
                           QStringLiteral("DEDLines[0] \"UHF 242\\n\\0\\0\\0\\0\\0\\0\\0\\0"
                                          "\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\""),
                           QStringLiteral("LightBits -2147483647"), QStringLiteral("RPM 0.1"),
                           // OF records have no second engine.
                           QStringLiteral("RPM2 absent")}))
        << run.out.toStdString();
    // Model and simulator state go to standard error, so standard output holds nothing but values.
    EXPECT_TRUE(run.err.contains(QStringLiteral("model OF, simulator running")))
        << run.err.toStdString();
}

// Writes bytes as the client's --bytes output does: two capital digits each, with single spaces
// between.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (const std::uint8_t byte : bytes) {
        // Room for a space, two digits and the closing zero; only the first byte goes without the
        // space.
        char text[4];
        std::snprintf(text, sizeof text, out.empty() ? "%02X" : " %02X", byte);
        out += text;
    }
    return out;
}

// Rebuilds the client's messages with the panelwire encoders and compares them with what it says
// it sent. Bytes that the server chooses are read from the output or left unchecked.
TEST_F(BoardModeTest, BytesShowTheHelloAndTheAnswerOnTheWire) {
    using namespace panelwire;
    const ClientRun run =
        runClient({QStringLiteral("--panel"), m_link, QStringLiteral("--subscribe"),
                   QStringLiteral("LightBits"), QStringLiteral("--name"), QStringLiteral("Desk"),
                   QStringLiteral("--bytes"), QStringLiteral("--count"), QStringLiteral("1")});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // Messages name a field by its index in kRecordFields, held in one byte.
    const auto lightBits = static_cast<std::uint8_t>(findField("LightBits") - kRecordFields.data());
    const std::vector<std::uint8_t> hello =
        encodeMessage(MessageType::Hello, encodeHello({kProtocolVersion, {'D', 'e', 's', 'k'}}));
    const std::vector<std::uint8_t> subscription = encodeMessage(
        MessageType::Subscribe,
        encodeSubscription(std::vector<SubscribedValue>{{lightBits, kWholeField, 0, 0}}));
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Guards the indexing of the first three lines; the fourth has a check of its own further
    // down.
    ASSERT_GE(lines.size(), 3) << run.err.toStdString();
    // Over UDP the hello alone; its answer, the model with a token; the token echoed first,
    // then hello and subscription.
    EXPECT_EQ(lines[0].toStdString(), "sent     " + hex(hello));
    ASSERT_TRUE(lines[1].startsWith(QStringLiteral("received A5 81 0A 00 01 ")))
        << lines[1].toStdString();
    std::vector<std::uint8_t> token;
    // Split at spaces, entry 0 is the word "received" and entries 1 to 5 are the bytes checked
    // above, so the token is the eight entries from 6 on.
    for (const QString& byte : lines[1].split(QLatin1Char(' '), Qt::SkipEmptyParts).mid(6, 8))
        token.push_back(static_cast<std::uint8_t>(byte.toUInt(nullptr, 16)));
    std::vector<std::uint8_t> echo = encodeMessage(MessageType::Token, token);
    // All three messages must appear in a single "sent" line, in this order.
    echo.insert(echo.end(), hello.begin(), hello.end());
    echo.insert(echo.end(), subscription.begin(), subscription.end());
    EXPECT_EQ(lines[2].toStdString(), "sent     " + hex(echo));
    // The server's answer: the session's nonce for signed inputs, the model message (OF,
    // simulator running) and the value; then the value by name.
    ASSERT_GE(lines.size(), 4) << run.out.toStdString();
    // Only the first bytes are compared, as the nonce after them can't be known beforehand.
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("received A5 85 08 ")))
        << lines[3].toStdString();
    // Looked for anywhere in the line, since it follows the nonce.
    EXPECT_TRUE(lines[3].contains(QString::fromStdString(
        hex(encodeMessage(MessageType::Model, encodeModel(MemoryModel::OF, true))))))
        << run.out.toStdString();
    EXPECT_EQ(lines.last(), QStringLiteral("LightBits -2147483647"));
}

TEST_F(BoardModeTest, SpeaksTheSameSessionOverASerialLine) {
    // The client starts only after the server has reported its end of the cable open. The board
    // side uses end 1.
    ASSERT_TRUE(m_server->waitForLine(
        QStringLiteral("panel: %1: open at 115200 baud, waiting for the board's hello")
            .arg(m_cable.line(0)),
        30000))
        << m_server->output().toStdString() << m_server->errors().toStdString();
    // The same values as over UDP, with every byte in both directions passing through
    // PtyCable::carry() while runClient() waits.
    const ClientRun run =
        runClient({QStringLiteral("--panel"), QStringLiteral("serial:") + m_cable.line(1),
                   QStringLiteral("--subscribe"), QStringLiteral("LightBits,RPM"),
                   QStringLiteral("--count"), QStringLiteral("2")});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines.sort();
    EXPECT_EQ(lines,
              (QStringList{QStringLiteral("LightBits -2147483647"), QStringLiteral("RPM 0.1")}))
        << run.err.toStdString();
}

// Without --count the client runs until it is stopped, so this test starts it directly and sends
// the signal itself.
TEST_F(BoardModeTest, EndsWithStatus0OnSigintAndSigterm) {
    for (const int signal : {SIGINT, SIGTERM}) {
        QProcess client;
        client.start(QStringLiteral(ZAVRIX_CLIENT_PATH),
                     {QStringLiteral("--panel"), m_link, QStringLiteral("--subscribe"),
                      QStringLiteral("LightBits")});
        ASSERT_TRUE(client.waitForStarted());
        // Once a value is printed, the signal handler is in place.
        QByteArray out;
        ASSERT_TRUE(test::waitUntil([&] {
            // Each read returns only what is new, so the pieces are joined; a line may arrive in
            // two parts. The wait also ends if the client does, and the check of its state then
            // fails at once with the client's own message.
            out += client.readAllStandardOutput();
            return out.contains("LightBits -2147483647\n") ||
                   client.state() == QProcess::NotRunning;
        }));
        ASSERT_EQ(client.state(), QProcess::Running) << client.readAllStandardError().toStdString();
        ::kill(static_cast<pid_t>(client.processId()), signal);
        ASSERT_TRUE(client.waitForFinished(30000));
        // A process that a signal kills counts as a crash exit, so NormalExit shows that the
        // client caught the signal and left by itself.
        EXPECT_EQ(client.exitStatus(), QProcess::NormalExit) << signal;
        EXPECT_EQ(client.exitCode(), 0) << signal;
    }
}

// Waits for a value first, so the silence begins in a running session and not before the first
// answer.
TEST_F(BoardModeTest, SaysSoAndExits1WhenTheServerGoesSilent) {
    QProcess client;
    client.start(QStringLiteral(ZAVRIX_CLIENT_PATH),
                 {QStringLiteral("--panel"), m_link, QStringLiteral("--subscribe"),
                  QStringLiteral("LightBits"), QStringLiteral("--timeout"),
                  QStringLiteral("1000")});
    ASSERT_TRUE(client.waitForStarted());
    QByteArray out;
    ASSERT_TRUE(test::waitUntil([&] {
        out += client.readAllStandardOutput();
        return out.contains("LightBits -2147483647\n") || client.state() == QProcess::NotRunning;
    }));
    m_server.reset(); // killed: no more heartbeats
    ASSERT_TRUE(client.waitForFinished(60000));
    EXPECT_EQ(client.exitCode(), 1);
    const QString errors = QString::fromUtf8(client.readAllStandardError());
    // mid(4) drops "udp:" and leaves host and port. The message says "for 1000 ms", while a server
    // that never answered gives "within".
    EXPECT_TRUE(errors.contains(QStringLiteral("no answer from %1 for 1000 ms").arg(m_link.mid(4))))
        << errors.toStdString();
}

// There is no session at all here: the client gives up after its 300 ms and prints nothing to
// standard output.
TEST(Client, SaysSoAndExits1WhenNoPanelServerAnswers) {
    const QString port = QString::number(test::freePort());
    const ClientRun run =
        runClient({QStringLiteral("--panel"), QStringLiteral("udp:127.0.0.1:%1").arg(port),
                   QStringLiteral("--subscribe"), QStringLiteral("LightBits"),
                   QStringLiteral("--timeout"), QStringLiteral("300")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(
        run.err.contains(QStringLiteral("no answer from 127.0.0.1:%1 within 300 ms").arg(port)))
        << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty());
}

} // namespace
} // namespace zavrix
