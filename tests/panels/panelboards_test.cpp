// The example sketches on an emulated Arduino Uno (simavr at real-time speed), fed by the real
// server through --panel serial:<the emulator's pty>.

#include "flightdata/recordfields.h"
#include "formats/panelwire.h"
#include "serverprocess.h"
#include "testarea.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <map>

namespace zavrix {
namespace {

// Checks three sketches end to end: a record written to the shared area is picked up by the
// server, sent over the emulator's pty and shown by the board as pins, a PWM duty or LCD bytes.
// EmulatedBoard turns the emulator's log into that state, and only its waitFor() reads the log, so
// the getters show what was known at the last wait. Each test starts the board before the server,
// because the server needs the pty's path as an argument. The area and the server share a unique
// name, which keeps the tests apart.
void writeRecord(test::TestArea& area, const FlightRecord& record) {
    std::vector<std::byte> bytes(kOpenFalconSize);
    encodeRecord(RecordLayout::OpenFalcon, record, bytes);
    area.write(bytes);
}

// avrboard running one firmware: its pty, and the pin, PWM and I2C events it logs.
class EmulatedBoard {
public:
    explicit EmulatedBoard(const QString& sketch) {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        // Runs in the child before the emulator is executed: the kernel then kills it when its
        // parent dies, even if the destructor below never runs.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_process.start(QStringLiteral(AVRBOARD_PATH),
                        {QStringLiteral(SKETCH_DIR "/") + sketch + QStringLiteral(".elf")});
    }
    ~EmulatedBoard() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    QString ptyPath() {
        // The path is known once the emulator has logged its "pty" line. An empty result means
        // that it did not do so in time, or ended first; the tests check for that before they
        // start a server.
        if (!waitFor([this] { return !m_pty.isEmpty(); }, 5000))
            return {};
        return m_pty;
    }
    void reset() { m_process.write("reset\n"); }
    // Waits until the condition holds, reading the board's log meanwhile.
    bool waitFor(const std::function<bool()>& condition, int timeoutMs = 8000) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            // Read before the condition is tested, so that lines which have already arrived count
            // at once.
            readLog();
            if (condition())
                return true;
            // An emulator that has ended will log nothing more, so there is no point in sitting
            // out the timeout.
            if (timer.elapsed() > timeoutMs || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(50);
        }
    }
    // A pin that was never logged, or not since the last reset, counts as low.
    bool pin(int number) const {
        const auto found = m_pins.find(number);
        return found != m_pins.end() && found->second;
    }
    // The pins 2..13 as bits 0..11.
    int lamps() const {
        // With pins 2 and 4 high, bits 0 and 2 are set, which gives 0x5, the same numbering as
        // LightBits.
        int bits = 0;
        for (int number = 2; number <= 13; ++number)
            bits |= pin(number) ? 1 << (number - 2) : 0;
        return bits;
    }
    // analogWrite()'s duty on pin 9; a pin driven plainly reads 0 or 255.
    int pwm() const {
        const auto found = m_pins.find(9);
        // Whichever event came last decides. The Arduino core carries out analogWrite() of 0 or
        // 255 as a plain digitalWrite(), so the two ends of the range arrive as pin events and
        // would otherwise leave an old duty standing.
        if (m_pwmLast && m_pwm >= 0)
            return m_pwm;
        return found != m_pins.end() && found->second ? 255 : 0;
    }
    // Holds every byte since the emulator started, in order; a reset does not clear it. lcdRows()
    // needs the whole run, as it replays the display from its first byte.
    const std::vector<int>& twiBytes() const { return m_twi; }

private:
    void readLog() {
        // Only whole lines are taken; a line that is still arriving stays buffered for the next
        // call.
        while (m_process.canReadLine()) {
            const QString line = QString::fromLatin1(m_process.readLine()).trimmed();
            if (qEnvironmentVariableIsSet("PANEL_BOARD_LOG"))
                qInfo("%s", qPrintable(line));
            // The number of words and the keyword select the event. Except for "pty", the keyword
            // is the second word and the first is not looked at; lines of other shapes are
            // skipped.
            const QStringList words = line.split(QLatin1Char(' '));
            if (words.size() == 2 && words[0] == QLatin1String("pty")) {
                m_pty = words[1];
            } else if (words.size() == 2 && words[1] == QLatin1String("reset")) {
                // A new chip: every pin an input again.
                m_pins.clear();
                // With -1, pwm() falls back to the pin state even while m_pwmLast is still true
                // from before the reset.
                m_pwm = -1;
            } else if (words.size() == 4 && words[1] == QLatin1String("pin")) {
                m_pins[words[2].toInt()] = words[3] == QLatin1String("HIGH");
                // Only an event on pin 9 ends the rule of the last duty; events on other pins
                // leave the flag as it was.
                m_pwmLast = m_pwmLast && words[2] != QLatin1String("9");
            } else if (words.size() == 4 && words[1] == QLatin1String("pwm")) {
                m_pwm = words[3].toInt();
                m_pwmLast = true;
            } else if (words.size() == 3 && words[1] == QLatin1String("twi"))
                m_twi.push_back(words[2].toInt(nullptr, 16));
        }
    }

