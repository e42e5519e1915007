// zavrix-bridge.exe under real Wine, with a simulator stand-in that makes its area the way the
// simulator does, and the server's own reader on the Linux side. One prefix for the whole run
// (wineboot takes seconds); each case uses area names of its own.

#include "flightdata/posixsharedmemory.h"
#include "flightdata/recordfields.h"
#include "tests/standinrecord.h"
#include "tests/winesession.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using namespace zavrix;
using namespace zavrix::bridge::test;
using namespace std::chrono_literals;

namespace {

WineSession* g_session = nullptr;

constexpr std::uint32_t kKiasBits = 0x43AF4000;      // 350.5f
constexpr std::uint32_t kOtherKiasBits = 0x43C80000; // 400.0f
constexpr std::size_t kStampOffset = 4096;           // beyond the record

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class BridgeUnderWine : public testing::Test {
protected:
    void TearDown() override {
        // The simulators first, so that every bridge finds its areas free and cleans up.
        for (auto it = m_processes.rbegin(); it != m_processes.rend(); ++it)
            (*it)->interrupt();
        for (const auto& name : m_names)
            std::remove(shmPath(name).c_str());
    }

    std::string newAreaName() {
        static int counter = 0;
        m_names.push_back("zavrix-bridge-test-" + std::to_string(::getpid()) + "-" +
                          std::to_string(++counter));
        return m_names.back();
    }
    static std::string shmPath(const std::string& name) { return "/dev/shm/" + name; }

    WineProcess& start(const std::string& program, const std::vector<std::string>& args) {
        m_processes.push_back(g_session->start(program, args));
        return *m_processes.back();
    }
    WineProcess& startBridge(const std::vector<std::string>& args) {
        return start(ZAVRIX_BRIDGE_EXE, args);
    }
    // A simulator that makes area name of size bytes and writes the 32-bit values given.
    WineProcess& startSimulator(const std::string& name, std::size_t size,
                                const std::vector<std::pair<std::size_t, std::uint32_t>>& writes,
                                bool stamping = false) {
        std::vector<std::string> args{name, std::to_string(size)};
        for (const auto& [offset, value] : writes) {
            args.push_back("--write");
            args.push_back(std::to_string(offset) + "=" + hex(value));
        }
        if (stamping) {
            for (const char* arg : {"--stamp", "4096", "--interval", "5"})
                args.push_back(arg);
        }
        return start(ZAVRIX_SIM_STANDIN_EXE, args);
    }

    // KIAS as the server reads it: its own shared-memory view and record decoder.
    static std::optional<float> serverKias(const std::string& name) {
        PosixSharedMemory source(name);
        const auto view = source.open();
        std::array<std::byte, kOpenFalconSize> bytes{};
        if (!view || !view->copyPrefix(bytes))
            return std::nullopt;
        FlightRecord record;
        decodeRecord(RecordLayout::OpenFalcon, bytes, record);
        return record.KIAS;
    }
    static std::optional<std::uint64_t> linuxWord(const std::string& name, std::size_t offset) {
        PosixSharedMemory source(name);
        const auto view = source.open();
        std::vector<std::byte> bytes(offset + 8);
        if (!view || !view->copyPrefix(bytes))
            return std::nullopt;
        std::uint64_t value = 0;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    static struct stat fileInfo(const std::string& name) {
        struct stat info {};
        ::stat(shmPath(name).c_str(), &info);
        return info;
    }
    static bool fileExists(const std::string& name) {
        struct stat info {};
        return ::stat(shmPath(name).c_str(), &info) == 0;
    }

    const std::size_t m_kiasOffset = *fieldOffset(RecordLayout::OpenFalcon, "KIAS");
    std::vector<std::unique_ptr<WineProcess>> m_processes;
    std::vector<std::string> m_names;
};

TEST_F(BridgeUnderWine, ZeroCopyWhenTheBridgeComesFirst) {
    const auto name = newAreaName();
    auto& bridge = startBridge({"--area", name});
    ASSERT_TRUE(bridge.waitFor("ready: 1 area")) << bridge.output();
    EXPECT_NE(bridge.output().find(name + ": zero-copy, 65536 bytes\n"), std::string::npos);
    const auto before = fileInfo(name);
    EXPECT_EQ(before.st_size, 65536);

    auto& simulator = startSimulator(name, kOpenFalconSize, {{m_kiasOffset, kKiasBits}});
    ASSERT_TRUE(simulator.waitFor("written")) << simulator.output();
    EXPECT_NE(simulator.output().find("opened existing " + name), std::string::npos);
    // No copy in between: the value is there the moment the simulator has written it.
    EXPECT_EQ(serverKias(name), 350.5f);
    EXPECT_EQ(fileInfo(name).st_ino, before.st_ino);

    EXPECT_EQ(simulator.interrupt(), 0);
    EXPECT_EQ(bridge.interrupt(), 0) << bridge.output();
    EXPECT_NE(bridge.output().find(name + ": stopped; /dev/shm/" + name + " removed"),
              std::string::npos)
        << bridge.output();
    EXPECT_FALSE(fileExists(name));
}

TEST_F(BridgeUnderWine, CopiesWhenTheSimulatorComesFirst) {
    const auto name = newAreaName();
    // Room for the record and, beyond it, the simulator's running counter.
    auto& simulator = startSimulator(name, 2 * kStampOffset, {{m_kiasOffset, kKiasBits}}, true);
    ASSERT_TRUE(simulator.waitFor("written")) << simulator.output();
    ASSERT_NE(simulator.output().find("created " + name), std::string::npos);

    auto& bridge = startBridge({"--area", name});
    ASSERT_TRUE(bridge.waitFor("ready: 1 area")) << bridge.output();
    EXPECT_NE(bridge.output().find(name + ": copying from the simulator's area\n"),
              std::string::npos)
        << bridge.output();
    EXPECT_EQ(serverKias(name), 350.5f);
    // The simulator keeps writing; the copies keep up.
    const auto first = linuxWord(name, kStampOffset);
    ASSERT_TRUE(first);
    EXPECT_TRUE(eventually([&] { return linuxWord(name, kStampOffset) > first; }));
    EXPECT_EQ(fileInfo(name).st_size, 65536);

    // Stopped while the simulator holds its area: the file stays.
    EXPECT_EQ(bridge.interrupt(), 0);
    EXPECT_NE(bridge.output().find("stays: the area is still in use"), std::string::npos)
        << bridge.output();
    EXPECT_TRUE(fileExists(name));
}

// Regression: in copy mode the bridge's handle kept the departed simulator's mapping alive, and
// the restarted simulator got that stale area instead of a new one.
TEST_F(BridgeUnderWine, SimulatorRestartAfterCopyModeFindsTheRecreatedArea) {
    const auto name = newAreaName();
    auto& first = startSimulator(name, kOpenFalconSize, {{m_kiasOffset, kKiasBits}});
    ASSERT_TRUE(first.waitFor("created " + name)) << first.output();
    auto& bridge = startBridge({"--area", name});
    ASSERT_TRUE(bridge.waitFor(name + ": copying from the simulator's area")) << bridge.output();
    const auto inode = fileInfo(name).st_ino;

    EXPECT_EQ(first.interrupt(), 0);
    ASSERT_TRUE(bridge.waitFor(name + ": simulator left, area recreated")) << bridge.output();
    EXPECT_EQ(fileInfo(name).st_ino, inode);
    EXPECT_EQ(serverKias(name), 350.5f); // the last copy stays until the simulator is back

    auto& second = startSimulator(name, kOpenFalconSize, {{m_kiasOffset, kOtherKiasBits}});
    ASSERT_TRUE(second.waitFor("written")) << second.output();
    EXPECT_NE(second.output().find("opened existing " + name), std::string::npos);
    EXPECT_EQ(serverKias(name), 400.0f);
    EXPECT_EQ(fileInfo(name).st_ino, inode);
    EXPECT_EQ(bridge.count("copying"), 1) << bridge.output();
}

TEST_F(BridgeUnderWine, SimulatorRestartInZeroCopyWritesTheSameFile) {
    const auto name = newAreaName();
    auto& bridge = startBridge({"--area", name});
    ASSERT_TRUE(bridge.waitFor("ready")) << bridge.output();
    const auto inode = fileInfo(name).st_ino;
    for (const auto bits : {kKiasBits, kOtherKiasBits}) {
        auto& simulator = startSimulator(name, kOpenFalconSize, {{m_kiasOffset, bits}});
        ASSERT_TRUE(simulator.waitFor("written")) << simulator.output();
        EXPECT_NE(simulator.output().find("opened existing " + name), std::string::npos);
        EXPECT_EQ(serverKias(name), std::bit_cast<float>(bits));
        EXPECT_EQ(simulator.interrupt(), 0);
    }
    EXPECT_EQ(fileInfo(name).st_ino, inode);
    EXPECT_EQ(bridge.output().find("copying"), std::string::npos) << bridge.output();
    EXPECT_EQ(bridge.output().find("recreated"), std::string::npos) << bridge.output();
}

// A second bridge finds the name backed by the file already and leaves it as it is; the file
// goes only with the last holder.
TEST_F(BridgeUnderWine, SecondBridgeJoinsTheAreaOfTheFirst) {
    const auto name = newAreaName();
    auto& first = startBridge({"--area", name});
    ASSERT_TRUE(first.waitFor("ready")) << first.output();
    const auto inode = fileInfo(name).st_ino;
    auto& second = startBridge({"--area", name});
    ASSERT_TRUE(second.waitFor("ready")) << second.output();
    EXPECT_NE(
        second.output().find(name + ": zero-copy, 65536 bytes (area made by an earlier bridge)"),
        std::string::npos)
        << second.output();
    auto& simulator = startSimulator(name, kOpenFalconSize, {{m_kiasOffset, kKiasBits}});
    ASSERT_TRUE(simulator.waitFor("written")) << simulator.output();
    EXPECT_EQ(serverKias(name), 350.5f);
    EXPECT_EQ(fileInfo(name).st_ino, inode);

    EXPECT_EQ(first.interrupt(), 0);
    EXPECT_NE(first.output().find("stays: the area is still in use"), std::string::npos);
    EXPECT_EQ(simulator.interrupt(), 0);
    EXPECT_EQ(second.interrupt(), 0);
    EXPECT_NE(second.output().find(name + ": stopped; /dev/shm/" + name + " removed"),
              std::string::npos)
        << second.output();
    EXPECT_FALSE(fileExists(name));
}

TEST_F(BridgeUnderWine, SimulatorAskingForMoreThanTheAreaCannotMapIt) {
    const auto name = newAreaName();
    auto& bridge = startBridge({"--area", name});
    ASSERT_TRUE(bridge.waitFor("ready")) << bridge.output();
    auto& simulator = startSimulator(name, 131072, {});
    EXPECT_TRUE(simulator.waitFor("cannot map 131072 bytes: error 5")) << simulator.output();
    EXPECT_EQ(simulator.wait(), 3);
}

TEST_F(BridgeUnderWine, LargerAreasBySizeOption) {
    const auto name = newAreaName();
    const auto other = newAreaName();
    auto& bridge = startBridge({"--size", "131072", "--area", name, "--area", other + ":200000"});
    ASSERT_TRUE(bridge.waitFor("ready: 2 areas")) << bridge.output();
    EXPECT_NE(bridge.output().find(name + ": zero-copy, 131072 bytes"), std::string::npos);
    EXPECT_NE(bridge.output().find(other + ": zero-copy, 200000 bytes"), std::string::npos);
    for (const auto& [area, size] : {std::pair{name, 131072}, std::pair{other, 200000}}) {
        const std::size_t last = size - 8;
        auto& simulator = startSimulator(area, size, {{last, 0xabcdef}});
        ASSERT_TRUE(simulator.waitFor("written")) << simulator.output();
        EXPECT_EQ(linuxWord(area, last), 0xabcdefu);
    }
}

// The file takes the size of a larger simulator area, so that the name made again over it fits
// that simulator when it comes back.
TEST_F(BridgeUnderWine, CopyModeTakesTheSimulatorsLargerSize) {
    const auto name = newAreaName();
    auto& first = startSimulator(name, 131072, {{131064, 0x1234}});
    ASSERT_TRUE(first.waitFor("written")) << first.output();
    auto& bridge = startBridge({"--area", name});
    ASSERT_TRUE(bridge.waitFor("copying")) << bridge.output();
    EXPECT_EQ(fileInfo(name).st_size, 131072);
    EXPECT_TRUE(eventually([&] { return linuxWord(name, 131064) == 0x1234u; }));

    EXPECT_EQ(first.interrupt(), 0);
    ASSERT_TRUE(bridge.waitFor("recreated")) << bridge.output();
    auto& second = startSimulator(name, 131072, {{131064, 0x5678}});
    ASSERT_TRUE(second.waitFor("written")) << second.output();
    EXPECT_EQ(linuxWord(name, 131064), 0x5678u);
}

TEST_F(BridgeUnderWine, TwoAreasAreBridgedEachOnItsOwn) {
    const auto name = newAreaName();
    const auto other = newAreaName();
    // One made by the simulator before the bridge, one after: one copied, one zero-copy.
    auto& early = startSimulator(other, 4096, {{0, 0x2222}}, false);
    ASSERT_TRUE(early.waitFor("created")) << early.output();
    auto& bridge = startBridge({"--area", name, "--area", other + ":4096"});
    ASSERT_TRUE(bridge.waitFor("ready: 2 areas")) << bridge.output();
    EXPECT_NE(bridge.output().find(name + ": zero-copy, 65536 bytes"), std::string::npos);
    EXPECT_NE(bridge.output().find(other + ": copying from the simulator's area"),
              std::string::npos);
    auto& late = startSimulator(name, 4096, {{0, 0x1111}});
    ASSERT_TRUE(late.waitFor("opened existing")) << late.output();
    EXPECT_TRUE(eventually([&] { return linuxWord(name, 0) == 0x1111u; }));
    EXPECT_TRUE(eventually([&] { return linuxWord(other, 0) == 0x2222u; }));

    EXPECT_EQ(late.interrupt(), 0);
    EXPECT_EQ(early.interrupt(), 0);
    ASSERT_TRUE(bridge.waitFor(other + ": simulator left, area recreated")) << bridge.output();
    EXPECT_EQ(bridge.interrupt(), 0);
    EXPECT_FALSE(fileExists(name));
    EXPECT_FALSE(fileExists(other));
}

TEST_F(BridgeUnderWine, BadCommandLinesAreRefusedBeforeAnyFileIsMade) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"--area", "../zavrix-escape"}, "cannot contain / or \\"},
        {{"--area", "a\\b"}, "cannot contain / or \\"},
        {{"--area", ""}, "cannot be empty"},
        {{"--area", ".hidden"}, "cannot begin with a dot"},
        {{"--area", std::string(201, 'a')}, "at most 200 characters"},
        {{"--area", "name:0"}, "the size is 1 to"},
        {{"--size", "64k"}, "--size needs a number of bytes"},
        {{"--period", "0"}, "--period needs milliseconds"},
        {{"--frobnicate"}, "zavrix-bridge: unknown option \"--frobnicate\" (see --help)"},
    };
    std::vector<WineProcess*> runs;
    for (const auto& c : cases)
        runs.push_back(&startBridge(c.args));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(runs[i]->wait(30s), 2) << runs[i]->output();
        EXPECT_NE(runs[i]->output().find("zavrix-bridge: "), std::string::npos);
        EXPECT_NE(runs[i]->output().find(cases[i].message), std::string::npos) << runs[i]->output();
        EXPECT_EQ(runs[i]->output().find("ready"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists("/dev/zavrix-escape"));
}

