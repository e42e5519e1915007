// The WifiPanel example built natively (the ESP32 has no emulator here) against the real
// server's --panel-listen on loopback: its lamps follow LightBits, a board that goes silent is
// forgotten, its gear lever's inputs are signed and taken, and inputs unsigned, forged or
// replayed by another sender are refused and counted.

#include "flightdata/recordfields.h"
#include "freeport.h"
#include "panels/panelkeyfile.h"
#include "serverprocess.h"
#include "testarea.h"
#include "udpboard.h"
#include "udprelay.h"
#include "waituntil.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/prctl.h>

#include <map>

namespace zavrix {
using namespace panelwire;
namespace {

// Each call encodes a complete record, so a field the caller left at its default is written as
// well. A test that wants to change one field must keep its FlightRecord and write it again.
void writeRecord(test::TestArea& area, const FlightRecord& record) {
    std::vector<std::byte> bytes(kOpenFalconSize);
    encodeRecord(RecordLayout::OpenFalcon, record, bytes);
    area.write(bytes);
}

// WifiPanel's pins, bit by bit: 2, 4, 5, 18, 19, 21, 22, 23.
int lampsOf(const std::map<int, bool>& pins) {
    // The position in this array is the LightBits bit and the value is the pin: 0x85 has bits 0, 2
    // and 7 set, which are pins 2, 5 and 23; 0x42 has bits 1 and 6, which are pins 4 and 22.
    static const int order[] = {2, 4, 5, 18, 19, 21, 22, 23};
    int bits = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const auto found = pins.find(order[bit]);
        // A pin the board has not reported yet counts as low, so a wait for lit lamps cannot
        // succeed before their lines have come.
        bits |= found != pins.end() && found->second ? 1 << bit : 0;
    }
    return bits;
}

// A key file as the user makes it: the test's key, readable by its owner only unless told.
QString writeKeyFile(const QTemporaryDir& folder, QFile::Permissions permissions) {
    const QString path = folder.filePath(QStringLiteral("panel.key"));
    QFile file(path);
    // QVERIFY leaves a test by a plain return, which a helper with a return value cannot use;
    // qFatal ends the run instead of letting a test go on without its key.
    if (!file.open(QIODevice::WriteOnly) || file.write(TEST_PANEL_KEY "\n") < 0)
        qFatal("cannot write the key file");
    file.close();
    file.setPermissions(permissions);
    return path;
}

// The board's entry of /api/status.
QJsonObject boardStatus(quint16 webPort, const QString& board) {
    // Polled by callers, so trouble is answered with an empty object: no connection, an unreadable
    // reply or a board not listed. A missing member of it then reads as 0 or an empty string, and
    // a poll simply tries again.
    QTcpSocket web;
    web.connectToHost(QHostAddress::LocalHost, webPort);
    if (!web.waitForConnected(test::kPatienceMs))
        return {};
    // Connection: close asks the server to hang up after its reply. The read loop has no length to
    // go by and ends when the socket closes or stays quiet for kPatienceMs.
    web.write("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    while (web.waitForReadyRead(test::kPatienceMs))
        reply += web.readAll();
    const QJsonObject status =
        QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4)).object();
    for (const QJsonValue& entry : status[QStringLiteral("panels")].toArray()) {
        if (entry[QStringLiteral("board")].toString() == board)
            return entry.toObject();
    }
    return {};
}

} // namespace

// Qt Test runs the private slots as separate tests. The class holds no fields: each slot names its
// own area and starts its own server, so none depends on what another left behind.
class PanelWifiTest : public QObject {
    Q_OBJECT
private slots:
    void wifiPanelFollowsLightBitsAndASilentBoardIsForgotten();
    void signedInputsAreTakenAndForgedReplayedOrUnsignedOnesRefused();
    void keyFileOthersMayReadIsRefused();
    void heldButtonWhoseUpIsLostIsLetGoWithinASecond();
};