    QProcess m_process;
    QString m_pty;
    std::map<int, bool> m_pins;
    int m_pwm = -1;
    bool m_pwmLast = false;
    std::vector<int> m_twi;
};

// On failure, what the server said is the first thing to look at.
#define BOARD_VERIFY(condition) QVERIFY2(condition, qPrintable(serverLog(server)))

QString serverLog(test::ServerProcess& server) {
    // Gives output that is still on its way up to half a second to arrive before the log is put
    // together.
    for (int i = 0; i < 5; ++i)
        server.process().waitForReadyRead(100);
    return server.output() + server.errors();
}

QStringList serverArguments(const QString& pty) {
    return {QStringLiteral("--interval"), QStringLiteral("10"), QStringLiteral("--panel"),
            QStringLiteral("serial:") + pty};
}

// The characters on a 20x4 LCD behind a PCF8574 (RS bit 0, EN bit 2, data in bits 4..7),
// from the bytes written to the expander: a nibble is taken when EN falls.
std::array<QByteArray, 4> lcdRows(const std::vector<int>& bytes) {
    std::array<QByteArray, 4> rows;
    for (QByteArray& row : rows)
        row = QByteArray(20, ' ');
    int previous = 0;
    int nibbles = 0;
    int high = -1;
    int address = 0;
    for (const int byte : bytes) {
        // The byte before the fall carries the nibble and RS. With bit 3 set throughout, 0x4D then
        // 0x49 gives nibble 4 as data, and 0x1D then 0x19 gives nibble 1; together they are 0x41,
        // the letter A.
        if ((previous & 0x04) && !(byte & 0x04)) {
            const int nibble = previous >> 4;
            const bool data = previous & 0x01;
            // The first four nibbles are the controller's start into 4-bit mode.
            if (++nibbles > 4) {
                // The high nibble comes first; high is -1 while none is waiting for its low half.
                if (high < 0) {
                    high = nibble;
                } else {
                    const int value = high << 4 | nibble;
                    high = -1;
                    // A command with bit 7 set moves the write address: 0xC0 gives 0x40, the start
                    // of row 1. Other commands change nothing here.
                    if (!data && (value & 0x80)) {
                        address = value & 0x7F;
                    } else if (data) {
                        // The controller's memory does not follow the rows in order: row 2
                        // continues row 0 at 0x14, and row 3 continues row 1 at 0x54. Address 0x56
                        // is therefore row 3, column 2.
                        static const int starts[4] = {0x00, 0x40, 0x14, 0x54};
                        for (int row = 0; row < 4; ++row) {
                            if (address >= starts[row] && address < starts[row] + 20)
                                rows[static_cast<std::size_t>(row)][address - starts[row]] =
                                    static_cast<char>(value);
                        }
                        ++address;
                    }
                }
            }
        }
        previous = byte;
    }
    return rows;
}

} // namespace

class PanelBoardsTest : public QObject {
    Q_OBJECT
private slots:
    void lampPanelFollowsLightBitsThroughGarbageAndReset();
    void gaugeDutyFollowsRpm();
    void dedDisplayShowsTheDedLines();
};

