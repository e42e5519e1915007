// The real server feeding boards: one on a pty as on a USB serial line, one on UDP loopback.

#include "creepcheck.h"
#include "flightdata/recordfields.h"
#include "formats/panelwire.h"
#include "freeport.h"
#include "ptyboard.h"
#include "serverprocess.h"
#include "testarea.h"
#include "udpboard.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <QWebSocket>

#include <algorithm>
#include <bit>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace zavrix {
namespace {

using namespace panelwire;
using test::PtyBoard;
using Bytes = std::vector<std::uint8_t>;

// A field's wire id is its index in kRecordFields, found by subtracting the table's start from the
// pointer that findField gives. That result is used unchecked, so pass only names that are in the
// table.
std::uint8_t idOf(std::string_view name) {
    return static_cast<std::uint8_t>(findField(name) - kRecordFields.data());
}

// The record is encoded into a buffer of its own and handed to the area in one write. The buffer
// is kOpenFalconSize bytes, the size the tests give their areas, so each write covers the whole
// record.
void writeRecord(test::TestArea& area, const FlightRecord& record) {
    std::vector<std::byte> bytes(kOpenFalconSize);
    encodeRecord(RecordLayout::OpenFalcon, record, bytes);
    area.write(bytes);
}

// Lowest byte first, whatever the byte order of the host: 0x437A0000 becomes 00 00 7A 43.
Bytes le32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Each entry is a field id, a part of it (kWholeField or a line number counted from 0), a rate in
// Hz and a deadband. The order matters: the serial test waits for id 200 as the last of the absent
// values.
const std::vector<SubscribedValue> kSubscription{
    {idOf("LightBits"), kWholeField, 0, 0},
    {idOf("KIAS"), kWholeField, 20, 0},
    {idOf("RPM2"), kWholeField, 0, 0}, // BMS2 only: absent under OF
    {200, kWholeField, 0, 0},          // no such field
    {idOf("DEDLines"), 1, 0, 0},       // the second line of the DED
};

// The known state that the expected bytes in the tests come from. Change a value here and the
// checks for 5, 250.0f and the DED line must change with it.
FlightRecord startRecord() {
    FlightRecord record;
    record.LightBits = 0x5;
    record.KIAS = 250.0f;
    const char line[] = "  COM1 ATIS  123.45    ";
    // A DED line takes 26 bytes, so offset 26 is the start of the second one. The text is 23
    // characters and is copied without its terminating zero; the last 3 bytes of the line keep
    // what the record started with.
    std::memcpy(record.DEDLines.data() + 26, line, sizeof line - 1);
    return record;
}

// Entries are compared whole, bytes included, so a right field with a wrong value does not match.
bool hasEntry(const std::vector<ValueEntry>& entries, const ValueEntry& wanted) {
    return std::find(entries.begin(), entries.end(), wanted) != entries.end();
}

} // namespace

// Qt Test runs each private slot as a test of its own, except the one ending in _data, which
// supplies the rows for the slot of the same name. Each test starts its own server on a fresh area
// name, so none depends on another having run.
class PanelServerTest : public QObject {
    Q_OBJECT
private slots:
    void serialBoardGetsItsValuesAndRecoversFromGarbageAndReset();
    void aServedBoardLeavesStandardErrorQuiet();
    void udpBoardIsServedAndListedInTheStatus();
    void aRateFasterThanTheTickKeepsTheDeadbandAndSettlesAfterAStillTick();
    void boardGreetingBeforeTheAreaGetsLaterChanges();
    void unpluggedBoardIsRetriedEverySecondAndGetsEverythingAgain();
    void panelsFromTheSettingsFileAndTheCommandLineAddUp();
    void badPanelOptionsAreRefused_data();
    void badPanelOptionsAreRefused();
};

