// The real server against senders that are not honest boards, on loopback: forged senders that
// never read what they are sent, subscriptions without a hello, a value named 32 times, a flood
// of datagrams, and names made to write the server's output.

#include "flightdata/recordfields.h"
#include "formats/panelwire.h"
#include "freeport.h"
#include "polluntil.h"
#include "ptyboard.h"
#include "serverprocess.h"
#include "testarea.h"
#include "udpboard.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

#include <atomic>
#include <thread>

namespace zavrix {
namespace {

using namespace panelwire;
using test::PtyBoard;
using test::UdpBoard;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

std::uint8_t idOf(std::string_view name) {
    return static_cast<std::uint8_t>(findField(name) - kRecordFields.data());
}

void writeRecord(test::TestArea& area, const FlightRecord& record) {
    std::vector<std::byte> bytes(kOpenFalconSize);
    encodeRecord(RecordLayout::OpenFalcon, record, bytes);
    area.write(bytes);
}

Bytes joined(std::initializer_list<Bytes> messages) {
    Bytes out;
    for (const Bytes& message : messages)
        out.insert(out.end(), message.begin(), message.end());
    return out;
}

Bytes helloMessage(std::uint8_t version, std::string_view name) {
    return encodeMessage(MessageType::Hello,
                         encodeHello({version, Bytes(name.begin(), name.end())}));
}

Bytes subscribeMessage(const std::vector<SubscribedValue>& values) {
    return encodeMessage(MessageType::Subscribe, encodeSubscription(values));
}

// 32 entries of the whole Bearing array: 164 bytes a value under OF.
const std::vector<SubscribedValue> kRwrTimes32(32,
                                               SubscribedValue{idOf("Bearing"), kWholeField, 0, 0});

// A server with panels on a UDP port the system chooses, the web service for its status, and a
// 10 ms tick.
struct Served {
    explicit Served(QStringList extra = {})
        : area(name, kOpenFalconSize)
        , webPort(test::freePort())
        , server(name,
                 QStringList{QStringLiteral("--interval"), QStringLiteral("10"),
                             QStringLiteral("--panel-listen"), QStringLiteral("udp:127.0.0.1:0"),
                             QStringLiteral("--web"), QStringLiteral("127.0.0.1:%1").arg(webPort)} +
                     extra) {
        FlightRecord record;
        record.LightBits = 5;
        writeRecord(area, record);
    }
    // The UDP port, from the line that says it; 0 when the server did not say.
    quint16 panelPort() {
        if (!server.waitForOutput(QStringLiteral("panels: listening on udp port ")))
            return 0;
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("panels: listening on udp port (\\d+)\n"))
                .match(server.output());
        return match.hasMatch() ? static_cast<quint16>(match.captured(1).toUInt()) : 0;
    }
    QByteArray status() {
        QTcpSocket web;
        web.connectToHost(QHostAddress::LocalHost, webPort);
        if (!web.waitForConnected(test::kPatienceMs))
            return {};
        web.write("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        QByteArray reply;
        while (web.waitForReadyRead(test::kPatienceMs))
            reply += web.readAll();
        return reply;
    }
    bool listsBoard(quint16 boardPort) {
        return status().contains(
            QStringLiteral("\"link\":\"udp:127.0.0.1:%1\"").arg(boardPort).toLatin1());
    }

    const std::string name = test::uniqueAreaName();
    test::TestArea area;
    quint16 webPort;
    test::ServerProcess server;
};

} // namespace

class PanelHostileTest : public QObject {
    Q_OBJECT
private slots:
    void aSenderThatNeverEchoesGetsAtMostThreeTimesWhatItSent_data();
    void aSenderThatNeverEchoesGetsAtMostThreeTimesWhatItSent();
    void aSubscriptionBeforeTheHelloIsRefused();
    void aValueNamedTwiceIsFollowedOnce();
    void aFloodOfDatagramsStallsNoOne();
    void boardNamesArePrintedWithControlCharactersEscaped_data();
    void boardNamesArePrintedWithControlCharactersEscaped();
};

void PanelHostileTest::aSenderThatNeverEchoesGetsAtMostThreeTimesWhatItSent_data() {
    QTest::addColumn<Bytes>("datagram");
    QTest::addColumn<int>("answer");    // type of the first message back
    QTest::addColumn<int>("errorCode"); // when it is an error
    const int model = static_cast<int>(MessageType::Model);
    const int error = static_cast<int>(MessageType::Error);
    const Bytes lamp = subscribeMessage({{idOf("LightBits"), kWholeField, 0, 0}});
    // Before: 49 bytes back for these 7, over 5 s of heartbeats.
    QTest::newRow("hello") << helloMessage(kProtocolVersion, "Q") << model << 0;
    // Before: about 3 kB back for these 18.
    QTest::newRow("hello and one value")
        << joined({helloMessage(kProtocolVersion, "Q"), lamp}) << model << 0;
    // Before: about 1.5 MB back for these 229, taken without a hello.
    QTest::newRow("32 whole RWR arrays without a hello")
        << subscribeMessage(kRwrTimes32) << error << static_cast<int>(ErrorCode::HelloFirst);
    QTest::newRow("a token that is not the sender's")
        << joined({encodeMessage(MessageType::Token, Bytes(kTokenSize, 0x5A)),
                   helloMessage(kProtocolVersion, "Q"), subscribeMessage(kRwrTimes32)})
        << error << static_cast<int>(ErrorCode::HelloFirst);
    // A board of the first version: told to update, within the same bound.
    QTest::newRow("version 1 hello and one value")
        << joined({helloMessage(1, "WifiPanel"), lamp}) << error
        << static_cast<int>(ErrorCode::UnsupportedVersion);
}

// Regression: every sender was served at the address it claimed, for 5 to 6 s of values and
// heartbeats, so one forged datagram of 229 bytes brought its victim 1.5 MB.
void PanelHostileTest::aSenderThatNeverEchoesGetsAtMostThreeTimesWhatItSent() {
    QFETCH(Bytes, datagram);
    QFETCH(int, answer);
    QFETCH(int, errorCode);
    Served served;
    const quint16 port = served.panelPort();
    QVERIFY(port);
    QVERIFY(served.server.waitForLine(QStringLiteral("status: Zavrix (simulator active)")));
    UdpBoard forged(port);
    QVERIFY(forged.send(datagram));
    QVERIFY(forged.receive(test::kPatienceMs));
    // Everything it is sent until the server has no board for it (at once now; after 5 s of
    // heartbeats before), in at most 100 looks of at most 200 ms each.
    for (int look = 0; look < 100 && served.listsBoard(forged.port()); ++look)
        forged.receive(200);
    QVERIFY(!served.listsBoard(forged.port()));
    forged.receive(0);
    qInfo("sent %zu bytes, got %zu back", forged.bytesSent(), forged.bytesReceived());
    QVERIFY2(forged.bytesReceived() <= 3 * forged.bytesSent(),
             qPrintable(QStringLiteral("%1 bytes back for %2")
                            .arg(forged.bytesReceived())
                            .arg(forged.bytesSent())));
    const std::vector<Message>& got = forged.pending();
    QCOMPARE(got.size(), std::size_t{1});
    QCOMPARE(static_cast<int>(got.front().type), answer);
    if (got.front().type == MessageType::Error)
        QCOMPARE(static_cast<int>(got.front().payload.at(0)), errorCode);
    else
        QVERIFY(modelToken(got.front().payload)); // the token it would have to echo
}

// Regression: a subscription without a hello was taken as one, on a serial line and over UDP.
void PanelHostileTest::aSubscriptionBeforeTheHelloIsRefused() {
    PtyBoard serial;
    Served served({QStringLiteral("--panel"), QStringLiteral("serial:") + serial.path()});
    const quint16 port = served.panelPort();
    QVERIFY(port);
    QVERIFY(served.server.waitForLine(QStringLiteral("status: Zavrix (simulator active)")));
    const std::vector<SubscribedValue> lamp{{idOf("LightBits"), kWholeField, 0, 0}};

    // Over UDP with the sender's own token, but no hello in the datagram.
    UdpBoard board(port);
    QVERIFY(board.send(helloMessage(kProtocolVersion, "U")));
    const std::optional<Message> answer = board.waitFor(MessageType::Model);
    QVERIFY(answer);
    const std::optional<Token> token = modelToken(answer->payload);
    QVERIFY(token);
    QVERIFY(
        board.send(joined({encodeMessage(MessageType::Token, *token), subscribeMessage(lamp)})));
    std::optional<Message> refusal = board.waitFor(MessageType::Error);
    QVERIFY(refusal);
    QCOMPARE(refusal->payload.at(0), static_cast<std::uint8_t>(ErrorCode::HelloFirst));
    // With the hello it is served.
    QVERIFY(board.send(test::tokenEcho(*token, {kProtocolVersion, Bytes{'U'}}, lamp)));
    QVERIFY(board.waitForValue(idOf("LightBits")));

    // On a serial line.
    QVERIFY(serial.send(MessageType::Subscribe, encodeSubscription(lamp)));
    refusal = serial.waitFor(MessageType::Error, test::kPatienceMs);
    QVERIFY(refusal);
    QCOMPARE(refusal->payload.at(0), static_cast<std::uint8_t>(ErrorCode::HelloFirst));
    QCOMPARE(std::string(refusal->payload.begin() + 2, refusal->payload.end()), "say hello first");
    QVERIFY(serial.send(MessageType::Hello, encodeHello({kProtocolVersion, Bytes{'S'}})));
    QVERIFY(serial.send(MessageType::Subscribe, encodeSubscription(lamp)));
    QVERIFY(serial.waitForValue(idOf("LightBits"), kWholeField, test::kPatienceMs));
}

// Regression: 32 entries of one whole RWR array were 32 arrays in every round (here 31 and a
// lamp that ends the round).
void PanelHostileTest::aValueNamedTwiceIsFollowedOnce() {
    PtyBoard serial;
    Served served({QStringLiteral("--panel"), QStringLiteral("serial:") + serial.path()});
    QVERIFY(served.server.waitForLine(QStringLiteral("status: Zavrix (simulator active)")));
    std::vector<SubscribedValue> values(kRwrTimes32.begin() + 1, kRwrTimes32.end());
    values.push_back({idOf("LightBits"), kWholeField, 0, 0}); // the last of the round
    QVERIFY(serial.send(MessageType::Hello, encodeHello({kProtocolVersion, Bytes{'D'}})));
    QVERIFY(serial.send(MessageType::Subscribe, encodeSubscription(values)));
    QVERIFY(serial.waitForValue(idOf("LightBits"), kWholeField, test::kPatienceMs));
    const auto bearings =
        std::count_if(serial.seen().begin(), serial.seen().end(),
                      [](const ValueEntry& entry) { return entry.field == idOf("Bearing"); });
    QCOMPARE(bearings, 1);
    QVERIFY2(served.status().contains("\"values\":2"), served.status().constData());
}

// Regression: the listener read every datagram waiting before it returned to the event loop,
// so a flood of them (hellos, subscriptions too large or broken, each needing an answer) held
// the tick, every TCP client and every other board for as long as it lasted. The flood is
// bounded by its count; it stops early once a TCP client and a board were both answered
// during it, and the test asks that it did.
void PanelHostileTest::aFloodOfDatagramsStallsNoOne() {
    const quint16 tcpPort = test::freePort();
    Served served(
        {QStringLiteral("--transmit"), QStringLiteral("--port"), QString::number(tcpPort)});
    const quint16 port = served.panelPort();
    QVERIFY(port);
    QVERIFY(served.server.waitForLine(QStringLiteral("status: Zavrix (simulator active)")));
    const std::vector<SubscribedValue> lamp{{idOf("LightBits"), kWholeField, 0, 0}};
    UdpBoard board(port);
    QVERIFY(board.greet({kProtocolVersion, Bytes{'B'}}, lamp));
    QVERIFY(board.waitForValue(idOf("LightBits")));
    QTcpSocket probe;
    QVERIFY(test::pollUntil(
        [&] {
            if (probe.state() == QAbstractSocket::UnconnectedState)
                probe.connectToHost(QHostAddress::LocalHost, tcpPort);
            return probe.waitForConnected(100);
        },
        std::chrono::milliseconds(test::kPatienceMs)));

    constexpr int kFlood = 1'000'000;
    const std::vector<Bytes> kinds{
        helloMessage(kProtocolVersion, "F"),
        subscribeMessage(std::vector<SubscribedValue>(33, lamp.front())), // too large
        encodeMessage(MessageType::Subscribe, Bytes(6, 1)),               // no whole entry
        joined({encodeMessage(MessageType::Token, Bytes(kTokenSize, 0)), subscribeMessage(lamp)}),
    };
    std::atomic<int> sent{0};
    std::atomic<bool> answered{false};
    std::thread flood([&] {
        UdpBoard flooder(port);
        for (int i = 0; i < kFlood && !answered.load(); ++i) {
            flooder.send(kinds[static_cast<std::size_t>(i) % kinds.size()]);
            sent.store(i + 1);
        }
    });
    // However the test ends, the flood ends with it.
    struct Join {
        std::thread& thread;
        std::atomic<bool>& stop;
        ~Join() {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } join{flood, answered};
    QVERIFY(test::pollUntil([&] { return sent.load() >= 10'000; }, 60s));

    // During the flood: a new value for the board, a frame for the TCP client.
    FlightRecord record;
    record.LightBits = 0x0F0;
    writeRecord(served.area, record);
    QVERIFY(probe.write("F") == 1);
    const Bytes keepAlive =
        joined({encodeMessage(MessageType::Token, *board.token()), subscribeMessage(lamp)});
    QElapsedTimer sinceKeepAlive;
    sinceKeepAlive.start();
    QByteArray frame;
    bool lampSeen = false;
    const bool both = test::pollUntil(
        [&] {
            if (sinceKeepAlive.elapsed() >= 500) { // the board's keep-alive, as the library's
                board.send(keepAlive);
                sinceKeepAlive.restart();
            }
            if (probe.waitForReadyRead(1))
                frame += probe.readAll();
            while (const auto value = board.waitForValue(idOf("LightBits"), kWholeField, 1))
                lampSeen = lampSeen || value->bytes == Bytes{0xF0, 0, 0, 0};
            return !frame.isEmpty() && lampSeen;
        },
        std::chrono::milliseconds(test::kPatienceMs), 0ms);
    const int sentBeforeAnswers = sent.load();
    answered = true;
    flood.join();
    qInfo("answers came after %d of at most %d flood datagrams (%d sent in all)", sentBeforeAnswers,
          kFlood, sent.load());
    QVERIFY2(both,
             qPrintable(QStringLiteral("frame %1 bytes, lamp %2").arg(frame.size()).arg(lampSeen)));
    QVERIFY2(sentBeforeAnswers < kFlood, "the answers came only after the flood");
}

void PanelHostileTest::boardNamesArePrintedWithControlCharactersEscaped_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("serial");
    QTest::newRow("newline forging a line") << QByteArray("A\npanels: 99 connected")
                                            << QStringLiteral("A\\npanels: 99 connected") << false;
    QTest::newRow("carriage return") << QByteArray("B\rpanels: 0 connected")
                                     << QStringLiteral("B\\rpanels: 0 connected") << false;
    QTest::newRow("escape sequences")
        << QByteArray("\x1b[2J\x1b[31mC") << QStringLiteral("\\x1b[2J\\x1b[31mC") << false;
    QTest::newRow("other C0 bytes")
        << QByteArray("D\x01\x07\x08\x09", 5) << QStringLiteral("D\\x01\\x07\\x08\\t") << false;
    QTest::newRow("NUL") << QByteArray("E\0F", 3) << QStringLiteral("E\\x00F") << false;
    QTest::newRow("DEL") << QByteArray("G\x7f") << QStringLiteral("G\\x7f") << false;
    QTest::newRow("C1 control in UTF-8") << QByteArray("H\xc2\x9b"
                                                       "31m")
                                         << QStringLiteral("H\\xc2\\x9b31m") << false;
    QTest::newRow("a byte that is no UTF-8")
        << QByteArray("I\xff") << QStringLiteral("I\\xff") << false;
    QTest::newRow("backslash and quote")
        << QByteArray("J\\n\"") << QStringLiteral("J\\\\n\\\"") << false;
    QTest::newRow("printable UTF-8 as it is")
        << QByteArray("Ölstand °C") << QStringLiteral("Ölstand °C") << false;
    QTest::newRow("newline on a serial line") << QByteArray("K\npanels: 99 connected")
                                              << QStringLiteral("K\\npanels: 99 connected") << true;
}

// Regression: a board's name went to standard output (and the journal) byte for byte, so a
// hello could print forged lines and terminal control sequences.
void PanelHostileTest::boardNamesArePrintedWithControlCharactersEscaped() {
    QFETCH(QByteArray, name);
    QFETCH(QString, shown);
    QFETCH(bool, serial);
    const Hello hello{kProtocolVersion, Bytes(name.begin(), name.end())};
    PtyBoard pty;
    Served served(
        serial ? QStringList{QStringLiteral("--panel"), QStringLiteral("serial:") + pty.path()}
               : QStringList{});
    const quint16 port = served.panelPort();
    QVERIFY(port);
    UdpBoard board(port);
    QString link;
    if (serial) {
        QVERIFY(served.server.waitForOutput(QStringLiteral("waiting for the board's hello")));
        QVERIFY(pty.send(MessageType::Hello, encodeHello(hello)));
        link = pty.path();
    } else {
        QVERIFY(board.send(MessageType::Hello, encodeHello(hello)));
        const std::optional<Message> answer = board.waitFor(MessageType::Model);
        QVERIFY(answer);
        if (const std::optional<Token> token = modelToken(answer->payload))
            QVERIFY(board.send(test::tokenEcho(*token, hello, {})));
        link = QStringLiteral("udp 127.0.0.1:%1").arg(board.port());
    }
    const QString line = QStringLiteral("panel: %1: board \"%2\" connected").arg(link, shown);
    QVERIFY2(served.server.waitForOutput(QStringLiteral("panels: 1 connected")),
             qPrintable(served.server.output()));
    const QString output = served.server.output();
    QVERIFY2(served.server.printed(line), qPrintable(output));
    if (shown != QString::fromUtf8(name))
        QVERIFY(!output.contains(QString::fromUtf8(name)));
    for (const char byte : name) {
        const auto code = static_cast<unsigned char>(byte);
        if ((code < 0x20 && code != '\n') || code == 0x7f)
            QVERIFY2(!output.contains(QChar(char16_t{code})), qPrintable(QString::number(code)));
    }
    QVERIFY(!output.contains(QChar(char16_t{0x9b})));
}

} // namespace zavrix

QTEST_GUILESS_MAIN(zavrix::PanelHostileTest)
#include "panelhostile_test.moc"
