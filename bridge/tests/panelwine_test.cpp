// Panel boards pressing the simulator's controls, every part real: the example sketches on
// emulated Unos (avrboard, a pty each), zavrix-server with --panel serial:PTY, a key file of the
// test's own and --input-listen, and zavrix-bridge.exe --input under Wine on an Xvfb display with
// the falcon stand-in in front. What the stand-in's window and its DirectInput keyboard get is
// compared, key for key and in order, with what the key file binds. One prefix and one display
// for the run; each case starts its own boards, server, stand-in and bridge.

#include "panels/knobcontacts.h"
#include "serverprocess.h"
#include "support/freeport.h"
#include "support/waituntil.h"
#include "tests/emulateduno.h"
#include "tests/standinkeys.h"
#include "tests/winesession.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace zavrix::bridge::test {
namespace {

using zavrix::test::detents;
using zavrix::test::waitUntil;

const char* const kLinkKey = "8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";
constexpr int kPatienceMs = kWinePatienceMs;

// The key file's modifier bits (field 5 and 7).
constexpr unsigned kShift = 1, kCtrl = 2, kAlt = 4;
// The keys the stand-in sees for them, pressed in this order and let go the other way round.
constexpr std::pair<unsigned, unsigned> kModifierKeys[] = {
    {kCtrl, 0x1D}, {kShift, 0x2A}, {kAlt, 0x38}};

struct Binding {
    const char* callback;
    unsigned code;
    unsigned modifiers;
    // A key typed first, for a combination (0: none).
    unsigned firstCode = 0;
    unsigned firstModifiers = 0;
};

// A distinct key for every action of the three sketches the cases use, with every modifier, a
// combination and extended keys among them.
const Binding kBindings[] = {
    {"SimLandingGearUp", 0x22, 0},           // G
    {"SimLandingGearDown", 0x22, kShift},    // Shift+G
    {"SimArmMasterArm", 0x1E, kCtrl},        // Ctrl+A
    {"SimSafeMasterArm", 0x1F, kCtrl},       // Ctrl+S
    {"SimSimMasterArm", 0x32, kCtrl | kAlt}, // Ctrl+Alt+M
    {"SimHookToggle", 0x23, 0, 0x25, kCtrl}, // Ctrl+K, then H
    {"SimICPTILS", 0x14, 0},                 // T
    {"SimHsiHdgIncBy1", 0xC8, kShift},       // Shift+Up (extended)
    {"SimHsiHdgDecBy1", 0xD0, kShift},       // Shift+Down (extended)
    {"SimICPStpt", 0x08, 0},                 // 7
    {"SimICPCLEAR", 0x2E, kAlt},             // Alt+C
};

const Binding& binding(const std::string& callback) {
    for (const Binding& b : kBindings) {
        if (callback == b.callback)
            return b;
    }
    throw std::logic_error("no binding for " + callback);
}

// The key file in the simulator's format, as a user's would be: a comment, a title line, and a
// joystick's button bound before the key of the same callback, which is passed over.
QByteArray keyFileText() {
    const auto hex = [](unsigned code) {
        return code == 0 ? QStringLiteral("0")
                         : QStringLiteral("0X") + QString::number(code, 16).toUpper();
    };
    QString text = QStringLiteral("# the panels' actions\r\n"
                                  "SimDoNothing -1 0 0XFFFFFFFF 0 0 0 -1 \"Panels\"\r\n"
                                  "SimLandingGearUp -1 1 0X4 0 0 0 1 \"a joystick's button\"\r\n");
    for (const Binding& b : kBindings)
        text += QStringLiteral("%1 -1 0 %2 %3 %4 %5 1 \"%1\"\r\n")
                    .arg(QLatin1String(b.callback), hex(b.code))
                    .arg(b.modifiers)
                    .arg(hex(b.firstCode))
                    .arg(b.firstModifiers);
    return text.toLatin1();
}

void keyDown(unsigned code, unsigned modifiers, Strokes& out) {
    for (const auto& [bit, key] : kModifierKeys) {
        if (modifiers & bit)
            out.push_back({true, key});
    }
    out.push_back({true, code});
}

void keyUp(unsigned code, unsigned modifiers, Strokes& out) {
    out.push_back({false, code});
    for (auto it = std::rbegin(kModifierKeys); it != std::rend(kModifierKeys); ++it) {
        if (modifiers & it->first)
            out.push_back({false, it->second});
    }
}

// What the window gets for a press of the action: its first key, if any, then its key.
Strokes press(const std::string& callback, int times = 1) {
    const Binding& b = binding(callback);
    Strokes out;
    for (int i = 0; i < times; ++i) {
        if (b.firstCode != 0) {
            keyDown(b.firstCode, b.firstModifiers, out);
            keyUp(b.firstCode, b.firstModifiers, out);
        }
        keyDown(b.code, b.modifiers, out);
        keyUp(b.code, b.modifiers, out);
    }
    return out;
}

Strokes down(const std::string& callback) {
    Strokes out;
    keyDown(binding(callback).code, binding(callback).modifiers, out);
    return out;
}

Strokes up(const std::string& callback) {
    Strokes out;
    keyUp(binding(callback).code, binding(callback).modifiers, out);
    return out;
}

Strokes operator+(Strokes a, const Strokes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class BoardsIntoTheSimulator : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("ZAVRIX_MIRROR_KEY", kLinkKey, 1);
        QFile keys(m_folder.filePath(QStringLiteral("BMS.key")));
        ASSERT_TRUE(keys.open(QIODevice::WriteOnly) && keys.write(keyFileText()) > 0);
    }
    void TearDown() override {
        // The boards first: nothing may hand in a key while the rest goes.
        m_boards.clear();
        m_server.reset();
        for (auto it = m_wine.rbegin(); it != m_wine.rend(); ++it)
            (*it)->interrupt();
        ::unsetenv("ZAVRIX_MIRROR_KEY");
    }