// The board is created before the server, because its path goes on the server's command line and
// has to be there to open. The server speaks first on its output only: no values are expected
// until the board has sent hello and its subscription.
void PanelServerTest::serialBoardGetsItsValuesAndRecoversFromGarbageAndReset() {
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    writeRecord(area, startRecord());
    PtyBoard board;
    test::ServerProcess server(name, {QStringLiteral("--interval"), QStringLiteral("10"),
                                      QStringLiteral("--panel"),
                                      QStringLiteral("serial:") + board.path()});
    QVERIFY(server.waitForLine(QStringLiteral("panel: %1: open at 115200 baud, waiting for the "
                                              "board's hello")
                                   .arg(board.path())));
    QVERIFY(server.waitForLine(QStringLiteral("status: Zavrix (simulator active)")));

    // One full greeting with every check on the answer, run again after the restart to show that
    // the board gets the same as the first time. A failed QVERIFY in here returns from the lambda
    // alone; Qt Test still records the failure.
    const auto greetAndCheck = [&] {
        // Without this the second run could pass on entries left over from the first.
        board.seen().clear();
        QVERIFY(board.send(MessageType::Hello,
                           encodeHello({kProtocolVersion, Bytes{'T', 'e', 's', 't'}})));
        QVERIFY(board.send(MessageType::Subscribe, encodeSubscription(kSubscription)));
        const auto model = board.waitFor(MessageType::Model);
        QVERIFY(model);
        // Compared whole, so on a serial line the model answer is these two bytes and no more.
        // Over UDP the same message type can carry a token, which the deadband test reads.
        QCOMPARE(model->payload, (Bytes{0, 1}));
        // Every value at once; the absent ones come last, in subscription order.
        QVERIFY(board.waitForValue(200));
        // Id 200 is the last absent entry in the subscription, so once it has arrived the other
        // four are already in this list and can be looked up in any order.
        auto& seen = board.seen();
        QVERIFY(hasEntry(seen, {idOf("LightBits"), kWholeField, le32(5)}));
        // 0x437A0000 is the bit pattern of 250.0f: floats travel as their raw 32 bits.
        QVERIFY(hasEntry(seen, {idOf("KIAS"), kWholeField, le32(0x437A0000)}));
        // An absent value is an entry with no bytes, which keeps it apart from a value of zero,
        // sent as four zero bytes.
        QVERIFY(hasEntry(seen, {idOf("RPM2"), kWholeField, {}}));
        QVERIFY(hasEntry(seen, {200, kWholeField, {}}));
        const FlightRecord start = startRecord();
        const Bytes line(start.DEDLines.begin() + 26, start.DEDLines.begin() + 52);
        QVERIFY(hasEntry(seen, {idOf("DEDLines"), 1, line}));
    };
    greetAndCheck();
    QVERIFY(server.waitForLine(
        QStringLiteral("panel: %1: board \"Test\" connected").arg(board.path())));
    QVERIFY(server.waitForLine(QStringLiteral("panels: 1 connected")));

    // A change goes out by itself, exactly.
    FlightRecord record = startRecord();
    // The list already holds an entry of 5 for this field, so the check below needs a later one:
    // 0x0F0 can only come from this write.
    record.LightBits = 0x0F0;
    writeRecord(area, record);
    auto lamp = board.waitForValue(idOf("LightBits"));
    QVERIFY(lamp);
    QCOMPARE(lamp->bytes, le32(0x0F0));

    // Garbage, a torn message and a board that restarted: it says hello again and gets all.
    writeRecord(area, startRecord());
    // The stray bytes are followed by half a subscription, and the next bytes on the line are the
    // new hello. The server has to give up the unfinished message and still find the hello behind
    // it, or the second greeting gets no model answer.
    QVERIFY(board.send(Bytes{0x00, 0x13, 0xA5, 0xA5, 0x42}));
    Bytes torn = encodeMessage(MessageType::Subscribe, encodeSubscription(kSubscription));
    torn.resize(torn.size() / 2);
    QVERIFY(board.send(torn));
    greetAndCheck();
}