void PanelWifiTest::wifiPanelFollowsLightBitsAndASilentBoardIsForgotten() {
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    FlightRecord record;
    // Written before the server starts, so the first lamp state the board is sent can already be
    // this one.
    record.LightBits = 0x85; // pins 2, 5 and 23
    writeRecord(area, record);
    const quint16 port = test::freePort();
    test::ServerProcess server(
        name, {QStringLiteral("--panel-listen"), QStringLiteral("udp:127.0.0.1:%1").arg(port)});
    // The board is started after this line has appeared, so that its hello finds the port open.
    QVERIFY(server.waitForLine(QStringLiteral("panels: listening on udp port %1").arg(port)));

    QProcess board;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZAVRIX_PANEL_PORT"), QString::number(port));
    board.setProcessEnvironment(environment);
    // Runs in the child between fork and exec: the kernel kills the board when its parent dies, so
    // a test that crashes leaves no board process sending on.
    board.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    board.start(QStringLiteral(WIFIPANEL_PATH), {});
    // Kept outside the lambda because the levels carry over from one wait to the next: going from
    // 0x85 to 0x42 succeeds only once pins 2, 5 and 23 are reported low and 4 and 22 high.
    std::map<int, bool> pins;
    const auto waitForLamps = [&](int bits) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 8000) {
            while (board.canReadLine()) {
                const QStringList words =
                    QString::fromLatin1(board.readLine()).trimmed().split(QLatin1Char(' '));
                // A pin line has four words, the second being "pin", then the number and the
                // level. Other output of the board is passed over.
                if (words.size() == 4 && words[1] == QLatin1String("pin"))
                    pins[words[2].toInt()] = words[3] == QLatin1String("HIGH");
            }
            // Compared after all complete lines at hand are taken, because a line carries one pin
            // and a change of lamps takes several.
            if (lampsOf(pins) == bits)
                return true;
            // No event loop runs here, so this wait is what brings new output into the process
            // object. It is kept to 50 ms so that the 8 s limit is looked at often.
            board.waitForReadyRead(50);
        }
        return false;
    };
    QVERIFY(waitForLamps(0x85));
    QVERIFY(server.waitForLine(QStringLiteral("panels: 1 connected")));
    record.LightBits = 0x42;
    writeRecord(area, record);
    QVERIFY(waitForLamps(0x42));

    // SIGKILL gives the board no chance to say goodbye, so the server can learn of it through
    // silence alone. A session stops counting as connected 5 s after its last message, which the
    // 10 s wait below leaves room for.
    board.kill();
    board.waitForFinished(5000);
    QVERIFY(server.waitForLine(QStringLiteral("panels: 0 connected"), 10000));
}