    // A board running a sketch, its contacts set before the sketch starts.
    EmulatedUno& plugIn(const QString& sketch, const QStringList& contacts = {}) {
        m_boards.push_back(std::make_unique<EmulatedUno>(
            QStringLiteral(AVRBOARD_PATH), QStringLiteral(SKETCH_DIR "/%1.elf").arg(sketch)));
        EmulatedUno& board = *m_boards.back();
        if (!contacts.isEmpty()) {
            EXPECT_TRUE(board.drive(contacts));
        }
        EXPECT_TRUE(
            waitUntil([&] { return !board.pty().isEmpty() || !board.running(); }, kPatienceMs))
            << sketch.toStdString();
        return board;
    }

    // The stand-in in front, the server reading the boards plugged in so far, and the bridge
    // connected to it. The boards greet the server before the bridge is there, as a pilot's do:
    // the positions their switches said then were refused, and are typed once it has come.
    bool startCockpit() {
        m_standIn = &startWine(ZAVRIX_FALCON_STANDIN_EXE, {});
        // Its first window can take long on a loaded machine: once, more than the usual 30 s.
        if (!waitUntil(
                [&] {
                    return m_standIn->output().find("ready: window in front") != std::string::npos;
                },
                2 * kPatienceMs)) {
            ADD_FAILURE() << "the stand-in is not in front ("
                          << (m_standIn->running() ? "still starting" : "ended") << "):\n"
                          << m_standIn->output();
            return false;
        }
        m_directInput = m_standIn->output().find("dinput8 keyboard acquired") != std::string::npos;
        EXPECT_TRUE(m_directInput)
            << "DirectInput8 could not be used here: " << m_standIn->output();
        QStringList arguments{
            QStringLiteral("--interval"),     QStringLiteral("10"),
            QStringLiteral("--keys"),         m_folder.filePath(QStringLiteral("BMS.key")),
            QStringLiteral("--input-listen"), QStringLiteral("127.0.0.1:%1").arg(m_port)};
        for (const auto& board : m_boards)
            arguments << QStringLiteral("--panel") << QStringLiteral("serial:") + board->pty();
        m_server = std::make_unique<zavrix::test::ServerProcess>(
            m_folder, "zavrix-panel-wine-" + std::to_string(::getpid()), arguments, QString(),
            [](QProcessEnvironment& environment) {
                environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                                   QStringLiteral("zavrix.panels.input.debug=true"));
            });
        for (const auto& board : m_boards) {
            if (!serverSays(QStringLiteral("panel: %1: board").arg(board->pty())))
                return false;
        }
        m_bridge =
            &startWine(ZAVRIX_BRIDGE_EXE, {"--input", "127.0.0.1:" + std::to_string(m_port)});
        return serverSays(QStringLiteral("input: bridge connected from "));
    }

    bool serverSays(const QString& text) {
        const bool said = m_server->waitForOutput(text, kPatienceMs);
        EXPECT_TRUE(said) << "no \"" << text.toStdString() << "\" from the server:\n" << log();
        return said;
    }

    // Waits until the window got as many keys as expected, then compares all it got, and the
    // same for the DirectInput keyboard.
    void expectTyped(const Strokes& expected) {
        for (const char* source : {"wm", "di"}) {
            if (std::string(source) == "di" && !m_directInput)
                continue;
            const bool arrived = waitUntil(
                [&] { return seen(*m_standIn, source).size() >= expected.size(); }, kPatienceMs);
            EXPECT_TRUE(arrived) << source << "\n" << log();
            EXPECT_EQ(strokes(seen(*m_standIn, source)), expected) << source << "\n" << log();
        }
    }

    std::string log() {
        std::string text = m_server ? (m_server->output() + m_server->errors()).toStdString() : "";
        if (m_bridge)
            text += "--- bridge\n" + m_bridge->output();
        if (m_standIn)
            text += "--- stand-in\n" + m_standIn->output();
        return text;
    }

    WineProcess& startWine(const std::string& program, const std::vector<std::string>& args) {
        m_wine.push_back(g_session->start(program, args));
        return *m_wine.back();
    }

    QTemporaryDir m_folder;
    const std::uint16_t m_port = zavrix::test::freePort();
    std::vector<std::unique_ptr<EmulatedUno>> m_boards;
    std::unique_ptr<zavrix::test::ServerProcess> m_server;
    std::vector<std::unique_ptr<WineProcess>> m_wine;
    WineProcess* m_standIn = nullptr;
    WineProcess* m_bridge = nullptr;
    bool m_directInput = false;
};