// Here the order is turned round: the board has greeted and subscribed before any shared area
// exists, and the server has to notice the area when it appears.
void PanelServerTest::boardGreetingBeforeTheAreaGetsLaterChanges() {
    const std::string name = test::uniqueAreaName();
    PtyBoard board;
    test::ServerProcess server(name, {QStringLiteral("--interval"), QStringLiteral("10"),
                                      QStringLiteral("--panel"),
                                      QStringLiteral("serial:") + board.path()});
    QVERIFY(server.waitForLine(QStringLiteral("panel: %1: open at 115200 baud, waiting for the "
                                              "board's hello")
                                   .arg(board.path())));
    QVERIFY(board.send(MessageType::Hello, encodeHello({kProtocolVersion, Bytes{'T'}})));
    QVERIFY(board.send(MessageType::Subscribe, encodeSubscription(std::vector<SubscribedValue>{
                                                   {idOf("LightBits"), kWholeField, 0, 0}})));
    auto lamp = board.waitForValue(idOf("LightBits"));
    QVERIFY(lamp);
    // With no area yet the field is still sent, as a zero of four bytes and not as an absent
    // value.
    QCOMPARE(lamp->bytes, le32(0));
    test::TestArea area(name, kOpenFalconSize);
    FlightRecord record;
    // Each value is awaited before the next is written, so every change has to go out by itself
    // and none can hide behind a later one. 0xF0000A30 has the top bit set: it is negative as the
    // field's int32, yet its bits must arrive unchanged.
    for (const std::uint32_t bits : {0x5u, 0xF0000A30u, 0x801u}) {
        record.LightBits = static_cast<std::int32_t>(bits);
        writeRecord(area, record);
        lamp = board.waitForValue(idOf("LightBits"));
        QVERIFY2(lamp, qPrintable(server.output()));
        QCOMPARE(lamp->bytes, le32(bits));
    }
}

// Regression: every send to a board logged a debug line, hundreds a minute in the journal;
// the server's categories say nothing below a warning unless asked.
void PanelServerTest::aServedBoardLeavesStandardErrorQuiet() {
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    writeRecord(area, startRecord());
    PtyBoard board;
    QTemporaryDir runtime;
    test::ServerProcess server(runtime, name,
                               {QStringLiteral("--interval"), QStringLiteral("20"),
                                QStringLiteral("--panel"),
                                QStringLiteral("serial:") + board.path()},
                               {}, [](QProcessEnvironment& environment) {
                                   // An inherited logging rule could switch the debug categories
                                   // on and fail the test for a reason that lies outside the
                                   // server.
                                   environment.remove(QStringLiteral("QT_LOGGING_RULES"));
                               });
    QVERIFY(server.waitForLine(QStringLiteral("status: Zavrix (simulator active)")));
    QVERIFY(
        board.send(MessageType::Hello, encodeHello({kProtocolVersion, Bytes{'T', 'e', 's', 't'}})));
    QVERIFY(board.send(MessageType::Subscribe, encodeSubscription(kSubscription)));
    QVERIFY(board.waitForValue(idOf("KIAS")));
    // A change after the first values: more sends, each once logged.
    FlightRecord changed = startRecord();
    changed.KIAS = 300.0f;
    writeRecord(area, changed);
    QVERIFY(board.waitForValue(idOf("KIAS")));
    // The server is ended and waited for before its errors are read, so that everything it wrote
    // up to its exit is included.
    server.process().terminate();
    QVERIFY(server.process().waitForFinished(10000));
    const QString errors = server.errors();
    // The search is for the prefix of the category names, so a line from any such category counts,
    // a warning as well as a debug message.
    QVERIFY2(!errors.contains(QStringLiteral("zavrix.")), qPrintable(errors));
}