// Two boards talk to one server: the real example, whose inputs must pass, and a hand-made sender
// whose inputs must fail one by one. Taken inputs are seen in the server's log, refused ones in
// the counters of its status page.
void PanelWifiTest::signedInputsAreTakenAndForgedReplayedOrUnsignedOnesRefused() {
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    writeRecord(area, FlightRecord{});
    QTemporaryDir folder;
    const QString keyFile = writeKeyFile(folder, QFile::ReadOwner | QFile::WriteOwner);
    const quint16 port = test::freePort();
    const quint16 webPort = test::freePort();
    QTemporaryDir runtime;
    test::ServerProcess server(
        runtime, name,
        {QStringLiteral("--panel-listen"), QStringLiteral("udp:127.0.0.1:%1").arg(port),
         QStringLiteral("--panel-key-file"), keyFile, QStringLiteral("--web"),
         QStringLiteral("127.0.0.1:%1").arg(webPort)},
        QString(), [](QProcessEnvironment& environment) {
            // The lines about inputs are debug output; without this rule the waits for "input ...
            // press" would run out.
            environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                               QStringLiteral("zavrix.panels.input.debug=true"));
        });
    QVERIFY(server.waitForLine(QStringLiteral("panels: listening on udp port %1").arg(port)));

    // The example: its gear lever's inputs are signed with the key and taken.
    QProcess board;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZAVRIX_PANEL_PORT"), QString::number(port));
    board.setProcessEnvironment(environment);
    board.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    board.start(QStringLiteral(WIFIPANEL_PATH), {});
    // Looks through the output gathered so far, so a line printed before the wait began is found
    // too.
    const auto said = [&](const QString& text) {
        return test::waitUntil([&] { return server.output().contains(text); }, 15000);
    };
    // No command has been given yet: the lever's resting position is reported by itself. Closing
    // 15 then moves it to the other position.
    QVERIFY2(said(QStringLiteral("panel: WifiPanel: input SimLandingGearUp press")),
             qPrintable(server.output()));
    board.write("close 15\n");
    QVERIFY2(said(QStringLiteral("panel: WifiPanel: input SimLandingGearDown press")),
             qPrintable(server.output()));

    // Another sender that has the token and the nonce but not the key, or replays.
    test::UdpBoard forger(port);
    const Hello hello{kProtocolVersion, {'F', 'o', 'r', 'g', 'e', 'r'}};
    QVERIFY(forger.greet(hello, {}));
    const std::optional<Message> session = forger.waitFor(MessageType::Session);
    QVERIFY(session);
    // The server's nonce goes into the signature, so the inputs cannot be signed until the Session
    // message has arrived.
    Nonce nonce{};
    std::copy_n(session->payload.begin(), kNonceSize, nonce.begin());
    // Puts the token the server gave out ahead of the message, in one datagram. The forger must
    // have been greeted first, or there is no token to dereference.
    const auto datagram = [&](MessageType type, const std::vector<std::uint8_t>& payload) {
        std::vector<std::uint8_t> out = encodeMessage(MessageType::Token, *forger.token());
        const std::vector<std::uint8_t> message = encodeMessage(type, payload);
        out.insert(out.end(), message.begin(), message.end());
        return out;
    };
    // Announced before the inputs below, which refer to it as control 0.
    QVERIFY(forger.send(datagram(MessageType::Control, encodeControl({1, 0, ControlKind::Button, 0,
                                                                      1, 0, 0, "SimICPTILS"}))));
    PanelInputKey key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i); // TEST_PANEL_KEY
    PanelInputKey wrong = key;
    // One flipped bit in the last byte, 0x1F to 0x9F, is enough to make a different key.
    wrong[31] ^= 0x80;
    const auto signedInput = [&](const PanelInputKey& with, std::uint8_t state,
                                 std::uint32_t sequence) {
        // The sequence number is set before inputMac is given the input; the empty signature is
        // filled in afterwards.
        Input input{0, 0, state, Signature{sequence, {}}};
        input.signature->mac = inputMac(with, nonce, input);
        return encodeInput(input);
    };
    // The order matters: unsigned, then forged with sequence 1, then genuine with sequence 1, then
    // a validly signed "up" with sequence 1 again. The third must be taken, which shows that the
    // forged one did not use up the number; the fourth must count as replayed.
    QVERIFY(forger.send(datagram(MessageType::Input, encodeInput({0, 0, kInputDown, {}}))));
    QVERIFY(forger.send(datagram(MessageType::Input, signedInput(wrong, kInputDown, 1))));
    QVERIFY(forger.send(datagram(MessageType::Input, signedInput(key, kInputDown, 1))));
    QVERIFY(forger.send(datagram(MessageType::Input, signedInput(key, kInputUp, 1))));
    QVERIFY(said(QStringLiteral("panel: Forger: input SimICPTILS down")));
    const auto counted = [&] {
        const QJsonObject inputs =
            boardStatus(webPort, QStringLiteral("Forger"))[QStringLiteral("inputs")].toObject();
        return inputs[QStringLiteral("unsigned")].toInt() == 1 &&
               inputs[QStringLiteral("forged")].toInt() == 1 &&
               inputs[QStringLiteral("replayed")].toInt() == 1;
    };
    QVERIFY2(test::waitUntil(counted, 15000),
             QJsonDocument(boardStatus(webPort, QStringLiteral("Forger"))).toJson().constData());
    // Checked after the replayed count has reached 1, when the repeated datagram is known to have
    // been judged.
    QVERIFY(!server.output().contains(QStringLiteral("panel: Forger: input SimICPTILS up")));
    // The example's own inputs passed every check; its controls are listed with their state.
    const QJsonObject wifi = boardStatus(webPort, QStringLiteral("WifiPanel"));
    QCOMPARE(wifi[QStringLiteral("inputs")][QStringLiteral("forged")].toInt(), 0);
    // An empty list gives an empty object here, so the comparisons fail rather than the test
    // crashing.
    const QJsonObject gear = wifi[QStringLiteral("controls")].toArray().at(0).toObject();
    QCOMPARE(gear[QStringLiteral("action")].toString(), QStringLiteral("SimLandingGearDown"));
    QCOMPARE(gear[QStringLiteral("position")].toInt(), 1);
}