TEST_F(BoardsIntoTheSimulator, SwitchesTypeTheirPositionOnConnectAndEveryChange) {
    // The gear lever down and the master arm at SIM before the board starts.
    EmulatedUno& board = plugIn(QStringLiteral("SwitchPanel"),
                                {QStringLiteral("close 7 G"), QStringLiteral("close 6 G")});
    // Connected before the bridge: the master arm and the lever are typed once it comes, once;
    // the toggle has no position.
    ASSERT_TRUE(startCockpit());
    const Strokes positions = press("SimSimMasterArm") + press("SimLandingGearDown");
    Strokes expected = positions;
    expectTyped(expected);
    // Plugged into the running cockpit (a power cycle): they say where they stand again.
    ASSERT_TRUE(board.reset());
    expected = expected + positions;
    expectTyped(expected);

    // Every position of the master arm, the lever both ways and the toggle flipped both ways,
    // 20 ms apart (the debounce is 5 ms).
    ASSERT_TRUE(board.drive({QStringLiteral("+20000 open 6 G"), QStringLiteral("+20000 close 5 G"),
                             QStringLiteral("+20000 open 5 G"), QStringLiteral("+20000 close 6 G"),
                             QStringLiteral("+20000 open 7 G"), QStringLiteral("+20000 close 4 G"),
                             QStringLiteral("+20000 close 7 G"), QStringLiteral("+20000 open 4 G"),
                             QStringLiteral("+20000 open 6 G"), QStringLiteral("+20000 close 5 G"),
                             QStringLiteral("+20000 open 7 G")}));
    expected = expected + press("SimSafeMasterArm") + press("SimArmMasterArm") +
               press("SimSafeMasterArm") + press("SimSimMasterArm") + press("SimLandingGearUp") +
               press("SimHookToggle") + press("SimLandingGearDown") + press("SimHookToggle") +
               press("SimSafeMasterArm") + press("SimArmMasterArm") + press("SimLandingGearUp");
    expectTyped(expected);

    // Plugged in again, the lever put down as the board starts: the positions they stand in
    // then.
    ASSERT_TRUE(board.drive({QStringLiteral("reset"), QStringLiteral("close 7 G")}));
    expected = expected + press("SimArmMasterArm") + press("SimLandingGearDown");
    expectTyped(expected);
}

