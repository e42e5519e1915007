// The example sketches on an emulated Arduino Uno (simavr at real-time speed), fed by the real
// server through --panel serial:<the emulator's pty>.

#include "flightdata/recordfields.h"
#include "formats/panelwire.h"
#include "knobcontacts.h"
#include "serverprocess.h"
#include "testarea.h"
#include "waituntil.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <map>
#include <memory>

namespace zavrix {
namespace {

using test::detents;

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
    // startWith: contacts and voltages (see avrboard.cpp) in place before the firmware starts.
    explicit EmulatedBoard(const QString& sketch, const QStringList& startWith = {}) {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_process.start(
            QStringLiteral(AVRBOARD_PATH),
            QStringList{QStringLiteral(SKETCH_DIR "/") + sketch + QStringLiteral(".elf")} +
                startWith);
    }
    ~EmulatedBoard() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    QString ptyPath() {
        if (!waitFor([this] { return !m_pty.isEmpty(); }, 5000))
            return {};
        return m_pty;
    }
    void reset() { m_process.write("reset\n"); }
    // Commands for the emulated board's contacts (see avrboard.cpp), one a line.
    void drive(const QStringList& commands) {
        m_process.write((commands.join(QLatin1Char('\n')) + QLatin1Char('\n')).toLatin1());
    }
    void kill() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // Waits until the condition holds, reading the board's log meanwhile.
    bool waitFor(const std::function<bool()>& condition, int timeoutMs = 8000) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            readLog();
            if (condition())
                return true;
            if (timer.elapsed() > timeoutMs || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(50);
        }
    }
    bool pin(int number) const {
        const auto found = m_pins.find(number);
        return found != m_pins.end() && found->second;
    }
    // The pins 2..13 as bits 0..11.
    int lamps() const {
        int bits = 0;
        for (int number = 2; number <= 13; ++number)
            bits |= pin(number) ? 1 << (number - 2) : 0;
        return bits;
    }
    // analogWrite()'s duty on pin 9; a pin driven plainly reads 0 or 255.
    int pwm() const {
        const auto found = m_pins.find(9);
        if (m_pwmLast && m_pwm >= 0)
            return m_pwm;
        return found != m_pins.end() && found->second ? 255 : 0;
    }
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
    for (int i = 0; i < 5; ++i)
        server.process().waitForReadyRead(100);
    return server.output() + server.errors();
}
QString serverLog(const std::unique_ptr<test::ServerProcess>& server) {
    return serverLog(*server);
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

// The requests a board handed on, as the server says them at the input category's debug level
// ("panel: BOARD: input ACTION KIND ..."): "ACTION KIND" each, in order.
QStringList inputsOf(test::ServerProcess& server, const QString& board) {
    QStringList inputs;
    const QString prefix = QStringLiteral("panel: %1: input ").arg(board);
    for (const QString& line : server.output().split(QLatin1Char('\n'))) {
        if (line.startsWith(prefix))
            inputs.append(line.mid(prefix.size()).section(QLatin1Char(' '), 0, 1));
    }
    return inputs;
}

// A server that says every request its boards hand on (it has no input channel yet, so it
// refuses them; the board is told and carries on).
std::unique_ptr<test::ServerProcess> inputServer(const QTemporaryDir& runtime,
                                                 const std::string& area, const QString& pty) {
    return std::make_unique<test::ServerProcess>(
        runtime, area, serverArguments(pty), QString(), [](QProcessEnvironment& environment) {
            environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                               QStringLiteral("zavrix.panels.input.debug=true"));
        });
}

// A knob on analog input `channel` turned from one voltage to another in steps of `stepMv`,
// one every `everyUs` (emulated time).
QStringList ramp(int channel, int fromMv, int toMv, int stepMv, int everyUs) {
    QStringList commands;
    const int direction = toMv >= fromMv ? 1 : -1;
    for (int mv = fromMv; direction * (toMv - mv) > 0;) {
        mv = direction * (toMv - mv) < stepMv ? toMv : mv + direction * stepMv;
        commands.append(QStringLiteral("+%1 adc %2 %3").arg(everyUs).arg(channel).arg(mv));
    }
    return commands;
}