void PanelBoardsTest::lampPanelFollowsLightBitsThroughGarbageAndReset() {
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    FlightRecord record;
    record.LightBits = 0x5; // pins 2 and 4
    writeRecord(area, record);
    EmulatedBoard board(QStringLiteral("LampPanel"));
    const QString pty = board.ptyPath();
    QVERIFY(!pty.isEmpty());
    test::ServerProcess server(name, serverArguments(pty));
    BOARD_VERIFY(board.waitFor([&] { return board.lamps() == 0x5; }));
    QVERIFY(
        server.waitForLine(QStringLiteral("panel: %1: board \"LampPanel\" connected").arg(pty)));

    // Bits 12 and up have no lamp.
    record.LightBits = static_cast<std::int32_t>(0xF0000A30);
    writeRecord(area, record);
    // The low twelve bits of 0xF0000A30 are 0xA30, so pins 6, 7, 11 and 13 are lit.
    BOARD_VERIFY(board.waitFor([&] { return board.lamps() == 0xA30; }));

    // Garbage and a torn message on the board's line, then a change: the board finds its way.
    const int line = ::open(pty.toLocal8Bit().constData(), O_WRONLY | O_NOCTTY);
    QVERIFY(line >= 0);
    std::vector<std::uint8_t> noise{0x00, 0xA5, 0xA5, 0x13, 0x82, 0x40, 1, 2, 3};
    const auto torn = panelwire::encodeMessage(panelwire::MessageType::Values,
                                               std::vector<std::uint8_t>{31, 0xFF, 4, 1, 0, 0, 0});
    // The payload alone is seven bytes long, so six bytes of the encoded message are never a whole
    // one.
    noise.insert(noise.end(), torn.begin(), torn.begin() + 6);
    QVERIFY(::write(line, noise.data(), noise.size()) == static_cast<ssize_t>(noise.size()));
    ::close(line);
    record.LightBits = 0x801;
    writeRecord(area, record);
    BOARD_VERIFY(board.waitFor([&] { return board.lamps() == 0x801; }));

    // The board restarts (its lamps go dark) and gets everything again.
    board.reset();
    // The dark state must be seen first: the lamps stood at 0x801 before the reset, so the next
    // check alone would pass without any restart. The record is not written again, so the values
    // have to be sent anew by the server.
    BOARD_VERIFY(board.waitFor([&] { return board.lamps() == 0; }));
    BOARD_VERIFY(board.waitFor([&] { return board.lamps() == 0x801; }));
}

void PanelBoardsTest::gaugeDutyFollowsRpm() {
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    FlightRecord record;
    record.RPM = 55.0f; // half of 110 %: 127.5, rounded
    writeRecord(area, record);
    EmulatedBoard board(QStringLiteral("Gauge"));
    const QString pty = board.ptyPath();
    QVERIFY(!pty.isEmpty());
    test::ServerProcess server(name, serverArguments(pty));
    QVERIFY(server.waitForLine(QStringLiteral("panel: %1: board \"Gauge\" connected").arg(pty)));
    BOARD_VERIFY(board.waitFor([&] { return board.pwm() == 128; }));
    record.RPM = 22.0f;
    writeRecord(area, record);
    // 22 of 110 is a fifth, and a fifth of 255 is exactly 51.
    BOARD_VERIFY(board.waitFor([&] { return board.pwm() == 51; }));
}

void PanelBoardsTest::dedDisplayShowsTheDedLines() {
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    FlightRecord record;
    const char* lines[] = {"UHF  242.00  STPT  8 ", "                      ", " VHF  1    10:23:45",
                           "  M1 3  M4 2 1234  "};
    for (std::size_t i = 0; i < 4; ++i)
        std::memcpy(record.DEDLines.data() + 26 * i, lines[i], std::strlen(lines[i]));
    writeRecord(area, record);
    EmulatedBoard board(QStringLiteral("DedDisplay"));
    const QString pty = board.ptyPath();
    QVERIFY(!pty.isEmpty());
    test::ServerProcess server(name, serverArguments(pty));
    const auto expected = [&](int row) {
        return QByteArray(lines[row]).leftJustified(20, ' ', true);
    };
    QVERIFY2(board.waitFor([&] {
        // Replays all bytes on each poll, so a half-drawn screen simply fails to match and is
        // tried again. Row 1 is not compared; its blanks are also what lcdRows() starts with.
        const auto rows = lcdRows(board.twiBytes());
        return rows[0] == expected(0) && rows[2] == expected(2) && rows[3] == expected(3);
    }),
             lcdRows(board.twiBytes())[2].constData());
}

} // namespace zavrix

QTEST_GUILESS_MAIN(zavrix::PanelBoardsTest)
#include "panelboards_test.moc"