// The version every other program of the package prints, from the bridge and its launcher.
TEST_F(BridgeUnderWine, VersionIsThePackagesOwn) {
    auto& bridge = startBridge({"--version"});
    EXPECT_EQ(bridge.wait(30s), 0) << bridge.output();
    EXPECT_NE(bridge.output().find("zavrix-bridge.exe " ZAVRIX_VERSION "\n"), std::string::npos)
        << bridge.output();
    m_processes.push_back(
        std::make_unique<WineProcess>(std::vector<std::string>{ZAVRIX_WINE_LAUNCH, "--version"},
                                      g_session->logFile("launcher-version")));
    auto& launcher = *m_processes.back();
    EXPECT_EQ(launcher.wait(30s), 0) << launcher.output();
    EXPECT_EQ(launcher.output(), "zavrix-wine-launch " ZAVRIX_VERSION "\n");
}

TEST_F(BridgeUnderWine, NoWritableFolderIsAClearError) {
    auto& bridge = startBridge({"--shm-dir", "/nonexistent/zavrix"});
    EXPECT_EQ(bridge.wait(30s), 1);
    EXPECT_NE(bridge.output().find("/nonexistent/zavrix is not a writable folder"),
              std::string::npos)
        << bridge.output();
}

// What another local user can leave at /dev/shm/NAME before the bridge starts (the folder is
// writable by everyone). The bridge never writes through the name: it makes its file anew and
// moves it over a link, so the link's target stays as it was; what it may not replace it leaves
// alone and says so.
struct HostileName {
    const char* label;
    // Makes the thing at path; folder is the test's own.
    std::function<void(const std::string& path, const std::filesystem::path& folder)> make;
    bool simulatorFirst;
    // Empty: the bridge takes the name. Otherwise it stops with this message.
    const char* refusal;
    // Making a file of another user takes root.
    bool needsRoot = false;
};