void PanelServerTest::udpBoardIsServedAndListedInTheStatus() {
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    writeRecord(area, startRecord());
    // Both ports are picked before the start because the server takes them as arguments, and the
    // test needs them again to reach it.
    const quint16 panelPort = test::freePort();
    const quint16 webPort = test::freePort();
    test::ServerProcess server(
        name, {QStringLiteral("--panel-listen"), QStringLiteral("udp:127.0.0.1:%1").arg(panelPort),
               QStringLiteral("--web"), QStringLiteral("127.0.0.1:%1").arg(webPort)});
    QVERIFY(server.waitForLine(QStringLiteral("panels: listening on udp port %1").arg(panelPort)));
    QVERIFY(server.waitForLine(QStringLiteral("status: Zavrix (simulator active)")));

    test::UdpBoard board(panelPort);
    QVERIFY(board.greet({kProtocolVersion, Bytes{'W'}},
                        std::vector<SubscribedValue>{{idOf("LightBits"), kWholeField, 0, 0}}));
    const std::optional<ValueEntry> lamp = board.waitForValue(idOf("LightBits"));
    QVERIFY(lamp);
    QCOMPARE(lamp->bytes, le32(5));
    QVERIFY(server.waitForLine(QStringLiteral("panels: 1 connected")));

    QTcpSocket web;
    web.connectToHost(QHostAddress::LocalHost, webPort);
    QVERIFY(web.waitForConnected(5000));
    // Connection: close has the server hang up after the reply, which ends the read loop below at
    // once; otherwise it would sit out its 3 seconds of silence. The loop gathers a reply that
    // comes in several pieces.
    web.write("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    while (web.waitForReadyRead(3000))
        reply += web.readAll();
    // The match stops right after updatesPerSecond because that number varies from run to run. The
    // link names the board's own port, not the one the server listens on.
    QVERIFY2(reply.contains(QStringLiteral("\"panels\":[{\"board\":\"W\",\"connected\":true,"
                                           "\"link\":\"udp:127.0.0.1:%1\",\"updatesPerSecond\":")
                                .arg(board.port())
                                .toLatin1()),
             reply.constData());
    // The count equals the one subscribed value, and the closing bracket shows that no other panel
    // follows in the list.
    QVERIFY(reply.contains("\"values\":1}]"));
}

// At the default 250 ms refresh interval a rate of 10 Hz looks at KIAS between the ticks, and
// such a look cannot see it stop: the next tick may move it on. A value that swings within its
// deadband at every tick is not sent, and the exact value follows once a tick has read it still.
// A stream client without limits tells the tick that read each step (Mach numbers them).
// Regression: the settle rule counted the time alone: 399.983, 400, 399.983 ... at every tick.
void PanelServerTest::aRateFasterThanTheTickKeepsTheDeadbandAndSettlesAfterAStillTick() {
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    FlightRecord record;
    record.KIAS = 400.0f;
    writeRecord(area, record);
    const quint16 panelPort = test::freePort();
    const quint16 webPort = test::freePort();
    test::ServerProcess server(
        name, {QStringLiteral("--panel-listen"), QStringLiteral("udp:127.0.0.1:%1").arg(panelPort),
               QStringLiteral("--web"), QStringLiteral("127.0.0.1:%1").arg(webPort)});
    QVERIFY(server.waitForLine(QStringLiteral("panels: listening on udp port %1").arg(panelPort)));
    QVERIFY(server.waitForLine(QStringLiteral("status: Zavrix (simulator active)")));

    // The witness runs beside the board and shows which tick read which record. Its messages are
    // only collected here; they arrive while qWaitFor runs the event loop.
    QWebSocket witness;
    std::vector<QJsonObject> witnessed;
    connect(&witness, &QWebSocket::textMessageReceived, this, [&](const QString& message) {
        witnessed.push_back(QJsonDocument::fromJson(message.toUtf8()).object());
    });
    witness.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/stream?fields=Mach").arg(webPort)));

    QUdpSocket board;
    QVERIFY(board.bind(QHostAddress::LocalHost, 0));
    const Hello hello{kProtocolVersion, Bytes{'G'}};
    // 10 Hz means a look every 100 ms against a tick every 250 ms, so some looks find the same
    // reading as the one before although no tick has confirmed it. The test is about those looks.
    const std::vector<SubscribedValue> subscription{
        {idOf("KIAS"), kWholeField, 10, 1.0f}}; // 10 Hz, deadband 1
    std::vector<float> got;
    MessageReader reader;
    // The board's side of the handshake, done by hand: a model message with a token is answered
    // with the echo, and only that echo carries the subscription. The received KIAS values are
    // kept in order of arrival.
    connect(&board, &QUdpSocket::readyRead, this, [&] {
        while (board.hasPendingDatagrams()) {
            const QByteArray bytes = board.receiveDatagram().data();
            reader.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                  static_cast<std::size_t>(bytes.size())));
            // One datagram may hold several messages, so the reader is drained before the next
            // datagram is fed to it.
            while (const auto message = reader.next()) {
                if (message->type == MessageType::Model) {
                    // The answer to the hello: its token, hello again and the subscription.
                    if (const std::optional<Token> token = modelToken(message->payload)) {
                        const Bytes echo = test::tokenEcho(*token, hello, subscription);
                        board.writeDatagram(reinterpret_cast<const char*>(echo.data()),
                                            static_cast<qint64>(echo.size()),
                                            QHostAddress::LocalHost, panelPort);
                    }
                }
                if (message->type != MessageType::Values)
                    continue;
                const Parsed<std::vector<ValueEntry>> entries = decodeValues(message->payload);
                QVERIFY(entries);
                for (const ValueEntry& entry : entries.value()) {
                    float value = 0;
                    // The size check passes over an entry without bytes, which would mean an
                    // absent value. The bytes are copied because the buffer need not be aligned
                    // for a float.
                    if (entry.field == idOf("KIAS") && entry.bytes.size() == 4) {
                        std::memcpy(&value, entry.bytes.data(), 4);
                        got.push_back(value);
                    }
                }
            }
        }
    });
    // The first datagram is the hello alone; the subscription waits for the token in the server's
    // answer.
    const Bytes datagram = encodeMessage(MessageType::Hello, encodeHello(hello));
    board.writeDatagram(reinterpret_cast<const char*>(datagram.data()),
                        static_cast<qint64>(datagram.size()), QHostAddress::LocalHost, panelPort);
    // Stepping starts only when both sides are live. The board must have its first value while
    // KIAS is still 400, and the witness must be connected or it could miss the first step.
    QVERIFY(QTest::qWaitFor([&] { return !got.empty() && !witnessed.empty(); }, 10000));
    QCOMPARE(got.front(), 400.0f);

    // Compared bit by bit, because the value sent after settling has to be the exact one, not
    // merely a close one.
    const auto sameBits = [](float a, float b) {
        return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
    };
    // kias and readAt run in parallel: the value at an index was read at the tick of the same
    // index. Index 0 is the starting value, filed under tick 0.
    std::vector<float> kias{record.KIAS};
    std::vector<qint64> readAt{0};
    int movedOnAtOnce = 0; // steps the very next tick moved on from: nothing may settle them
    // Step 1 writes about 399.9831, step 2 about 400.0002, step 3 about 399.9833. Each swing is
    // near 0.017, far inside the deadband of 1, and the added 0.0001 per step makes each value
    // unique, so a received value can be traced to its step. Floats near 400 lie about 0.00003
    // apart, fine enough for that.
    for (int step = 1; step <= 60 && movedOnAtOnce < 8; ++step) {
        // Within the band of 400, a step away and back, each value its own.
        record.KIAS =
            400.0f + (step % 2 != 0 ? -0.017f : 0.0f) + 0.0001f * static_cast<float>(step);
        record.Mach = static_cast<float>(step);
        writeRecord(area, record);
        // Zero stands for not seen yet. Step numbers are small whole numbers, which a float holds
        // exactly, so comparing Mach with step by equality is sound.
        qint64 tick = 0;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         for (const QJsonObject& message : witnessed) {
                             if (message.value(QStringLiteral("Mach")).toDouble() == step)
                                 tick = message.value(QStringLiteral("tick")).toInteger();
                         }
                         return tick != 0;
                     },
                     10000),
                 qPrintable(QStringLiteral("step %1").arg(step)));
        // If step 3 is read at tick 12 and step 4 at tick 13, no tick saw step 3 twice and it must
        // never be sent. Had step 4 come at tick 14, tick 13 would have read step 3 again, still,
        // and sending it would be right.
        if (tick == readAt.back() + 1)
            ++movedOnAtOnce;
        kias.push_back(record.KIAS);
        readAt.push_back(tick);
    }
    // With fewer such steps the test would show little, so a run too slow to write between ticks
    // fails here rather than passing for nothing.
    QVERIFY(movedOnAtOnce >= 8);
    // Nothing is written after the last step, so a later tick reads it unchanged and the exact
    // value has to follow, although it differs from the last one sent by less than the deadband.
    QVERIFY2(QTest::qWaitFor([&] { return sameBits(got.back(), record.KIAS); }, 5000),
             "the exact last value");

    // A swing within the band of 1: every value after the first must have settled.
    const std::optional<std::string> unfair =
        test::sentWithinTheBand(kias, readAt, std::vector<float>(got.begin() + 1, got.end()), 1.0f);
    // The text exists only when the check found a value that was sent too early, hence the test
    // before it is read.
    QVERIFY2(!unfair, unfair ? unfair->c_str() : "");
}