TEST_F(BoardsIntoTheSimulator, AButtonHeld100MsHoldsItsKeyAboutAsLong) {
    EmulatedUno& board = plugIn(QStringLiteral("SwitchPanel"));
    ASSERT_TRUE(startCockpit());
    const Strokes positions = press("SimSafeMasterArm") + press("SimLandingGearUp");
    Strokes expected = positions;
    expectTyped(expected);
    // The release is written 100 ms of wall time after the key is seen down. Played as one
    // sequence in emulated time, a board that had fallen behind the wall clock (a loaded
    // machine) would catch up faster than real time and play the hold shorter. The lever after
    // it shows that nothing else came.
    ASSERT_TRUE(board.drive({QStringLiteral("close 8 G")}));
    expected = expected + down("SimICPTILS");
    expectTyped(expected);
    QElapsedTimer sinceDown;
    sinceDown.start();
    ASSERT_TRUE(zavrix::test::waitUntil([&] { return sinceDown.elapsed() >= 100; }, 1000));
    ASSERT_TRUE(board.drive({QStringLiteral("open 8 G"), QStringLiteral("+20000 close 7 G")}));
    expected = expected + up("SimICPTILS") + press("SimLandingGearDown");
    expectTyped(expected);
    // The system's stamps of the key's down and up (ms), as it typed them: a press would be
    // the 40 ms of --input-press-ms, a key left held would go up only after the bridge's 10 s.
    // The down was typed before it was seen, so the hold is at least the 100 ms (less a tick
    // of the stamps' clock); a loaded machine may only make it longer.
    const auto keys = seen(*m_standIn, "wm");
    const std::size_t at = positions.size();
    ASSERT_GT(keys.size(), at + 1);
    const unsigned long heldMs = keys[at + 1].stamp - keys[at].stamp;
    EXPECT_GE(heldMs, 99u) << log();
    EXPECT_LE(heldMs, 5000u) << log();
}

TEST_F(BoardsIntoTheSimulator, AKeyHeldWhenTheBoardRestartsOrIsUnpluggedIsLetGo) {
    EmulatedUno& board = plugIn(QStringLiteral("SwitchPanel"));
    ASSERT_TRUE(startCockpit());
    const Strokes positions = press("SimSafeMasterArm") + press("SimLandingGearUp");
    Strokes expected = positions;
    expectTyped(expected);
    ASSERT_TRUE(board.drive({QStringLiteral("close 8 G")}));
    expected = expected + down("SimICPTILS");
    expectTyped(expected);
    // A power cycle with the button still pressed: the key goes up before the switches say
    // where they stand, and the button, pressed all along, is down again once the board is back.
    ASSERT_TRUE(board.reset());
    expected = expected + up("SimICPTILS") + positions + down("SimICPTILS");
    expectTyped(expected);
    board.unplug();
    expected = expected + up("SimICPTILS");
    expectTyped(expected);
    EXPECT_TRUE(serverSays(QStringLiteral("panel: SwitchPanel: released")));
}