std::ostream& operator<<(std::ostream& out, const HostileName& c) {
    return out << c.label;
}

void linkToTheLogbook(const std::string& path, const std::filesystem::path& folder) {
    std::ofstream(folder / "logbook") << "the pilot's logbook";
    std::filesystem::create_symlink(folder / "logbook", path);
}

class BridgeWithHostileName : public BridgeUnderWine,
                              public testing::WithParamInterface<HostileName> {};

TEST_P(BridgeWithHostileName, NeverWritesThroughTheName) {
    const auto& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "making a file of another user takes root";
    const auto name = newAreaName();
    const auto path = shmPath(name);
    // Each case in a folder of its own beside the prefix.
    const auto folder = g_session->folder() / name;
    std::filesystem::create_directory(folder);
    c.make(path, folder);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    if (c.simulatorFirst) {
        auto& simulator = startSimulator(name, kOpenFalconSize, {{m_kiasOffset, kKiasBits}});
        ASSERT_TRUE(simulator.waitFor("written")) << simulator.output();
    }
    auto& bridge = startBridge({"--area", name});
    if (c.refusal) {
        EXPECT_EQ(bridge.wait(30s), 1) << bridge.output();
        EXPECT_NE(bridge.output().find("zavrix-bridge: " + name + ": " + path + c.refusal),
                  std::string::npos)
            << bridge.output();
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_size, before.st_size);
    } else {
        ASSERT_TRUE(bridge.waitFor("ready: 1 area")) << bridge.output();
        struct stat now {};
        ASSERT_EQ(::lstat(path.c_str(), &now), 0);
        EXPECT_TRUE(S_ISREG(now.st_mode));
        EXPECT_EQ(now.st_size, 65536);
        if (c.simulatorFirst) {
            EXPECT_TRUE(eventually([&] { return serverKias(name) == 350.5f; }));
        }
        EXPECT_EQ(bridge.interrupt(), 0);
        if (!c.simulatorFirst) {
            EXPECT_FALSE(fileExists(name)) << bridge.output();
        }
    }
    // Nothing beyond the name was touched: the link's target as it was, no target made.
    if (std::filesystem::exists(folder / "logbook")) {
        std::ifstream logbook(folder / "logbook");
        const std::string text((std::istreambuf_iterator<char>(logbook)), {});
        EXPECT_TRUE(text == "the pilot's logbook")
            << "the logbook now holds " << text.size() << " bytes";
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "nowhere"));
    // No temporary file left behind.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        EXPECT_NE(entry.path().filename().string().rfind("." + name, 0), 0u) << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(
    , BridgeWithHostileName,
    testing::Values(
        HostileName{"LinkToAFileOfThePilot", linkToTheLogbook, false, nullptr},
        HostileName{"LinkToAFileOfThePilotInCopyMode", linkToTheLogbook, true, nullptr},
        HostileName{"DanglingLink",
                    [](const std::string& path, const std::filesystem::path& folder) {
                        std::filesystem::create_symlink(folder / "nowhere", path);
                    },
                    false, nullptr},
        HostileName{"DanglingLinkInCopyMode",
                    [](const std::string& path, const std::filesystem::path& folder) {
                        std::filesystem::create_symlink(folder / "nowhere", path);
                    },
                    true, nullptr},
        HostileName{"Fifo",
                    [](const std::string& path, const std::filesystem::path&) {
                        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                    },
                    false,
                    " is not a regular file (a FIFO, device or folder); leaving it as it is"},
        // /dev/shm is sticky: only the owner (and root, as these tests often run) may replace
        // a file there; the bridge must not, even as root.
        HostileName{"AnotherUsersFile",
                    [](const std::string& path, const std::filesystem::path&) {
                        std::ofstream(path) << "another user's area";
                        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << "needs root";
                    },
                    false, " is another user's file (or a link to one); leaving it as it is", true},
        HostileName{"AnotherUsersFileInCopyMode",
                    [](const std::string& path, const std::filesystem::path&) {
                        std::ofstream(path) << "another user's area";
                        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << "needs root";
                    },
                    true, " is another user's file (or a link to one); leaving it as it is", true}),
    [](const testing::TestParamInfo<HostileName>& info) { return info.param.label; });