// Reading by group and others makes the mode 0644. The server must quit with code 2 and print the
// command that mends it, with the file's path. Port 0 will do, as no board is started.
void PanelWifiTest::keyFileOthersMayReadIsRefused() {
    QTemporaryDir folder;
    const QString keyFile = writeKeyFile(folder, QFile::ReadOwner | QFile::WriteOwner |
                                                     QFile::ReadGroup | QFile::ReadOther);
    test::ServerProcess server(test::uniqueAreaName(),
                               {QStringLiteral("--panel-listen"), QStringLiteral("udp:0"),
                                QStringLiteral("--panel-key-file"), keyFile});
    QVERIFY(server.process().waitForFinished(test::kPatienceMs));
    QCOMPARE(server.process().exitCode(), 2);
    QVERIFY2(server.errors().contains(QStringLiteral("chmod 600 ") + keyFile),
             qPrintable(server.errors()));
}

// A datagram lost on the way: the one with the button's "up". The board says the held button
// down again four times a second, and the server lets go of a hold not said again for 1 s.
void PanelWifiTest::heldButtonWhoseUpIsLostIsLetGoWithinASecond() {
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    writeRecord(area, FlightRecord{});
    QTemporaryDir folder;
    const QString keyFile = writeKeyFile(folder, QFile::ReadOwner | QFile::WriteOwner);
    const quint16 port = test::freePort();
    QTemporaryDir runtime;
    test::ServerProcess server(
        runtime, name,
        {QStringLiteral("--panel-listen"), QStringLiteral("udp:127.0.0.1:%1").arg(port),
         QStringLiteral("--panel-key-file"), keyFile},
        QString(), [](QProcessEnvironment& environment) {
            environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                               QStringLiteral("zavrix.panels.input.debug=true"));
        });
    QVERIFY(server.waitForLine(QStringLiteral("panels: listening on udp port %1").arg(port)));
    // WifiPanel's button is its second control.
    test::UdpRelay relay(port, 1, kInputUp);

    QProcess board;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZAVRIX_PANEL_PORT"), QString::number(relay.port()));
    board.setProcessEnvironment(environment);
    board.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    board.start(QStringLiteral(WIFIPANEL_PATH), {});
    const auto said = [&](const QString& text) {
        return test::waitUntil([&] { return server.output().contains(text); });
    };
    const QString down = QStringLiteral("panel: WifiPanel: input SimICPTILS down");
    const QString up = QStringLiteral("panel: WifiPanel: input SimICPTILS up");
    QVERIFY2(said(QStringLiteral("panel: WifiPanel: input SimLandingGearUp press")),
             qPrintable(server.output()));
    board.write("close 13\n");
    QVERIFY2(said(down), qPrintable(server.output()));
    // Said down again for longer than the bound (six downs span 1.25 s): still held.
    QVERIFY(test::waitUntil([&] { return relay.downsPassed() >= 6; }));
    QVERIFY2(!server.output().contains(up), qPrintable(server.output()));
    // The repeats renew the hold without being reported as new presses.
    QCOMPARE(server.output().count(down), 1);

    board.write("open 13\n");
    // Once the relay has dropped the "up", the release seen below can come from the server's own
    // time limit and not from the board.
    QVERIFY(test::waitUntil([&] { return relay.dropped(); }));
    QVERIFY2(said(up), qPrintable(server.output()));
    QCOMPARE(server.output().count(up), 1);
}

} // namespace zavrix

// Processes and sockets need an application object but no display, so the main without a GUI is
// enough.
QTEST_GUILESS_MAIN(zavrix::PanelWifiTest)
#include "panelwifi_test.moc"