// Noise on analog input `channel`: `count` readings alternating `belowMv` and `aboveMv`, each
// held `everyUs`, long enough for the library's reads (every 4 ms) to see each side twice.
QStringList noise(int channel, int belowMv, int aboveMv, int count, int everyUs) {
    QStringList commands;
    for (int i = 0; i < count; ++i)
        commands.append(QStringLiteral("+%1 adc %2 %3")
                            .arg(everyUs)
                            .arg(channel)
                            .arg(i % 2 == 0 ? aboveMv : belowMv));
    return commands;
}

QStringList presses(const QStringList& actions) {
    QStringList out;
    for (const QString& action : actions)
        out.append(action + QStringLiteral(" press"));
    return out;
}

} // namespace

class PanelBoardsTest : public QObject {
    Q_OBJECT
private slots:
    void lampPanelFollowsLightBitsThroughGarbageAndReset();
    void gaugeDutyFollowsRpm();
    void dedDisplayShowsTheDedLines();
    void switchPanelSyncsPressesAndHolds();
    void bouncingContactIsOnePress();
    void heldButtonIsReleasedWhenTheBoardIsUnplugged();
    void encoderCountsEveryDetentSlowAndFast();
    void keypadKeysAreHeld();
    void selectorsPressEachPositionOnceWithoutChatter();
    void potStepsCountTheWholeTravelEachWay();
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

void PanelBoardsTest::switchPanelSyncsPressesAndHolds() {
    // No area yet: the board connects first, and the area appears later.
    const std::string name = test::uniqueAreaName();
    // The gear lever down and the master arm at SIM before the board starts: on the command
    // line, since lines on standard input may come after the firmware has read its switches.
    EmulatedBoard board(QStringLiteral("SwitchPanel"),
                        {QStringLiteral("close 7 G"), QStringLiteral("close 6 G")});
    const QString pty = board.ptyPath();
    QVERIFY(!pty.isEmpty());
    QTemporaryDir runtime;
    auto server = inputServer(runtime, name, pty);
    const auto inputs = [&] { return inputsOf(*server, QStringLiteral("SwitchPanel")); };
    const auto arrived = [&](const QStringList& expected) {
        return test::waitUntil([&] { return inputs() == expected; }, 15000);
    };
    // Connected: the switches with an action per position say where they stand.
    QStringList expected{QStringLiteral("SimSimMasterArm press"),
                         QStringLiteral("SimLandingGearDown press")};
    BOARD_VERIFY(arrived(expected));

    board.drive({QStringLiteral("close 4 G"), QStringLiteral("+20000 open 6 G"),
                 QStringLiteral("+20000 close 5 G"), QStringLiteral("+20000 open 7 G")});
    expected << QStringLiteral("SimHookToggle press") << QStringLiteral("SimSafeMasterArm press")
             << QStringLiteral("SimArmMasterArm press") << QStringLiteral("SimLandingGearUp press");
    BOARD_VERIFY(arrived(expected));

    // Held 100 ms: down, then up. The emulator plays the release 100 ms of its time after the
    // press and never runs ahead of real time, so the up cannot come sooner than that after the
    // test asked for the press, however loaded the machine.
    QElapsedTimer held;
    held.start();
    board.drive({QStringLiteral("close 8 G"), QStringLiteral("+100000 open 8 G")});
    expected << QStringLiteral("SimICPTILS down");
    BOARD_VERIFY(arrived(expected));
    expected << QStringLiteral("SimICPTILS up");
    BOARD_VERIFY(arrived(expected));
    QVERIFY2(held.elapsed() >= 100, qPrintable(QString::number(held.elapsed())));

    // The area appears: the switches say where they stand; it goes and comes back: again.
    auto area = std::make_unique<test::TestArea>(name, kOpenFalconSize);
    writeRecord(*area, FlightRecord{});
    expected << QStringLiteral("SimArmMasterArm press") << QStringLiteral("SimLandingGearUp press");
    BOARD_VERIFY(arrived(expected));
    area.reset();
    BOARD_VERIFY(server->waitForLine(
        QStringLiteral("status: simulator gone: values are the last ones read"), 15000));
    area = std::make_unique<test::TestArea>(name, kOpenFalconSize);
    writeRecord(*area, FlightRecord{});
    expected << QStringLiteral("SimArmMasterArm press") << QStringLiteral("SimLandingGearUp press");
    BOARD_VERIFY(arrived(expected));
}

void PanelBoardsTest::bouncingContactIsOnePress() {
    const std::string name = test::uniqueAreaName();
    // No area: nothing but the board's connection makes the switches say where they stand.
    EmulatedBoard board(QStringLiteral("SwitchPanel"));
    const QString pty = board.ptyPath();
    QVERIFY(!pty.isEmpty());
    QTemporaryDir runtime;
    auto server = inputServer(runtime, name, pty);
    const auto inputs = [&] { return inputsOf(*server, QStringLiteral("SwitchPanel")); };
    QStringList expected{QStringLiteral("SimSafeMasterArm press"),
                         QStringLiteral("SimLandingGearUp press")};
    BOARD_VERIFY(test::waitUntil([&] { return inputs() == expected; }, 15000));
    // The button's contact bounces 20 times in 3 ms on the way in and on the way out.
    QStringList bounce;
    for (const char* way : {"close", "open"}) {
        for (int i = 0; i < 20; ++i)
            bounce << QStringLiteral("+150 %1 8 G")
                          .arg(
                              QLatin1String(i % 2 == 0 ? way : (way[0] == 'c' ? "open" : "close")));
        bounce << QStringLiteral("+150 %1 8 G").arg(QLatin1String(way));
        bounce << QStringLiteral("+50000 %1 8 G").arg(QLatin1String(way));
    }
    // Then the lever, so that the test knows when everything before it has arrived.
    bounce << QStringLiteral("+20000 close 7 G");
    board.drive(bounce);
    expected << QStringLiteral("SimICPTILS down") << QStringLiteral("SimICPTILS up")
             << QStringLiteral("SimLandingGearDown press");
    BOARD_VERIFY(test::waitUntil([&] { return inputs().size() >= expected.size(); }, 15000));
    QCOMPARE(inputs(), expected);
}

void PanelBoardsTest::heldButtonIsReleasedWhenTheBoardIsUnplugged() {
    const std::string name = test::uniqueAreaName();
    // No area: nothing but the board's connection makes the switches say where they stand.
    auto board = std::make_unique<EmulatedBoard>(QStringLiteral("SwitchPanel"));
    const QString pty = board->ptyPath();
    QVERIFY(!pty.isEmpty());
    QTemporaryDir runtime;
    auto server = inputServer(runtime, name, pty);
    QVERIFY(server->waitForLine(
        QStringLiteral("panel: %1: board \"SwitchPanel\" connected").arg(pty), 15000));
    board->drive({QStringLiteral("close 8 G")});
    BOARD_VERIFY(test::waitUntil(
        [&] {
            return inputsOf(*server, QStringLiteral("SwitchPanel"))
                .contains(QStringLiteral("SimICPTILS down"));
        },
        15000));
    QVERIFY(!server->output().contains(QStringLiteral("panel: SwitchPanel: released")));
    board.reset(); // unplugged: its pty goes
    BOARD_VERIFY(server->waitForLine(QStringLiteral("panel: SwitchPanel: released"), 15000));
}

void PanelBoardsTest::encoderCountsEveryDetentSlowAndFast() {
    const std::string name = test::uniqueAreaName();
    // No area: nothing but the board's connection makes the switches say where they stand.
    EmulatedBoard board(QStringLiteral("HeadingKnob"));
    const QString pty = board.ptyPath();
    QVERIFY(!pty.isEmpty());
    QTemporaryDir runtime;
    auto server = inputServer(runtime, name, pty);
    QVERIFY(server->waitForLine(
        QStringLiteral("panel: %1: board \"HeadingKnob\" connected").arg(pty), 15000));
    const auto count = [&](const char* action) {
        return inputsOf(*server, QStringLiteral("HeadingKnob"))
            .count(QLatin1String(action) + QStringLiteral(" press"));
    };
    const auto counted = [&](int increases, int decreases) {
        // Inputs arrive in order: once the last decrease is in, every increase before it is.
        const bool arrived = test::waitUntil(
            [&] {
                return count("SimHsiHdgDecBy1") >= decreases &&
                       count("SimHsiHdgIncBy1") >= increases;
            },
            20000);
        return arrived && count("SimHsiHdgIncBy1") == increases &&
               count("SimHsiHdgDecBy1") == decreases;
    };
    // Slowly: 20 ms an edge, 80 ms a detent.
    board.drive(detents(10, true, 20000) + detents(10, false, 20000));
    BOARD_VERIFY(counted(10, 10));
    // Fast: 0.5 ms an edge, 2 ms a detent.
    board.drive(detents(10, true, 500) + detents(10, false, 500));
    BOARD_VERIFY(counted(20, 20));
    // One more the other way shows that nothing of the fast turns came late.
    board.drive(detents(1, true, 20000));
    BOARD_VERIFY(counted(21, 20));
}

void PanelBoardsTest::keypadKeysAreHeld() {
    const std::string name = test::uniqueAreaName();
    // No area: nothing but the board's connection makes the switches say where they stand.
    EmulatedBoard board(QStringLiteral("IcpKeypad"));
    const QString pty = board.ptyPath();
    QVERIFY(!pty.isEmpty());
    QTemporaryDir runtime;
    auto server = inputServer(runtime, name, pty);
    QVERIFY(server->waitForLine(QStringLiteral("panel: %1: board \"IcpKeypad\" connected").arg(pty),
                                15000));
    // Row 1 (pin 3), column 2 (pin 8): key 7, STPT; then the first and the last key together.
    board.drive({QStringLiteral("close 3 8"), QStringLiteral("+60000 open 3 8"),
                 QStringLiteral("+60000 close 2 6"), QStringLiteral("+30000 close 5 10"),
                 QStringLiteral("+60000 open 2 6"), QStringLiteral("+30000 open 5 10")});
    const QStringList expected{
        QStringLiteral("SimICPStpt down"), QStringLiteral("SimICPStpt up"),
        QStringLiteral("SimICPTILS down"), QStringLiteral("SimICPCLEAR down"),
        QStringLiteral("SimICPTILS up"),   QStringLiteral("SimICPCLEAR up")};
    BOARD_VERIFY(test::waitUntil(
        [&] { return inputsOf(*server, QStringLiteral("IcpKeypad")).size() >= expected.size(); },
        15000));
    QCOMPARE(inputsOf(*server, QStringLiteral("IcpKeypad")), expected);
}

// KnobBoard (tests/panels/sketches): a selector on pins 2..5, one on a five-step ladder on A0
// (position i at i * 1.25 V), a knob as 16 steps on A1 and one as three detents on A2.
void PanelBoardsTest::selectorsPressEachPositionOnceWithoutChatter() {
    const std::string name = test::uniqueAreaName();
    // The selector on pins at its third position, the ladder at its fourth, the detents knob
    // in the middle.
    EmulatedBoard board(QStringLiteral("KnobBoard"),
                        {QStringLiteral("close 4 G"), QStringLiteral("adc 0 3750"),
                         QStringLiteral("adc 1 0"), QStringLiteral("adc 2 2500")});
    const QString pty = board.ptyPath();
    QVERIFY(!pty.isEmpty());
    QTemporaryDir runtime;
    auto server = inputServer(runtime, name, pty);
    const auto inputs = [&] { return inputsOf(*server, QStringLiteral("KnobBoard")); };
    // Connected: each selector and the detents knob say where they stand; the steps knob has
    // no position to say.
    QStringList expected = presses({QStringLiteral("SimHsiNav"), QStringLiteral("SimCmdsModeSemi"),
                                    QStringLiteral("SimRangeMid")});
    BOARD_VERIFY(test::waitUntil([&] { return inputs() == expected; }, 15000));

    // The ladder turned down to its first position, held on the boundary with its second with
    // 6 counts of noise each way for 300 ms, then up to its last, held on the boundary between
    // its second and third on the way.
    QStringList commands = ramp(0, 3750, 0, 50, 5000);
    commands += noise(0, 595, 655, 30, 10000);
    commands += ramp(0, 655, 1875, 50, 5000);
    commands += noise(0, 1845, 1905, 30, 10000);
    commands += ramp(0, 1905, 5000, 50, 5000);
    expected += presses({QStringLiteral("SimCmdsModeMan"), QStringLiteral("SimCmdsModeStby"),
                         QStringLiteral("SimCmdsModeOff"), QStringLiteral("SimCmdsModeStby"),
                         QStringLiteral("SimCmdsModeMan"), QStringLiteral("SimCmdsModeSemi"),
                         QStringLiteral("SimCmdsModeAuto")});
    // The rotary selector from its third position to the fourth, then back to the first, 20 ms
    // between two contacts where none is closed (the last position stays).
    for (const auto& [from, to] : {std::pair{4, 5}, {5, 4}, {4, 3}, {3, 2}})
        commands << QStringLiteral("+20000 open %1 G").arg(from)
                 << QStringLiteral("+20000 close %1 G").arg(to);
    expected += presses({QStringLiteral("SimHsiIlsNav"), QStringLiteral("SimHsiNav"),
                         QStringLiteral("SimHsiTcn"), QStringLiteral("SimHsiIlsTcn")});
    board.drive(commands);
    // The selector's last press comes after everything of the ladder's.
    BOARD_VERIFY(test::waitUntil(
        [&] { return inputs().contains(QStringLiteral("SimHsiIlsTcn press")); }, 20000));
    QCOMPARE(inputs(), expected);
}

void PanelBoardsTest::potStepsCountTheWholeTravelEachWay() {
    const std::string name = test::uniqueAreaName();
    EmulatedBoard board(QStringLiteral("KnobBoard"),
                        {QStringLiteral("close 2 G"), QStringLiteral("adc 0 0"),
                         QStringLiteral("adc 1 0"), QStringLiteral("adc 2 2500")});
    const QString pty = board.ptyPath();
    QVERIFY(!pty.isEmpty());
    QTemporaryDir runtime;
    auto server = inputServer(runtime, name, pty);
    const auto inputs = [&] { return inputsOf(*server, QStringLiteral("KnobBoard")); };
    QStringList expected =
        presses({QStringLiteral("SimHsiIlsTcn"), QStringLiteral("SimCmdsModeOff"),
                 QStringLiteral("SimRangeMid")});
    BOARD_VERIFY(test::waitUntil([&] { return inputs() == expected; }, 15000));

    // The steps knob from one end to the other and back, slowly (20 mV every 4 ms), with
    // noise on a step boundary (5000 / 16 mV a step) on the way up, then fast (250 mV every
    // 4 ms); every step each way once. Turned fast, the knob stays 20 ms at each end (five of
    // the library's reads, every 4 ms or a little more): an end held one 4 ms step may fall
    // between two reads, and its last step is then never seen.
    QStringList commands = ramp(1, 0, 2344, 20, 4000);
    commands += noise(1, 2314, 2374, 30, 10000);
    commands += ramp(1, 2374, 5000, 20, 4000);
    commands += ramp(1, 5000, 0, 20, 4000);
    commands += ramp(1, 0, 5000, 250, 4000);
    commands += QStringLiteral("+20000 adc 1 5000");
    commands += ramp(1, 5000, 0, 250, 4000);
    commands += QStringLiteral("+20000 adc 1 0");
    for (int i = 0; i < 16; ++i)
        expected << QStringLiteral("SimTrimNoseUp press");
    for (int i = 0; i < 16; ++i)
        expected << QStringLiteral("SimTrimNoseDown press");
    // The detents knob from the middle to one end, to the other and back.
    commands += ramp(2, 2500, 0, 50, 5000);
    commands += ramp(2, 0, 5000, 50, 5000);
    commands += ramp(2, 5000, 0, 50, 5000);
    board.drive(commands);
    const auto count = [&](const char* action) {
        return inputs().count(QLatin1String(action) + QStringLiteral(" press"));
    };
    BOARD_VERIFY(test::waitUntil([&] { return count("SimRangeShort") > 1; }, 20000));
    QCOMPARE(count("SimTrimNoseUp"), 32);
    QCOMPARE(count("SimTrimNoseDown"), 32);
    // Slowly, one step an input: up then down in order.
    QCOMPARE(inputs().mid(3, 32), expected.mid(3));
    QCOMPARE(inputs().mid(inputs().size() - 5),
             presses({QStringLiteral("SimRangeShort"), QStringLiteral("SimRangeMid"),
                      QStringLiteral("SimRangeLong"), QStringLiteral("SimRangeMid"),
                      QStringLiteral("SimRangeShort")}));
}

} // namespace zavrix

QTEST_GUILESS_MAIN(zavrix::PanelBoardsTest)
#include "panelboards_test.moc"