// Ctrl+C removes the file only if the name still holds the one the bridge made.
TEST_F(BridgeUnderWine, StopLeavesAFileThatReplacedTheBridgesOwn) {
    const auto name = newAreaName();
    auto& bridge = startBridge({"--area", name});
    ASSERT_TRUE(bridge.waitFor("ready")) << bridge.output();
    const auto replacement = shmPath(name) + ".new";
    std::ofstream(replacement) << "someone else's";
    ASSERT_EQ(std::rename(replacement.c_str(), shmPath(name).c_str()), 0);
    EXPECT_EQ(bridge.interrupt(), 0);
    EXPECT_NE(bridge.output().find(name + ": stopped; " + shmPath(name) +
                                   " is no longer the bridge's file; left as it is"),
              std::string::npos)
        << bridge.output();
    EXPECT_TRUE(fileExists(name));
}

// Regression: copy mode copied a simulator's new area before the simulator had written to it,
// and the server read a record of zeros. Until the first write the file keeps what it held.
TEST_F(BridgeUnderWine, CopyModeWaitsForTheSimulatorsFirstWrite) {
    const auto name = newAreaName();
    {
        // The last values an earlier bridge left.
        std::ofstream left(shmPath(name), std::ios::binary);
        std::vector<char> bytes(65536);
        std::memcpy(bytes.data() + m_kiasOffset, &kOtherKiasBits, sizeof kOtherKiasBits);
        left.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const auto inode = fileInfo(name).st_ino;
    auto& simulator =
        start(ZAVRIX_SIM_STANDIN_EXE,
              {name, "65536", "--write", std::to_string(m_kiasOffset) + "=" + hex(kKiasBits),
               "--after", "1500"});
    ASSERT_TRUE(simulator.waitFor("created")) << simulator.output();
    auto& bridge = startBridge({"--area", name});
    ASSERT_TRUE(bridge.waitFor(name + ": copying from the simulator's area")) << bridge.output();
    // The area is read before the output is looked at: while the stand-in has not said
    // "writing" (before its first write), what was read came before that write. Looked at the
    // other way round, a loaded machine let the bridge copy the write in between.
    int looks = 0;
    for (; looks < 4000; ++looks) {
        const auto kias = serverKias(name);
        const auto seen = fileInfo(name).st_ino;
        if (simulator.output().find("writing") != std::string::npos)
            break;
        ASSERT_EQ(kias, 400.0f) << "after " << looks << " looks";
        ASSERT_EQ(seen, inode) << "after " << looks << " looks";
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(looks, 50);
    EXPECT_TRUE(eventually([&] { return serverKias(name) == 350.5f; }));
    EXPECT_NE(fileInfo(name).st_ino, inode);
}

// What a Linux reader polling the area 5000 times a second sees, read the way the server reads
// it (following a file made anew, keeping the last one while the name is gone).
class AreaWatcher {
public:
    struct Counts {
        std::size_t written = 0;
        std::size_t allZero = 0;
        std::size_t neverWritten = 0;
    };

    explicit AreaWatcher(const std::string& name)
        : m_thread([this, name] { watch(name); }) {}
    ~AreaWatcher() { stop(); }
    AreaWatcher(const AreaWatcher&) = delete;
    AreaWatcher& operator=(const AreaWatcher&) = delete;

    Counts stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_counts;
    }

private:
    void watch(const std::string& name) {
        PosixSharedMemory source(name);
        std::unique_ptr<SharedMemoryView> view;
        std::array<std::byte, kStandInRecordSize> bytes{};
        while (!m_stop) {
            if (!view || view->isStale()) {
                if (auto fresh = source.open())
                    view = std::move(fresh);
            }
            if (view && view->copyPrefix(bytes)) {
                switch (classifyStandInRecord(bytes)) {
                case StandInRecordKind::Written:
                    ++m_counts.written;
                    break;
                case StandInRecordKind::AllZero:
                    ++m_counts.allZero;
                    break;
                case StandInRecordKind::NeverWritten:
                    ++m_counts.neverWritten;
                    break;
                }
            }
            std::this_thread::sleep_for(200us);
        }
    }

    std::atomic<bool> m_stop{false};
    Counts m_counts;
    std::thread m_thread; // last: starts once the rest is there
};

// Regression: a bridge started in copy mode made the file anew (truncated, 64 KiB of zeros)
// before its first copy, copied a simulator's fresh area before the simulator had written it,
// and copied while the simulator was writing: the server saw all-zero records and records the
// simulator never wrote.
TEST_F(BridgeUnderWine, RestartStormShowsOnlyRecordsTheSimulatorWrote) {
    constexpr int kBridgeStarts = 5;
    constexpr int kSimulatorRestartsPerBridge = 4;
    const auto name = newAreaName();
    // On a loaded machine Wine now and then takes tens of seconds to start one of these many
    // processes, before it has run a line of ours; such a start is replaced, which changes
    // nothing the storm is about (the simulator is away meanwhile, as between restarts).
    const auto startWriter = [&]() -> WineProcess& {
        for (int attempt = 1;; ++attempt) {
            auto& simulator =
                start(ZAVRIX_SIM_STANDIN_EXE, {name, "65536", "--record", "0", "--interval", "1"});
            if (simulator.waitFor("written", 10s))
                return simulator;
            if (attempt == 3) {
                ADD_FAILURE() << "the simulator stand-in did not start in three tries: "
                              << simulator.output();
                return simulator;
            }
            simulator.kill();
        }
    };
    WineProcess* simulator = &startWriter();
    std::optional<AreaWatcher> watcher;
    int simulatorStarts = 1;
    for (int round = 0; round < kBridgeStarts; ++round) {
        // Started after the simulator: copy mode, over the file the last bridge left.
        auto& bridge = startBridge({"--area", name});
        ASSERT_TRUE(bridge.waitFor("ready")) << bridge.output();
        EXPECT_NE(bridge.output().find("copying"), std::string::npos) << bridge.output();
        if (!watcher)
            watcher.emplace(name);
        std::this_thread::sleep_for(300ms);
        for (int i = 0; i < kSimulatorRestartsPerBridge; ++i) {
            simulator->interrupt();
            simulator = &startWriter();
            ++simulatorStarts;
            std::this_thread::sleep_for(std::chrono::milliseconds(50 * i));
        }
        // The simulator holds the area, so the file stays for the next bridge.
        EXPECT_EQ(bridge.interrupt(), 0);
        simulator->interrupt();
        simulator = &startWriter();
        ++simulatorStarts;
    }
    const auto counts = watcher->stop();
    std::printf("restart storm: %d simulator starts, %d bridge starts; records seen: %zu "
                "written, %zu all-zero, %zu never written\n",
                simulatorStarts, kBridgeStarts, counts.written, counts.allZero,
                counts.neverWritten);
    EXPECT_GT(counts.written, 1000u);
    EXPECT_EQ(counts.allZero, 0u);
    // A writer without a lock can still leave a mixed record that two copies agree on, when it
    // stops in the middle of a write for longer than both take: measured about once in 400,000
    // copies of a 1 kHz writer (common/stablecopy.h), so one in this storm's ~17,000 now and
    // then. Copying without comparing, the fault this catches, mixes every write it overlaps.
    EXPECT_LE(counts.neverWritten * 5000, counts.written)
        << counts.neverWritten << " records the simulator never wrote";
}

TEST_F(BridgeUnderWine, LauncherRunsTheBridgeBesideThePlainWineCommand) {
    const auto name = newAreaName();
    ::setenv("XDG_RUNTIME_DIR", g_session->folder().c_str(), 1);
    m_processes.push_back(std::make_unique<WineProcess>(
        std::vector<std::string>{ZAVRIX_WINE_LAUNCH, "--area", name, "--", g_session->wine(),
                                 ZAVRIX_SIM_STANDIN_EXE, name, "4096", "--write",
                                 "0=" + hex(0x4242), "--for", "300"},
        g_session->logFile("launcher")));
    auto& launcher = *m_processes.back();
    EXPECT_EQ(launcher.wait(60s), 0) << launcher.output();
    const auto output = launcher.output();
    EXPECT_NE(output.find("bridge: " + name + ": zero-copy, 65536 bytes"), std::string::npos)
        << output;
    EXPECT_NE(output.find("opened existing " + name), std::string::npos) << output;
    EXPECT_NE(output.find("bridge: " + name + ": stopped; /dev/shm/" + name + " removed"),
              std::string::npos)
        << output;
    EXPECT_FALSE(fileExists(name));
}

// What Steam runs: a command of its own with a "--" in it, then Proton with its verb; Proton's
// Wine lies in its files/bin and the prefix in $STEAM_COMPAT_DATA_PATH/pfx. Here Proton is a
// script that runs this machine's Wine the same way.
TEST_F(BridgeUnderWine, LauncherFindsProtonInSteamsCommand) {
    const auto name = newAreaName();
    const auto proton = g_session->folder() / "Proton";
    const auto compatData = g_session->folder() / "compatdata";
    std::filesystem::create_directories(proton / "files" / "bin");
    std::filesystem::create_directories(compatData);
    std::filesystem::create_symlink(g_session->prefix(), compatData / "pfx");
    std::filesystem::create_symlink(g_session->wine(), proton / "files" / "bin" / "wine64");
    // Proton's wineserver is asked only to wait for the prefix's Wine to end; the real one would
    // wait for this session's server, kept alive for the other cases.
    {
        std::ofstream script(proton / "files" / "bin" / "wineserver");
        script << "#!/bin/sh\necho \"proton wineserver $*\"\n";
    }
    {
        std::ofstream script(proton / "proton");
        script << "#!/bin/sh\necho \"proton verb: $1\"\nshift\n"
                  "WINEPREFIX=\"$STEAM_COMPAT_DATA_PATH/pfx\" exec \"$(dirname "
                  "\"$0\")/files/bin/wine64\" "
                  "\"$@\"\n";
    }
    for (const auto& script : {proton / "proton", proton / "files" / "bin" / "wineserver"})
        std::filesystem::permissions(script, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
    ::setenv("XDG_RUNTIME_DIR", g_session->folder().c_str(), 1);
    ::setenv("STEAM_COMPAT_DATA_PATH", compatData.c_str(), 1);
    ::setenv("ZAVRIX_BRIDGE_ARGS", ("--area " + name).c_str(), 1);
    m_processes.push_back(std::make_unique<WineProcess>(
        std::vector<std::string>{ZAVRIX_WINE_LAUNCH, "/usr/bin/env", "--",
                                 (proton / "proton").string(), "waitforexitandrun",
                                 ZAVRIX_SIM_STANDIN_EXE, name, "4096", "--for", "300"},
        g_session->logFile("launcher")));
    auto& launcher = *m_processes.back();
    const auto status = launcher.wait(60s);
    ::unsetenv("STEAM_COMPAT_DATA_PATH");
    ::unsetenv("ZAVRIX_BRIDGE_ARGS");
    EXPECT_EQ(status, 0) << launcher.output();
    const auto output = launcher.output();
    // The bridge keeps the prefix's Wine alive, so Proton must not wait for it to end.
    const auto waited = output.find("proton wineserver -w\n");
    const auto ran = output.find("proton verb: run\n");
    EXPECT_NE(waited, std::string::npos) << output;
    EXPECT_NE(ran, std::string::npos) << output;
    EXPECT_LT(waited, ran) << output;
    EXPECT_NE(output.find("bridge: " + name + ": zero-copy"), std::string::npos) << output;
    EXPECT_NE(output.find("opened existing " + name), std::string::npos) << output;
    EXPECT_FALSE(fileExists(name));
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    try {
        WineSession session(ZAVRIX_WINE, ZAVRIX_WINESERVER);
        g_session = &session;
        const int result = RUN_ALL_TESTS();
        g_session = nullptr;
        return result;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cannot set up Wine: %s\n", error.what());
        return 1;
    }
}
