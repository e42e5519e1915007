// zavrix-bridge.exe --input under real Wine on an Xvfb display: the server's end is the real
// BridgeLink in this process; the simulator is a stand-in window (falcon-standin.exe) that
// prints what its window messages and a DirectInput8 keyboard get. One prefix and one display
// for the whole run; each case starts its own stand-in, which takes the focus, and its own
// bridge on a port of its own.

#include "core/inputkey.h"
#include "input/bridgelink.h"
#include "support/freeport.h"
#include "support/waituntil.h"
#include "tests/standinkeys.h"
#include "tests/winesession.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace zavrix::bridge::test {
namespace {

using mirror::InputCommand;
using mirror::InputOutcome;
using mirror::KeyAction;
using zavrix::test::waitUntil;

// 64 hex digits, the text form of a 32-byte key. The bridge gets it through the environment; the
// server gets the same text parsed by key().
const char* const kKeyText = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const char* const kOtherKeyText =
    "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
constexpr int kPatienceMs = kWinePatienceMs;

// Only for text known to be a key, like the constants above: the result is used without asking
// whether it could be parsed.
mirror::Key key(const char* text) {
    return *mirror::parseKey(text);
}

class Lines {
public:
    void add(const QString& line) { m_lines.push_back(line.toStdString()); }
    int count(const std::string& text) const {
        int found = 0;
        for (const auto& line : m_lines)
            found += line.find(text) != std::string::npos ? 1 : 0;
        return found;
    }
    std::string all() const {
        std::string text;
        for (const auto& line : m_lines)
            text += line + "\n";
        return text;
    }

private:
    std::vector<std::string> m_lines;
};

// The server's end, as zavrix-server --input-listen runs it.
class Server {
public:
    // The callbacks hold this, so a Server must not move once built; the fixture hands it out in a
    // unique_ptr, which a test can also reset to end the server.
    Server(std::uint16_t port, InputLinkKey key)
        : m_link(BridgeLinkConfig{{"127.0.0.1", port}, std::move(key)},
                 [this](const QString& line) { lines.add(line); }) {
        m_link.onResult([this](const mirror::InputResult& result) { results.push_back(result); });
    }
    bool start() { return m_link.start(); }
    BridgeLink& link() { return m_link; }
    // Sends command and waits for its result.
    std::optional<mirror::InputResult> run(const InputCommand& command) {
        // Noted before sending, so the result awaited is the next one to come: with two already
        // there it is results[2]. Ids are not compared, so no other command may be open while this
        // runs. nullopt means that the link did not take the command or that no result came in
        // time.
        const std::size_t before = results.size();
        if (!m_link.send(command))
            return std::nullopt;
        if (!waitUntil([&] { return results.size() > before; }, kPatienceMs))
            return std::nullopt;
        return results[before];
    }

    Lines lines;
    std::vector<mirror::InputResult> results;

private:
    // Last, so it is destroyed first, while the lines and results its callbacks write to still
    // exist.
    BridgeLink m_link;
};

class InputUnderWine : public testing::Test {
protected:
    // A program gets its environment when it starts, so the key must be set before startBridge().
    // Changing it later reaches only programs started after that.
    void SetUp() override { ::setenv("ZAVRIX_MIRROR_KEY", kKeyText, 1); }
    void TearDown() override {
        // googletest runs TearDown after a failed ASSERT as well, so the programs in the list are
        // stopped however the test ended.
        interruptLastFirst(m_processes);
        ::unsetenv("ZAVRIX_MIRROR_KEY");
    }
    // The reference stays good while more programs are started, because the list holds pointers to
    // them.
    WineProcess& start(const std::string& program, const std::vector<std::string>& args) {
        return startIn(m_processes, program, args);
    }
    // A stand-in window in front, reading its keys both ways.
    WineProcess& startStandIn(const std::string& program = ZAVRIX_FALCON_STANDIN_EXE) {
        WineProcess& standIn = start(program, {});
        // Waits until the window is in front. The one started last has the focus, which is how a
        // test puts another program before the simulator. EXPECT and not ASSERT, as ASSERT cannot
        // be used in a function that returns a value.
        EXPECT_TRUE(says(standIn, "ready: window in front")) << standIn.output();
        return standIn;
    }
    WineProcess& startBridge(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--input", "127.0.0.1:" + std::to_string(m_port)});
        return start(ZAVRIX_BRIDGE_EXE, args);
    }
    std::unique_ptr<Server> startServer(InputLinkKey linkKey = {key(kKeyText), false, "a test"}) {
        auto server = std::make_unique<Server>(m_port, std::move(linkKey));
        EXPECT_TRUE(server->start()) << server->link().errorString().toStdString();
        return server;
    }
    bool connected(Server& server, const WineProcess& bridge) {
        const bool up = waitUntil([&] { return server.link().connected(); }, kPatienceMs);
        EXPECT_TRUE(up) << server.lines.all() << bridge.output();
        return up;
    }