TEST_F(BoardsIntoTheSimulator, TwoBoardsOfOneNameHoldTheirKeysApart) {
    // The same sketch on two Unos: both say "SwitchPanel".
    EmulatedUno& first = plugIn(QStringLiteral("SwitchPanel"));
    EmulatedUno& second = plugIn(QStringLiteral("SwitchPanel"));
    ASSERT_TRUE(startCockpit());
    const auto downsSaid = [&] {
        return m_server->output().count(
            QStringLiteral("panel: SwitchPanel: input SimICPTILS down"));
    };
    // Each says where its switches stand when the bridge comes.
    const Strokes positions = press("SimSafeMasterArm") + press("SimLandingGearUp");
    Strokes expected = positions + positions;
    expectTyped(expected);
    ASSERT_TRUE(first.drive({QStringLiteral("close 8 G")}));
    expected = expected + down("SimICPTILS");
    expectTyped(expected);
    // Both hold the key; the first lets go, and the second's lever comes after: the key stays
    // down.
    ASSERT_TRUE(second.drive({QStringLiteral("close 8 G"), QStringLiteral("+50000 close 7 G")}));
    expected = expected + press("SimLandingGearDown");
    expectTyped(expected);
    ASSERT_TRUE(first.drive({QStringLiteral("open 8 G"), QStringLiteral("+50000 close 4 G")}));
    expected = expected + press("SimHookToggle");
    expectTyped(expected);
    // Both hold it again, and the first is unplugged: still down.
    ASSERT_TRUE(first.drive({QStringLiteral("close 8 G")}));
    ASSERT_TRUE(waitUntil([&] { return downsSaid() == 3; }, kPatienceMs)) << log();
    first.unplug();
    ASSERT_TRUE(serverSays(QStringLiteral("panel: SwitchPanel: released")));
    ASSERT_TRUE(second.drive({QStringLiteral("close 4 G")}));
    expected = expected + press("SimHookToggle");
    expectTyped(expected);
    // The second lets go: up.
    ASSERT_TRUE(second.drive({QStringLiteral("open 8 G")}));
    expected = expected + up("SimICPTILS");
    expectTyped(expected);
}

TEST_F(BoardsIntoTheSimulator, AKnobTurnedFastTypesEveryDetent) {
    EmulatedUno& board = plugIn(QStringLiteral("HeadingKnob"));
    ASSERT_TRUE(startCockpit());
    // 10 detents each way at 2 ms a detent (0.5 ms an edge), then one slowly: it comes last, so
    // nothing of the fast turns came late.
    ASSERT_TRUE(
        board.drive(detents(10, true, 500) + detents(10, false, 500) + detents(1, true, 20000)));
    expectTyped(press("SimHsiHdgIncBy1", 10) + press("SimHsiHdgDecBy1", 10) +
                press("SimHsiHdgIncBy1"));
}

TEST_F(BoardsIntoTheSimulator, KeypadKeysAreHeldWithTheirModifiers) {
    EmulatedUno& board = plugIn(QStringLiteral("IcpKeypad"));
    ASSERT_TRUE(startCockpit());
    // Row 1 (pin 3), column 2 (pin 8): key 7, STPT; then row 3 (pin 5), column 4 (pin 10): key
    // 19, CLEAR, bound with Alt.
    ASSERT_TRUE(
        board.drive({QStringLiteral("close 3 8"), QStringLiteral("+60000 open 3 8"),
                     QStringLiteral("+60000 close 5 10"), QStringLiteral("+60000 open 5 10")}));
    expectTyped(down("SimICPStpt") + up("SimICPStpt") + down("SimICPCLEAR") + up("SimICPCLEAR"));
}

} // namespace
} // namespace zavrix::bridge::test

int main(int argc, char** argv) {
    using namespace zavrix::bridge::test;
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return runAllTestsUnderWine(ZAVRIX_XVFB, ZAVRIX_WINE, ZAVRIX_WINESERVER);
}