// The port is a link to a pty, as /dev/serial/by-id/... is to a USB serial device: missing at
// start, then plugged in, unplugged (the pty goes away) and plugged in again as a new pty.
void PanelServerTest::unpluggedBoardIsRetriedEverySecondAndGetsEverythingAgain() {
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    writeRecord(area, startRecord());
    QTemporaryDir folder;
    const QString port = folder.filePath(QStringLiteral("board"));
    test::ServerProcess server(name, {QStringLiteral("--interval"), QStringLiteral("10"),
                                      QStringLiteral("--panel"), QStringLiteral("serial:") + port});
    // Only the start of the line is matched, since the reason after it comes from the system.
    QVERIFY(server.waitForOutput(QStringLiteral("panel: %1: cannot open: ").arg(port)));
    QVERIFY(server.output().contains(QStringLiteral("retrying every second")));
    const std::vector<SubscribedValue> lamps{{idOf("LightBits"), kWholeField, 0, 0}};
    // The first pass plugs in a board that was missing at the start, the second replaces one that
    // was lost.
    for (int plugged = 0; plugged < 2; ++plugged) {
        auto board = std::make_unique<PtyBoard>();
        QFile::remove(port);
        QVERIFY(QFile::link(board->path(), port));
        const QString opened =
            QStringLiteral("panel: %1: open at 115200 baud, waiting for the board's hello")
                .arg(port);
        QElapsedTimer timer;
        timer.start();
        // The output keeps growing, so on the second pass the line from the first is still there.
        // Only the count tells a new opening: 1 on the first pass, 2 on the second. Five seconds
        // leave room for several of the one-second retries.
        while (server.output().count(opened) < plugged + 1 && timer.elapsed() < 5000)
            QTest::qWait(20);
        QCOMPARE(server.output().count(opened), plugged + 1);
        if (plugged == 1) {
            // A board that takes its time: the server says so once and keeps listening.
            QVERIFY(server.waitForOutput(
                QStringLiteral("panel: %1: no hello from the board within 5 s; still listening")
                    .arg(port),
                8000));
        }
        // On the second pass this hello comes after the 5 s notice, so an answer shows that the
        // port was still being listened to.
        QVERIFY(board->send(MessageType::Hello, encodeHello({kProtocolVersion, Bytes{'U'}})));
        QVERIFY(board->send(MessageType::Subscribe, encodeSubscription(lamps)));
        const auto lamp = board->waitForValue(idOf("LightBits"));
        QVERIFY(lamp);
        // The record has not changed since the start, so on the second pass this value can only
        // come from the server sending everything again to a new board.
        QCOMPARE(lamp->bytes, le32(5));
        // Unplugged: udev takes the link away with the device. Without that, a retry would
        // follow the link to whichever pty next gets the same number (ptys are numbered for the
        // whole machine, and other tests open them too) and report that one's loss as well.
        QVERIFY(QFile::remove(port));
        board.reset();
        QVERIFY(server.waitForOutput(QStringLiteral("panel: %1: lost: ").arg(port)));
        // One line for the loss, not one per retry.
        QTest::qWait(2500);
        // The wait of 2.5 s spans at least two retries on the missing port, and none of them may
        // repeat the message.
        QCOMPARE(server.output().count(QStringLiteral("panel: %1: lost: ").arg(port)), plugged + 1);
    }
    // The port was also missing after each unplugging, but only the failure at the start is
    // reported this way.
    QCOMPARE(server.output().count(QStringLiteral("panel: %1: cannot open: ").arg(port)), 1);
}