    const std::uint16_t m_port = zavrix::test::freePort();
    CasePrograms m_processes;
};

constexpr std::uint8_t kShift = mirror::kModShift, kCtrl = mirror::kModCtrl, kAlt = mirror::kModAlt;

TEST_F(InputUnderWine, PressesReachTheWindowAndDirectInputAsScanCodes) {
    auto& standIn = startStandIn();
    auto server = startServer();
    auto& bridge = startBridge();
    ASSERT_TRUE(connected(*server, bridge));
    const bool directInput =
        standIn.output().find("dinput8 keyboard acquired") != std::string::npos;

    // strokes is what is sent, keys what the window and DirectInput must both report. An extended
    // key keeps its top bit here: 0xC8 is expected as 0xC8.
    struct Case {
        const char* what;
        std::vector<mirror::KeyStroke> strokes;
        Strokes keys;
    };
    const std::vector<Case> cases{
        {"a plain key", {{0x1E, 0}}, {{true, 0x1E}, {false, 0x1E}}},
        {"shift", {{0x1E, kShift}}, {{true, 0x2A}, {true, 0x1E}, {false, 0x1E}, {false, 0x2A}}},
        {"ctrl", {{0x2E, kCtrl}}, {{true, 0x1D}, {true, 0x2E}, {false, 0x2E}, {false, 0x1D}}},
        {"alt", {{0x20, kAlt}}, {{true, 0x38}, {true, 0x20}, {false, 0x20}, {false, 0x38}}},
        {"all three",
         {{0x30, kShift | kCtrl | kAlt}},
         {{true, 0x1D},
          {true, 0x2A},
          {true, 0x38},
          {true, 0x30},
          {false, 0x30},
          {false, 0x38},
          {false, 0x2A},
          {false, 0x1D}}},
        {"an extended key (up arrow)", {{0xC8, 0}}, {{true, 0xC8}, {false, 0xC8}}},
        {"an extended key with a modifier (right ctrl + home)",
         {{0xC7, kShift}},
         {{true, 0x2A}, {true, 0xC7}, {false, 0xC7}, {false, 0x2A}}},
        {"a combination of two strokes",
         {{0x25, kCtrl}, {0x13, 0}},
         {{true, 0x1D}, {true, 0x25}, {false, 0x25}, {false, 0x1D}, {true, 0x13}, {false, 0x13}}},
    };
    std::uint32_t id = 100;
    for (const auto& c : cases) {
        const std::size_t wmBefore = seen(standIn, "wm").size();
        const std::size_t diBefore = seen(standIn, "di").size();
        const auto result = server->run({++id, KeyAction::Press, 30, c.strokes});
        ASSERT_TRUE(result) << c.what << "\n" << bridge.output();
        EXPECT_EQ(result->outcome, InputOutcome::Typed) << c.what << ": " << result->reason;
        // The result says that the bridge typed; the window reads its messages in its own time, so
        // their arrival is awaited apart.
        ASSERT_TRUE(waitUntil(
            [&] { return seen(standIn, "wm").size() >= wmBefore + c.keys.size(); }, kPatienceMs))
            << c.what << "\n"
            << standIn.output();
        auto wm = seen(standIn, "wm");
        EXPECT_EQ(strokes({wm.begin() + static_cast<long>(wmBefore), wm.end()}), c.keys) << c.what;
        if (directInput) {
            ASSERT_TRUE(
                waitUntil([&] { return seen(standIn, "di").size() >= diBefore + c.keys.size(); },
                          kPatienceMs))
                << c.what << "\n"
                << standIn.output();
            auto di = seen(standIn, "di");
            EXPECT_EQ(strokes({di.begin() + static_cast<long>(diBefore), di.end()}), c.keys)
                << c.what;
        }
    }
    EXPECT_TRUE(directInput) << "DirectInput8 could not be used here: " << standIn.output();
}

TEST_F(InputUnderWine, AHoldOf300MsIsReleased300MsLater) {
    auto& standIn = startStandIn();
    auto server = startServer();
    auto& bridge = startBridge();
    ASSERT_TRUE(connected(*server, bridge));
    const auto result = server->run({1, KeyAction::Press, 300, {{0x39, 0}}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, InputOutcome::Typed);
    ASSERT_TRUE(waitUntil(
        [&] { return seen(standIn, "wm").size() >= 2 && seen(standIn, "di").size() >= 2; },
        kPatienceMs))
        << standIn.output();
    const auto wm = seen(standIn, "wm");
    ASSERT_EQ(strokes(wm), (Strokes{{true, 0x39}, {false, 0x39}}));
    // The bridge lets go no sooner than 300 ms after it pressed, as the system stamped each key
    // when it was typed (its arrival may be held up by a loaded machine). The stamps and the
    // bridge's clock tick in whole milliseconds, and the bridge reads its clock just before it
    // types: one tick may fall between.
    EXPECT_GE(wm[1].stamp - wm[0].stamp, 299u) << standIn.output();
    const auto di = seen(standIn, "di");
    ASSERT_EQ(di.size(), 2u) << standIn.output();
    EXPECT_GE(di[1].stamp - di[0].stamp, 299u) << standIn.output();
}

TEST_F(InputUnderWine, ABurstOf100PressesArrivesWholeInOrderNoneDoubled) {
    auto& standIn = startStandIn();
    auto server = startServer();
    auto& bridge = startBridge();
    ASSERT_TRUE(connected(*server, bridge));
    Strokes expected;
    for (std::uint32_t i = 0; i < 100; ++i) {
        const auto code = static_cast<std::uint8_t>(0x02 + i % 10); // the digit row
        // Sent through the link and not with run(), which would wait for each result and never let
        // a queue build up.
        ASSERT_TRUE(server->link().send({i, KeyAction::Press, 5, {{code, 0}}}));
        expected.push_back({true, code});
        expected.push_back({false, code});
    }
    ASSERT_TRUE(waitUntil([&] { return server->results.size() >= 100; }, 60000)) << bridge.output();
    for (std::uint32_t i = 0; i < 100; ++i) {
        EXPECT_EQ(server->results[i].id, i);
        EXPECT_EQ(server->results[i].outcome, InputOutcome::Typed);
    }
    ASSERT_TRUE(waitUntil([&] { return seen(standIn, "wm").size() >= 200; }, kPatienceMs));
    // Comparing the whole list finds a key that is lost, doubled or out of order alike. Press 25,
    // for one, is 0x02 + 5 = 0x07 at entries 50 and 51.
    EXPECT_EQ(strokes(seen(standIn, "wm")), expected);
    ASSERT_TRUE(waitUntil([&] { return seen(standIn, "di").size() >= 200; }, kPatienceMs));
    EXPECT_EQ(strokes(seen(standIn, "di")), expected);
}

TEST_F(InputUnderWine, NothingIsTypedWhileAnotherProgramIsInFront) {
    auto& standIn = startStandIn();
    auto server = startServer();
    auto& bridge = startBridge();
    ASSERT_TRUE(connected(*server, bridge));
    auto& other = startStandIn(ZAVRIX_OTHER_WINDOW_EXE);
    const auto result = server->run({9, KeyAction::Press, 20, {{0x1E, kShift}}});
    ASSERT_TRUE(result) << bridge.output();
    EXPECT_EQ(result->outcome, InputOutcome::NotInFront);
    EXPECT_EQ(result->reason, "the simulator is not in front");
    ASSERT_TRUE(says(bridge, "input: not typed: the simulator is not in front (1 command "
                             "dropped so far)"))
        << bridge.output();
    // A key the bridge did type would have reached the one in front before its result came.
    EXPECT_TRUE(seen(other, "wm").empty()) << other.output();
    EXPECT_TRUE(seen(standIn, "wm").empty()) << standIn.output();
    EXPECT_TRUE(seen(standIn, "di").empty()) << standIn.output();
}

TEST_F(InputUnderWine, ABridgeWithAnotherKeyIsRefusedAndTypesNothing) {
    auto& standIn = startStandIn();
    auto server = startServer();
    ::setenv("ZAVRIX_MIRROR_KEY", kOtherKeyText, 1);
    // Started with the other key, while the server keeps the one it was given above.
    auto& bridge = startBridge();
    ASSERT_TRUE(says(bridge, "input: 127.0.0.1:" + std::to_string(m_port) +
                                 ": the server uses another key"))
        << bridge.output() << server->lines.all();
    ASSERT_TRUE(waitUntil([&] { return server->lines.count("the bridge uses another key") > 0; },
                          kPatienceMs))
        << server->lines.all();
    EXPECT_FALSE(server->link().connected());
    EXPECT_FALSE(server->link().send({1, KeyAction::Press, 20, {{0x1E, 0}}}));
    EXPECT_TRUE(seen(standIn, "wm").empty()) << standIn.output();
}

TEST_F(InputUnderWine, AKeyHeldWhenTheLinkIsCutIsReleasedAndTheBridgeComesBack) {
    auto& standIn = startStandIn();
    auto server = startServer();
    auto& bridge = startBridge();
    ASSERT_TRUE(connected(*server, bridge));
    const auto held = server->run({5, KeyAction::Down, 0, {{0x39, 0}}});
    ASSERT_TRUE(held);
    EXPECT_EQ(held->outcome, InputOutcome::Typed);
    // The result of a Down comes while the key is still held, so one entry in the window is right
    // here; the second can only be the release.
    ASSERT_TRUE(waitUntil([&] { return seen(standIn, "wm").size() == 1; }, kPatienceMs));

    server.reset(); // the server goes: the connection closes
    // No Up was sent: the bridge released the key itself when it lost the connection.
    ASSERT_TRUE(waitUntil([&] { return seen(standIn, "wm").size() == 2; }, kPatienceMs))
        << bridge.output();
    EXPECT_EQ(strokes(seen(standIn, "wm")), (Strokes{{true, 0x39}, {false, 0x39}}));
    ASSERT_TRUE(says(bridge, "connection lost (the server closed the connection), 1 held "
                             "keys released; trying again"))
        << bridge.output();

    // The server is back: the bridge finds it by itself and types again.
    server = startServer();
    ASSERT_TRUE(connected(*server, bridge));
    const auto again = server->run({6, KeyAction::Press, 20, {{0x1E, 0}}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->outcome, InputOutcome::Typed);
    // Once for each server. The loss is told once, however often the bridge tried while no server
    // was there.
    EXPECT_EQ(bridge.count(": connected"), 2) << bridge.output();
    EXPECT_EQ(bridge.count("connection lost"), 1) << bridge.output();
}

TEST_F(InputUnderWine, OnOnePcWithoutAKeyTheBridgeMakesInputKeyAndTheServerReadsIt) {
    ::unsetenv("ZAVRIX_MIRROR_KEY");
    // A config folder of its own inside the session's folder, so the key file of the user running
    // the test is neither read nor written. The port in its name tells it from other such folders.
    const auto config = g_session->folder() / ("config-" + std::to_string(m_port));
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const std::string path = mirror::defaultInputKeyPath(config.c_str(), nullptr);
    auto& standIn = startStandIn();
    // The bridge first: it makes the file, for this user alone.
    auto& bridge = startBridge();
    ::unsetenv("XDG_CONFIG_HOME");
    struct stat info {};
    // The bridge is a process of its own, so the file appears some time after the start. A
    // successful stat also fills info for the checks below.
    ASSERT_TRUE(waitUntil([&] { return ::stat(path.c_str(), &info) == 0; }, kPatienceMs))
        << bridge.output();
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 65);
    // The file is there already, so this reads the bridge's key and makes none. That both ends
    // then connect shows that they share it.
    const auto shared = resolveInputLinkKey({}, nullptr, path);
    ASSERT_TRUE(shared) << shared.reason();
    EXPECT_TRUE(shared->shared);
    auto server = startServer(*shared);
    ASSERT_TRUE(connected(*server, bridge));
    const auto result = server->run({1, KeyAction::Press, 20, {{0x1E, 0}}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, InputOutcome::Typed);
    EXPECT_TRUE(waitUntil([&] { return seen(standIn, "wm").size() == 2; }, kPatienceMs));
}

TEST_F(InputUnderWine, TheLauncherStartsTheBridgeTypingBesideTheGame) {
    // The name of a shared memory area is seen by the whole machine; the process id keeps two runs
    // apart.
    const std::string area = "zavrix-input-launch-" + std::to_string(::getpid());
    auto server = startServer();
    m_processes.push_back(std::make_unique<WineProcess>(
        std::vector<std::string>{ZAVRIX_WINE_LAUNCH, "--input",
                                 "127.0.0.1:" + std::to_string(m_port), "--area", area, "--",
                                 ZAVRIX_WINE, ZAVRIX_FALCON_STANDIN_EXE},
        g_session->logFile("launch")));
    WineProcess& launcher = *m_processes.back();
    ASSERT_TRUE(connected(*server, launcher));
    // The bridge can be connected before the game has its window, and a press sent then would come
    // back as NotInFront. The launcher's output also carries the lines of the programs it started.
    ASSERT_TRUE(says(launcher, "ready: window in front")) << launcher.output();
    const auto result = server->run({1, KeyAction::Press, 20, {{0x1E, 0}}});
    ASSERT_TRUE(result) << launcher.output();
    EXPECT_EQ(result->outcome, InputOutcome::Typed) << result->reason;
    EXPECT_TRUE(waitUntil([&] { return seen(launcher, "wm").size() == 2; }, kPatienceMs))
        << launcher.output();
    // It bridged the area too, as it does without --input.
    EXPECT_EQ(::access(("/dev/shm/" + area).c_str(), F_OK), 0) << launcher.output();
    launcher.interrupt();
    // A file in /dev/shm stays until someone removes it, so the test does, once the launcher was
    // interrupted.
    std::remove(("/dev/shm/" + area).c_str());
}

} // namespace
} // namespace zavrix::bridge::test

int main(int argc, char** argv) {
    using namespace zavrix::bridge::test;
    QCoreApplication app(argc, argv);
    // This program has a second role: with exactly this word and one more argument it runs no
    // tests. That has to be settled before googletest reads the command line and the run under
    // Wine begins.
    if (argc == 3 && std::string(argv[1]) == kStartAndWaitToBeKilled)
        return startAndWaitToBeKilled(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    return runAllTestsUnderWine(ZAVRIX_XVFB, ZAVRIX_WINE, ZAVRIX_WINESERVER);
}
