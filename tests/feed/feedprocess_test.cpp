// zavrix-feed run as a program against real POSIX shared memory.
#include "areawriter.h"
#include "flightdata/posixsharedmemory.h"
#include "formats/recording.h"
#include "polluntil.h"
#include "recordbytes.h"
#include "testarea.h"
#include "valuesfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this; posix_spawn hands it on, so the feed runs with
// the test's own environment.
extern char** environ;

using namespace zavrix;
using namespace zavrix::test;
using namespace std::chrono_literals;

namespace {

// Generous: the machine may be busy with a parallel build and other tests.
constexpr auto kPatience = 20s;

// The process id keeps test programs that run side by side apart, and the test name keeps the
// tests of one program apart. Slashes are replaced before the leading one is added, since a
// portable shared memory name has a slash only at its start: process 4711 running a test named A/0
// gets /zavrix-feed-test-4711-A-0.
std::string areaNamedAfterTheTest() {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "zavrix-feed-test-" + std::to_string(::getpid()) + "-" + test->name();
    std::replace(name.begin(), name.end(), '/', '-'); // parameterised tests are named a/b
    return "/" + name;
}

// The whole area as it is now; nullopt while it does not exist.
std::optional<std::vector<std::byte>> areaBytes(const std::string& name) {
    // The name is opened afresh on each call, so a caller that polls sees an area created,
    // replaced or removed since the last call. A copy that fails also gives nullopt, which pollers
    // take as "not yet".
    PosixSharedMemory source(name);
    const auto view = source.open();
    if (!view)
        return std::nullopt;
    std::vector<std::byte> bytes(view->size());
    if (!view->copyPrefix(bytes))
        return std::nullopt;
    return bytes;
}

// Owns a fresh directory for one test. The tests declare it before their feeds, so it is destroyed
// after them and no feed still runs when its values file goes away.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X in place, so it needs a writable string of our own and not
        // a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "zavrix-feed-XXXXXX");
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::filesystem::path file(const std::string& name, const std::string& contents) const {
        // Written aside and renamed, as editors do, so the feed never reads half a file.
        const auto path = m_path / name;
        // The stream is a temporary that closes at the end of this statement, so all bytes are
        // written out before the rename makes them visible.
        std::ofstream(path.string() + ".new", std::ios::binary) << contents;
        std::filesystem::rename(path.string() + ".new", path);
        return path;
    }
    std::filesystem::path path(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// zavrix-feed with its standard output and error going to a file.
class Feed {
public:
    // The arguments are taken by value because argv points into these strings, which must live
    // until posix_spawn returns.
    Feed(std::vector<std::string> args, std::filesystem::path output)
        : m_output(std::move(output)) {
        args.insert(args.begin(), ZAVRIX_FEED_PROGRAM);
        std::vector<char*> argv;
        // Pointers are collected only after the program path was inserted; inserting moves the
        // strings and would leave earlier pointers dangling.
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child carries these actions out in the order they are added. Output must be open
        // before it is duplicated onto error, and as both then share one file offset, neither
        // overwrites the other's text.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, m_output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // posix_spawn returns its error number instead of setting errno. On failure the process id
        // is not to be relied on, so it is set back to -1, which started() and the destructor read
        // as "no process".
        const int error = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            m_pid = -1;
    }
    // Kills a feed the test left running and reaps it, so that no zombie remains. Once m_status is
    // set the process was already reaped and its id may belong to another process, so it must not
    // be signalled.
    ~Feed() {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    bool started() const { return m_pid > 0; }
    void signal(int number) const { ::kill(m_pid, number); }

    // The exit code once it ended; nullopt when it did not end in time or died of a signal.
    std::optional<int> exitCode() {
        const bool ended = pollUntil(
            [&] {
                int status = 0;
                // With WNOHANG this returns 0 while the feed runs. The status can be collected
                // just once, so it is kept in m_status; a later call to exitCode() gets -1 here
                // and still answers from the kept status.
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                    m_status = status;
                return m_status.has_value();
            },
            kPatience);
        if (!ended || !WIFEXITED(*m_status))
            return std::nullopt;
        return WEXITSTATUS(*m_status);
    }

    // Reads the file from the start each time, so a test can poll for a message while the feed is
    // still running.
    std::string output() const {
        std::ifstream file(m_output);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path m_output;
    pid_t m_pid = -1;
    // The raw status from waitpid, not the exit code; empty until the feed has been reaped.
    std::optional<int> m_status;
};

// Removes the area when a test fails before the feed could.
struct AreaCleanup {
    // Declared before the feeds in each test, so the name is unlinked after they are killed. When
    // the feed has already removed its area the unlink fails, and that is ignored.
    std::string name;
    ~AreaCleanup() { ::shm_unlink(name.c_str()); }
};

// Values that are easy to lose on the way: an integer with its top bit set, a NaN given by its
// bits, text with a NUL and a non-ASCII byte inside, and a list. The doubled backslashes put the
// escapes themselves into the file, for the feed to parse.
std::string valuesFor(MemoryModel model) {
    const bool bms2 = model == MemoryModel::BMS2;
    std::string text = "# written by the test\n"
                       "KIAS=350.5\n"
                       "LightBits=0x80000001\n"
                       "ShipDown=0x7fc00001\n"
                       "DEDLines=\"UHF\\0 242\\r\\n\\xff\"\n"
                       "RWRObjectCode=7/8/9\n";
    // The last slot the model has, to catch arrays cut short: Bearing[20] for BMS2, Bearing[40]
    // for OF.
    text += "Bearing[" + std::to_string(rwrSlots(model) - 1) + "]=1.25\n";
    // NozzlePos2 is in the BMS2 record but not in the OF one, so each kind of layout gets a field
    // suited to it.
    text += bms2 ? "NozzlePos2=0.75\n" : "RWRObjectSpare[40]=2.5\n";
    return text;
}

struct RunCase {
    const char* name;
    MemoryModel model;
    int stopSignal;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of its raw bytes.
void PrintTo(const RunCase& c, std::ostream* out) {
    *out << c.name;
}

class FeedRun : public testing::TestWithParam<RunCase> {};

TEST_P(FeedRun, WritesTheValuesUntilStoppedThenRemovesTheArea) {
    const RunCase& c = GetParam();
    const TempDir dir;
    const std::string name = areaNamedAfterTheTest();
    const AreaCleanup cleanup{name};
    const std::string values = valuesFor(c.model);
    const RecordLayout layout = layoutOf(c.model);
    // Parsing and encoding the same text in this process gives the exact bytes to wait for, so the
    // whole area is compared and not just a few fields.
    const auto expected = encoded(layout, ValuesFile::parse(values, layout).record());

    Feed feed({"--model", std::string(modelCode(c.model)), "--shm-name", name, "--interval", "5",
               "--values", dir.file("values.txt", values)},
              dir.path("output.txt"));
    ASSERT_TRUE(feed.started());
    // Declared outside the lambda so that the checks below decode the very bytes that matched, not
    // a later read.
    std::optional<std::vector<std::byte>> bytes;
    ASSERT_TRUE(pollUntil(
        [&] {
            bytes = areaBytes(name);
            return bytes && *bytes == expected;
        },
        kPatience))
        << feed.output();

    FlightRecord record;
    decodeRecord(layout, *bytes, record);
    // The expected bytes came from the same parser the test links, so literal values are checked
    // too; otherwise a parsing error on both sides would go unnoticed.
    EXPECT_EQ(record.KIAS, 350.5f);
    // Compared as bits because a NaN is not equal even to itself.
    EXPECT_EQ(bitsOf(record.ShipDown), 0x7fc00001u);
    // The length is given because the text holds a NUL, which would end a plain C string after
    // UHF. Ten counts UHF, the NUL, the space, 242, CR and LF.
    EXPECT_EQ(std::string(record.DEDLines.data(), 10), std::string("UHF\0 242\r\n", 10));
    EXPECT_EQ(record.Bearing[rwrSlots(c.model) - 1], 1.25f);

    feed.signal(c.stopSignal);
    // An exit code of 0 shows that the feed handled the signal; had the signal killed it,
    // exitCode() would give nullopt.
    EXPECT_EQ(feed.exitCode(), 0) << feed.output();
    EXPECT_FALSE(areaExists(name));
}

// Each model is paired with a different stop signal, so three runs cover both lists without trying
// every combination.
INSTANTIATE_TEST_SUITE_P(Models, FeedRun,
                         testing::Values(RunCase{"OF_Sigint", MemoryModel::OF, SIGINT},
                                         RunCase{"BMS2_Sigterm", MemoryModel::BMS2, SIGTERM},
                                         RunCase{"AF_Sighup", MemoryModel::AF, SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

class FeedOnce : public testing::TestWithParam<std::size_t> {};

// A deliberately short or long area: the start of the record, zeros after it.
TEST_P(FeedOnce, LeavesTheSizedAreaInPlaceUntilRemoved) {
    const std::size_t size = GetParam();
    const TempDir dir;
    const std::string name = areaNamedAfterTheTest();
    const AreaCleanup cleanup{name};
    const std::string values = valuesFor(MemoryModel::OF);
    // No --model is passed below, so the feed has to pick the OpenFalcon layout by itself for
    // these bytes to match.
    auto expected = encoded(RecordLayout::OpenFalcon,
                            ValuesFile::parse(values, RecordLayout::OpenFalcon).record());
    // The OF record has 1948 bytes: size 100 cuts it short, and size 4096 appends 2148 zero bytes.
    expected.resize(size);

    Feed once({"--once", "--shm-name", name, "--size", std::to_string(size), "--values",
               dir.file("values.txt", values)},
              dir.path("once.txt"));
    ASSERT_EQ(once.exitCode(), 0) << once.output();
    // A missing area becomes an empty vector, so it fails as a plain mismatch.
    EXPECT_EQ(areaBytes(name).value_or(std::vector<std::byte>{}), expected);

    Feed remove({"--remove", "--shm-name", name}, dir.path("remove.txt"));
    EXPECT_EQ(remove.exitCode(), 0) << remove.output();
    EXPECT_FALSE(areaExists(name));

    // Removing twice is an error the caller can tell apart: the second run finds no area, says so
    // and exits with 1.
    Feed again({"--remove", "--shm-name", name}, dir.path("again.txt"));
    EXPECT_EQ(again.exitCode(), 1);
    EXPECT_NE(again.output().find("there is no area named " + name), std::string::npos)
        << again.output();
}

INSTANTIATE_TEST_SUITE_P(Sizes, FeedOnce, testing::Values(100, 4096));

TEST(Feed, BadValuesFileExitsWithTwoNamingTheLineAndCreatesNothing) {
    const TempDir dir;
    const std::string name = areaNamedAfterTheTest();
    const AreaCleanup cleanup{name};
    const auto path = dir.file("values.txt", "KIAS=1\nLightBits=1.5\n");
    Feed feed({"--shm-name", name, "--values", path}, dir.path("output.txt"));
    EXPECT_EQ(feed.exitCode(), 2);
    EXPECT_NE(feed.output().find(path.string() + ":2: LightBits: \"1.5\" is not a whole number"),
              std::string::npos)
        << feed.output();
    EXPECT_FALSE(areaExists(name));
}

TEST(Feed, DemoWithValuesWritesTheFileOverTheDemo) {
    const TempDir dir;
    const std::string name = areaNamedAfterTheTest();
    const AreaCleanup cleanup{name};
    Feed feed({"--once", "--demo", "--model", "BMS2", "--shm-name", name, "--values",
               dir.file("values.txt", "KIAS=999\n")},
              dir.path("output.txt"));
    ASSERT_EQ(feed.exitCode(), 0) << feed.output();
    const auto bytes = areaBytes(name);
    ASSERT_TRUE(bytes);
    FlightRecord record;
    decodeRecord(RecordLayout::Bms2, *bytes, record);
    // KIAS comes from the file, while the two checks after it look at fields the file does not
    // mention and which only the demo can have filled.
    EXPECT_EQ(record.KIAS, 999);
    EXPECT_GE(record.RWRObjectCount, 3);
    EXPECT_EQ(std::string(record.DEDLines.data(), 3), "UHF");
}

TEST(Feed, RereadsTheValuesFileAndKeepsTheLastGoodValuesOnAnError) {
    const TempDir dir;
    const std::string name = areaNamedAfterTheTest();
    const AreaCleanup cleanup{name};
    // Without an area of the full OpenFalcon size nothing is decoded and the untouched record's
    // KIAS is returned, so polling can start before the feed has created its area.
    const auto kias = [&] {
        FlightRecord record;
        const auto bytes = areaBytes(name);
        if (bytes && bytes->size() == kOpenFalconSize)
            decodeRecord(RecordLayout::OpenFalcon, *bytes, record);
        return record.KIAS;
    };
    Feed feed({"--shm-name", name, "--interval", "5", "--values", dir.file("values.txt", "KIAS=1")},
              dir.path("output.txt"));
    ASSERT_TRUE(pollUntil([&] { return kias() == 1; }, kPatience)) << feed.output();

    dir.file("values.txt", "KIAS=2.5");
    ASSERT_TRUE(pollUntil([&] { return kias() == 2.5f; }, kPatience)) << feed.output();

    // KIAS=3 is valid by itself, but the bad second line must discard the whole file. Waiting for
    // the message first proves that the feed has read this version, so 2.5 below is a kept value
    // and not merely an old one.
    dir.file("values.txt", "KIAS=3\nMach=fast\n");
    ASSERT_TRUE(pollUntil(
        [&] { return feed.output().find("values.txt:2: Mach") != std::string::npos; }, kPatience))
        << feed.output();
    EXPECT_EQ(kias(), 2.5f);

    feed.signal(SIGINT);
    EXPECT_EQ(feed.exitCode(), 0);
    EXPECT_FALSE(areaExists(name));
}

// An area as a simulator makes it: created and written, never marked as a feed's.
void makeUnmarkedArea(const std::string& name, const std::vector<std::byte>& bytes) {
    // O_EXCL makes this fail if the name is already in use, so the test never writes into an area
    // it did not create.
    const FileDescriptor fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(fd);
    // The new area is empty; writing from its start also grows it to the length of the bytes.
    ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// False for a missing area as well as for an unmarked one, so the tests check areaExists()
// separately where the difference matters.
bool markedByAFeed(const std::string& name) {
    const FileDescriptor fd(::shm_open(name.c_str(), O_RDONLY, 0));
    return fd && AreaWriter::heldByFeed(fd.get());
}

// A recording of a few OF ticks, KIAS 1 to 5.
std::string writeRecording(const TempDir& dir) {
    QByteArray file = recording::encodeFileHeader({recording::kVersion, 1, 1'798'966'514'000'000});
    recording::ChunkEncoder encoder;
    for (int i = 0; i < 5; ++i) {
        FlightRecord record{};
        record.KIAS = static_cast<float>(i + 1);
        const auto bytes = encoded(RecordLayout::OpenFalcon, record);
        recording::Sample sample;
        // The samples lie at 0, 20,000, 40,000, 60,000 and 80,000, with ticks 1 to 5, so a replay
        // of them is soon over.
        sample.timeUs = i * 20'000;
        sample.tick = static_cast<std::uint64_t>(i + 1);
        sample.model = MemoryModel::OF;
        // This constructor copies the bytes, which is needed because the vector is gone at the end
        // of each round.
        sample.record = QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<qsizetype>(bytes.size()));
        encoder.add(sample);
    }
    file += encoder.takeChunk();
    return dir.file("flight.zrec", file.toStdString()).string();
}

// The mark is what the web's replays go by: there while a feed writes, gone with the feed
// even when it is killed and cannot remove its area.
TEST(FeedMark, IsHeldWhileTheFeedWritesAndDiesWithAKilledFeed) {
    const TempDir dir;
    const std::string name = areaNamedAfterTheTest();
    const AreaCleanup cleanup{name};
    Feed feed({"--shm-name", name, "--interval", "20"}, dir.path("output.txt"));
    // Waits for the feed's own message, since the area could exist before the feed has finished
    // setting it up.
    ASSERT_TRUE(pollUntil([&] { return feed.output().find("writing the") != std::string::npos; },
                          kPatience))
        << feed.output();
    EXPECT_TRUE(markedByAFeed(name));
    feed.signal(SIGKILL);
    // No exit code is expected after a kill. The call also reaps the process, so the feed is
    // really gone before its mark is looked at.
    EXPECT_EQ(feed.exitCode(), std::nullopt);
    ASSERT_TRUE(areaExists(name)) << "a killed feed removes nothing";
    EXPECT_FALSE(markedByAFeed(name));
}

struct LiveCase {
    const char* name;
    std::vector<std::string> args; // the area and the recording are added
    bool replay;
};

void PrintTo(const LiveCase& c, std::ostream* out) {
    *out << c.name;
}

class FeedRefuseLive : public testing::TestWithParam<LiveCase> {};

TEST_P(FeedRefuseLive, LeavesAnAreaNoFeedWritesAsItIs) {
    const LiveCase& c = GetParam();
    const TempDir dir;
    const std::string name = areaNamedAfterTheTest();
    const AreaCleanup cleanup{name};
    // A full-size record, so the refusal cannot be due to the area's length, and a fill byte that
    // would show up any write by the feed.
    std::vector<std::byte> simulator(recordSize(RecordLayout::OpenFalcon), std::byte{0xab});
    makeUnmarkedArea(name, simulator);

    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--shm-name", name});
    if (c.replay)
        args.insert(args.end(), {"--replay", writeRecording(dir)});
    Feed feed(args, dir.path("output.txt"));
    EXPECT_EQ(feed.exitCode(), 1) << feed.output();
    EXPECT_NE(feed.output().find(name + " is a live simulator's area"), std::string::npos)
        << feed.output();
    // An area that was removed fails here too, as nullopt does not equal the bytes.
    EXPECT_EQ(areaBytes(name), simulator);
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedRefuseLive,
                         testing::Values(LiveCase{"Once", {"--once", "--refuse-live"}, false},
                                         LiveCase{"Feed", {"--refuse-live"}, false},
                                         LiveCase{"Replay", {"--refuse-live"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Feeds that share an area: the one that stops first leaves it to the other.
TEST(FeedRefuseLive, TakesAnotherFeedsAreaAndLeavesItToThatFeed) {
    const TempDir dir;
    const std::string name = areaNamedAfterTheTest();
    const AreaCleanup cleanup{name};
    Feed first({"--shm-name", name, "--interval", "20"}, dir.path("first.txt"));
    ASSERT_TRUE(pollUntil([&] { return first.output().find("writing the") != std::string::npos; },
                          kPatience))
        << first.output();

    // --refuse-live lets this one in because the first feed's mark is on the area. The replay ends
    // by itself when the recording is over, so no signal is sent.
    Feed replay({"--replay", writeRecording(dir), "--shm-name", name, "--refuse-live"},
                dir.path("replay.txt"));
    EXPECT_EQ(replay.exitCode(), 0) << replay.output();
    EXPECT_NE(replay.output().find("left alone"), std::string::npos) << replay.output();
    EXPECT_TRUE(areaExists(name));
    // The replay's end must not take the first feed's mark along with it.
    EXPECT_TRUE(markedByAFeed(name));

    first.signal(SIGTERM);
    EXPECT_EQ(first.exitCode(), 0) << first.output();
    EXPECT_FALSE(areaExists(name));
}

} // namespace