void PanelServerTest::panelsFromTheSettingsFileAndTheCommandLineAddUp() {
    QTemporaryDir folder;
    const quint16 filePort = test::freePort();
    const quint16 linePort = test::freePort();
    QFile settings(folder.filePath(QStringLiteral("zavrix-server.conf")));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write(QStringLiteral("panel-listen=udp:127.0.0.1:%1\n").arg(filePort).toLatin1());
    // Closing writes the buffered line to disk before the server starts and reads the file.
    settings.close();
    test::ServerProcess server(test::uniqueAreaName(),
                               {QStringLiteral("--config"), settings.fileName(),
                                QStringLiteral("--panel-listen"),
                                QStringLiteral("udp:127.0.0.1:%1").arg(linePort)});
    // Both ports must be announced: if the command line replaced the setting in the file, this
    // first line would never come. No area is created, so listening does not depend on a running
    // simulator.
    QVERIFY(server.waitForLine(QStringLiteral("panels: listening on udp port %1").arg(filePort)));
    QVERIFY(server.waitForLine(QStringLiteral("panels: listening on udp port %1").arg(linePort)));
}

// Each row holds the arguments and a part of the message expected for them. The device paths need
// not exist, because the options are to be refused for their form: no scheme, a baud rate that is
// not a number, and a port of 70000, above 65535.
void PanelServerTest::badPanelOptionsAreRefused_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::newRow("no scheme") << QStringList{QStringLiteral("--panel"),
                                              QStringLiteral("/dev/ttyACM0")}
                               << QStringLiteral("--panel takes serial:PATH[@BAUD]");
    QTest::newRow("bad baud") << QStringList{QStringLiteral("--panel"),
                                             QStringLiteral("serial:/dev/ttyACM0@fast")}
                              << QStringLiteral("--panel needs a baud rate");
    QTest::newRow("udp port") << QStringList{QStringLiteral("--panel-listen"),
                                             QStringLiteral("udp:70000")}
                              << QStringLiteral("--panel-listen the port must be from 0 to 65535");
}

// Runs once per row. The server has to end by itself: it is not terminated here, so one that
// accepted the options would run into the 10 s limit.
void PanelServerTest::badPanelOptionsAreRefused() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    test::ServerProcess server(test::uniqueAreaName(), arguments);
    QVERIFY(server.process().waitForFinished(10000));
    QCOMPARE(server.process().exitCode(), 2);
    QVERIFY2(server.errors().contains(error), qPrintable(server.errors()));
}

} // namespace zavrix

// The guiless main sets up an event loop without needing a display; the sockets and qWaitFor
// depend on that loop.
QTEST_GUILESS_MAIN(zavrix::PanelServerTest)
#include "panelserver_test.moc"
