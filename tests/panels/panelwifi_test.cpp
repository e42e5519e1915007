// The WifiPanel example built natively (the ESP32 has no emulator here) against the real
// server's --panel-listen on loopback: its lamps follow LightBits, and a board that goes
// silent is forgotten.

#include "flightdata/recordfields.h"
#include "freeport.h"
#include "serverprocess.h"
#include "testarea.h"

#include <QProcess>
#include <QTest>

#include <sys/prctl.h>

#include <map>

namespace zavrix {
namespace {

// Encodes into a zero-filled buffer of the full OpenFalcon size and then overwrites the whole area
// from offset 0, so nothing of an earlier record stays behind.
void writeRecord(test::TestArea& area, const FlightRecord& record) {
    std::vector<std::byte> bytes(kOpenFalconSize);
    encodeRecord(RecordLayout::OpenFalcon, record, bytes);
    area.write(bytes);
}

// WifiPanel's pins, bit by bit: 2, 4, 5, 18, 19, 21, 22, 23.
int lampsOf(const std::map<int, bool>& pins) {
    // The index is the bit number: bit 0 is pin 2 and bit 7 is pin 23.
    static const int order[] = {2, 4, 5, 18, 19, 21, 22, 23};
    int bits = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const auto found = pins.find(order[bit]);
        // A pin the board has not printed yet counts as off.
        bits |= found != pins.end() && found->second ? 1 << bit : 0;
    }
    return bits;
}

} // namespace

class PanelWifiTest : public QObject {
    Q_OBJECT
private slots:
    void wifiPanelFollowsLightBitsAndASilentBoardIsForgotten();
};

void PanelWifiTest::wifiPanelFollowsLightBitsAndASilentBoardIsForgotten() {
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    FlightRecord record;
    record.LightBits = 0x85; // pins 2, 5 and 23
    writeRecord(area, record);
    const quint16 port = test::freePort();
    test::ServerProcess server(
        name, {QStringLiteral("--panel-listen"), QStringLiteral("udp:127.0.0.1:%1").arg(port)});
    // A datagram sent to a closed UDP port is lost, so the board starts only after the server
    // reports that it listens.
    QVERIFY(server.waitForLine(QStringLiteral("panels: listening on udp port %1").arg(port)));

    QProcess board;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZAVRIX_PANEL_PORT"), QString::number(port));
    board.setProcessEnvironment(environment);
    board.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    board.start(QStringLiteral(WIFIPANEL_PATH), {});
    std::map<int, bool> pins;
    // The map outlives each call, so pins printed during an earlier wait keep their level until
    // the board prints them again.
    const auto waitForLamps = [&](int bits) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 8000) {
            while (board.canReadLine()) {
                const QStringList words =
                    QString::fromLatin1(board.readLine()).trimmed().split(QLatin1Char(' '));
                // Four words are expected, such as one word, "pin", "5" and "HIGH"; other lines
                // are skipped.
                if (words.size() == 4 && words[1] == QLatin1String("pin"))
                    pins[words[2].toInt()] = words[3] == QLatin1String("HIGH");
            }
            if (lampsOf(pins) == bits)
                return true;
            board.waitForReadyRead(50);
        }
        return false;
    };
    QVERIFY(waitForLamps(0x85));
    QVERIFY(server.waitForLine(QStringLiteral("panels: 1 connected")));
    // 0x42 is bits 1 and 6, pins 4 and 22. It shares no bit with 0x85, so this wait passes only
    // when the old lamps go out as well.
    record.LightBits = 0x42;
    writeRecord(area, record);
    QVERIFY(waitForLamps(0x42));

    // A killed board cannot sign off, and UDP has no connection to close, so only its silence
    // tells the server.
    board.kill();
    board.waitForFinished(5000);
    QVERIFY(server.waitForLine(QStringLiteral("panels: 0 connected"), 10000));
}

} // namespace zavrix

QTEST_GUILESS_MAIN(zavrix::PanelWifiTest)
#include "panelwifi_test.moc"
