// Both ends of the input link over loopback TCP: the server's BridgeLink on the Qt event loop,
// the bridge's loop on a thread of its own typing into a recording keyboard. The Windows side
// (SendInput, the window in front) is tested under Wine.

#include "core/inputbridgeloop.h"
#include "core/inputkey.h"
#include "input/bridgelink.h"
#include "linux/opensslauthenticator.h"
#include "support/freeport.h"
#include "support/nativeinputbridge.h"
#include "support/waituntil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace zavrix {
namespace {

using mirror::InputCommand;
using mirror::KeyAction;
using mirror::KeyEvent;

const mirror::Key kKey{7, 7, 7, 1};
const mirror::Key kOtherKey{8, 8, 8, 2};

using test::Bridge;
using test::Lines;

// The server's end, with what it said and heard.
struct Server {
    // answerMs: longer than a loaded machine's worst delay, but where a test wants a bridge
    // that does not answer taken as one.
    explicit Server(std::uint16_t port, const mirror::Key& key = kKey,
                    qint64 answerMs = test::kPatienceMs)
        : link(BridgeLinkConfig{{"127.0.0.1", port}, {key, false, "a test"}, answerMs},
               [this](const QString& line) { lines.add(line.toStdString()); }) {
        // The callbacks are set here, before start() is called, so the first result and the first
        // change are caught too. They hold this, so a Server must stay where it was built; the
        // test that ends one early keeps it in a unique_ptr.
        link.onResult([this](const mirror::InputResult& result) { results.push_back(result); });
        link.onConnection([this](bool connected) { changes.push_back(connected); });
    }
    // Before the link, which still speaks as it goes.
    Lines lines;
    std::vector<mirror::InputResult> results;
    // One entry per change: {true} is one connection that still stands, {true, false} one that was
    // closed again.
    std::vector<bool> changes;
    // Must stay last: members are destroyed in reverse order, so results and changes, like the
    // lines, outlive the link whose callbacks write to them.
    BridgeLink link;
};

class InputEnds : public testing::Test {
protected:
    // googletest builds a new fixture for each test, so each asks for a port of its own. Within a
    // test it stays the same, which lets a second Server listen where the first one did.
    const std::uint16_t m_port = test::freePort();
};

TEST_F(InputEnds, ABridgeTypesTheServersCommandsAndAnswers) {
    Server server(m_port);
    ASSERT_TRUE(server.link.start()) << server.link.errorString().toStdString();
    // With no bridge there the command is refused, not kept: the first result below carries id 7,
    // and the keyboard sees nothing of 0x1E.
    EXPECT_FALSE(server.link.send({1, KeyAction::Press, 5, {{0x1E, 0}}}));
    Bridge bridge(m_port, kKey);
    ASSERT_TRUE(test::waitUntil([&] { return server.link.connected(); }))
        << server.lines.all() << bridge.lines().all();
    EXPECT_EQ(server.lines.count("bridge connected from 127.0.0.1"), 1);
    EXPECT_EQ(server.link.bridgePeer(), QStringLiteral("127.0.0.1"));

    ASSERT_TRUE(server.link.send({7, KeyAction::Press, 5, {{0x2E, mirror::kModCtrl}}}));
    ASSERT_TRUE(test::waitUntil([&] { return !server.results.empty(); })) << bridge.lines().all();
    // The keyboard is read right after this result with no wait of its own, so a press must be
    // reported only once its last release was typed.
    EXPECT_EQ(server.results[0], (mirror::InputResult{7, mirror::InputOutcome::Typed, ""}));
    // Ctrl wraps the key: 0x1D goes down before 0x2E and comes up after it, so one stroke makes
    // four events.
    EXPECT_EQ(
        bridge.keyboard().typed(),
        (std::vector<KeyEvent>{
            {0x1D, false, true}, {0x2E, false, true}, {0x2E, false, false}, {0x1D, false, false}}));
    EXPECT_EQ(server.changes, std::vector<bool>{true});
}

TEST_F(InputEnds, ASecondBridgeIsTurnedAwayAndTheFirstTypesOn) {
    Server server(m_port);
    ASSERT_TRUE(server.link.start());
    Bridge first(m_port, kKey);
    ASSERT_TRUE(test::waitUntil([&] { return server.link.connected(); }));
    // The key is the right one, so only the connection already standing can be the reason for the
    // refusal.
    Bridge second(m_port, kKey);
    ASSERT_TRUE(test::waitUntil([&] {
        return second.lines().count("the server refused this bridge: another bridge is "
                                    "connected (from 127.0.0.1)") > 0;
    })) << second.lines().all();
    EXPECT_EQ(server.lines.count("refused a second bridge from 127.0.0.1"), 1);
    ASSERT_TRUE(server.link.send({2, KeyAction::Press, 1, {{0x30, 0}}}));
    ASSERT_TRUE(test::waitUntil([&] { return !server.results.empty(); }));
    EXPECT_EQ(first.keyboard().typed().size(), 2u);
    EXPECT_TRUE(second.keyboard().typed().empty());
    // The refused bridge leaves no trace here: neither its coming nor its going counts as a
    // change.
    EXPECT_EQ(server.changes, std::vector<bool>{true});
}

TEST_F(InputEnds, ABridgeWithAnotherKeyIsRefusedAndBothEndsSaySoOnce) {
    Server server(m_port);
    ASSERT_TRUE(server.link.start());
    Bridge bridge(m_port, kOtherKey);
    ASSERT_TRUE(test::waitUntil([&] {
        return bridge.lines().count("127.0.0.1:" + std::to_string(m_port) +
                                    ": the server uses another key") > 0;
    })) << bridge.lines().all()
        << server.lines.all();
    // It comes back with a back-off; neither end says it again.
    ASSERT_TRUE(test::waitUntil([&] { return server.lines.count("another key") > 0; }));
    // Reaching the port is not being connected: a bridge with another key does not count as there,
    // and commands are refused as if nobody had come.
    EXPECT_FALSE(server.link.connected());
    EXPECT_FALSE(server.link.send({1, KeyAction::Press, 5, {{0x1E, 0}}}));
    EXPECT_EQ(server.lines.count("127.0.0.1: the bridge uses another key"), 1);
    EXPECT_EQ(bridge.lines().count("another key"), 1);
    EXPECT_TRUE(bridge.keyboard().typed().empty());
}

TEST_F(InputEnds, AHeldKeyIsReleasedWhenTheServerGoesAndTheBridgeComesBack) {
    auto server = std::make_unique<Server>(m_port);
    ASSERT_TRUE(server->link.start());
    Bridge bridge(m_port, kKey);
    ASSERT_TRUE(test::waitUntil([&] { return server->link.connected(); }));
    // The top bit of a code marks an extended key: 0xCB is typed as 0xCB - 0x80 = 0x4B with the
    // extended flag. A Down brings no up of its own, so one event is all there is.
    ASSERT_TRUE(server->link.send({3, KeyAction::Down, 0, {{0xCB, 0}}}));
    ASSERT_TRUE(test::waitUntil([&] { return !server->results.empty(); }));
    EXPECT_EQ(bridge.keyboard().typed(), (std::vector<KeyEvent>{{0x4B, true, true}}));

    server.reset();
    ASSERT_TRUE(test::waitUntil([&] { return bridge.keyboard().typed().size() == 2; }));
    EXPECT_EQ(bridge.keyboard().typed()[1], (KeyEvent{0x4B, true, false}));
    ASSERT_TRUE(test::waitUntil([&] { return bridge.lines().count("connection lost") == 1; }))
        << bridge.lines().all();
    EXPECT_NE(bridge.lines().all().find("1 held keys released"), std::string::npos);

    // On the same port, because the bridge goes on trying the address it was started with.
    Server again(m_port);
    ASSERT_TRUE(again.link.start());
    ASSERT_TRUE(test::waitUntil([&] { return again.link.connected(); })) << bridge.lines().all();
    EXPECT_EQ(bridge.lines().count(": connected"), 2);
    // Said once, however often it tried meanwhile.
    EXPECT_EQ(bridge.lines().count("connection lost"), 1);
}

TEST_F(InputEnds, ABridgeThatNeverAnswersIsClosedAndItsCommandsAreRefused) {
    // The server may not give up before the keys of a command were due and the answer time has
    // passed: here 800 + 100 = 900 ms after sending.
    constexpr qint64 kAnswerMs = 100;
    constexpr std::uint16_t kHoldMs = 800;
    Server server(m_port, kKey, kAnswerMs);
    ASSERT_TRUE(server.link.start());
    test::SilentBridge bridge(m_port, kKey);
    ASSERT_TRUE(test::waitUntil([&] { return server.link.connected(); })) << server.lines.all();

    QElapsedTimer sent;
    sent.start();
    // Two in flight: the second is typed after the first, and both are refused.
    ASSERT_TRUE(server.link.send({4, KeyAction::Press, kHoldMs, {{0x1E, 0}}}));
    ASSERT_TRUE(server.link.send({5, KeyAction::Down, 0, {{0x30, 0}}}));
    ASSERT_TRUE(test::waitUntil([&] { return server.results.size() == 2; })) << server.lines.all();
    // Not before its keys were due and the answer's time had passed (give or take the 1 ms of
    // two clocks counting whole milliseconds from different starts).
    EXPECT_GE(sent.elapsed() + 1, kHoldMs + kAnswerMs);
    const mirror::InputResult refused[] = {
        {4, mirror::InputOutcome::Failed, "the bridge did not answer"},
        {5, mirror::InputOutcome::Failed, "the bridge did not answer"}};
    EXPECT_EQ(server.results,
              std::vector<mirror::InputResult>(std::begin(refused), std::end(refused)));
    // The silent bridge did get both commands, so they failed for want of an answer and not on the
    // way.
    EXPECT_EQ(bridge.commands(), 2);
    EXPECT_EQ(server.lines.count("bridge from 127.0.0.1 is not answering"), 1)
        << server.lines.all();
    EXPECT_EQ(server.lines.count("left"), 0) << server.lines.all();
    EXPECT_FALSE(server.link.connected());
    EXPECT_EQ(server.changes, (std::vector<bool>{true, false}));
    EXPECT_FALSE(server.link.send({6, KeyAction::Press, 5, {{0x1E, 0}}}));
    ASSERT_TRUE(test::waitUntil([&] { return bridge.closed(); }));
}

TEST(InputKeyFile, OnePcSharesOneKeyMadeByWhicheverEndComesFirst) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("zavrix-input-key-" + std::to_string(::getpid()));
    // A process id can come round again; leftovers of such a run would make the key file exist
    // already.
    std::filesystem::remove_all(folder);
    const std::string path = mirror::defaultInputKeyPath(folder.c_str(), "/nowhere");
    EXPECT_EQ(path, folder.string() + "/zavrix/input.key");
    // Without a config folder the home folder is used, and its trailing slash is not doubled.
    EXPECT_EQ(mirror::defaultInputKeyPath(nullptr, "/home/pilot/"),
              "/home/pilot/.config/zavrix/input.key");
    // A relative config folder is passed over; with no home folder either there is no path, and
    // the empty text says so.
    EXPECT_EQ(mirror::defaultInputKeyPath("relative", nullptr), "");

    // Neither a given key nor a variable, and the folder was just removed: this call has to make
    // the folders, the key and the file.
    const auto first = resolveInputLinkKey({}, nullptr, path);
    ASSERT_TRUE(first) << first.reason();
    EXPECT_TRUE(first->shared);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // 32 bytes as 64 hex digits, and the newline.
    EXPECT_EQ(info.st_size, 65);
    std::ifstream in(path);
    std::string text;
    // getline drops the newline, so it is added back before comparing.
    std::getline(in, text);
    EXPECT_EQ(text + "\n", mirror::keyFileText(first->key));
    // The second end reads the same key; a given key wins over the file.
    const auto second = resolveInputLinkKey({}, nullptr, path);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->key, first->key);
    const std::string given(64, 'a');
    const auto fromVariable = resolveInputLinkKey({}, given.c_str(), path);
    ASSERT_TRUE(fromVariable);
    EXPECT_FALSE(fromVariable->shared);
    EXPECT_EQ(fromVariable->key[0], 0xaa);
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace zavrix

int main(int argc, char** argv) {
    // The application object comes before any test, as the link needs Qt's event loop.
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
