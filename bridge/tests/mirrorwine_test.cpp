// The mirror between Windows and Linux, under real Wine: zavrix-bridge.exe --send beside a
// simulator stand-in, to zavrix-server --mirror-listen; and zavrix-mirror send to
// zavrix-bridge.exe --receive, read by a Windows program that opens the area by name. All with
// a key, all on loopback, in a Wine prefix of the test's own.

#include "tests/winesession.h"

#include "common/filedescriptor.h"
#include "support/freeport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavrix::bridge::test {
namespace {

using namespace std::chrono_literals;

// Checks that a shared memory area crosses the mirror byte for byte, in each direction, and that
// it disappears and returns with its source. Each test starts the listening side, waits for its
// log line, then starts the sending side and compares contents by polling. The fixture keeps the
// processes and shared memory files a test makes and clears them up afterwards. The single Wine
// session belongs to main, which publishes it through this pointer before the tests run; the start
// methods dereference it unchecked.
WineSession* g_session = nullptr;
const char* const kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

using zavrix::test::freePort;

// A file that cannot be opened reads as an empty string, so callers can poll with this before the
// area exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The condition is tried before the clock is looked at, so one that already holds returns at once,
// and one last try always comes before giving up. The steady clock keeps changes of the system
// time out of the deadline.
template <typename Condition> bool within(std::chrono::milliseconds patience, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The area the stand-in makes: zeros but for the 32-bit values it writes, little-endian. Wine
// rounds a mapping up to whole pages, and the sender mirrors what the system maps.
std::string expectedArea(std::size_t size,
                         const std::vector<std::pair<std::size_t, std::uint32_t>>& writes) {
    // Rounds up to 4096-byte pages: 1948 gives (1948 + 4095) / 4096 = 1 page, so 4096 bytes, and
    // exactly 4096 stays 4096.
    std::string bytes((size + 4095) / 4096 * 4096, '\0');
    // Lowest byte first: 0xdeadbeef at offset 4 puts ef be ad de in bytes 4 to 7. Offsets are not
    // checked, so each write must fit inside the area.
    for (const auto& [offset, value] : writes)
        for (int i = 0; i < 4; ++i)
            bytes[offset + i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// One data frame from a server's TCP port: what its clients get for any request but "X".
std::string frameFrom(std::uint16_t port) {
    // A failed connect or send gives an empty frame, with no retry, so the caller has to know that
    // the server is listening.
    const zavrix::FileDescriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
    const int fd = socket.get();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string frame;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, "F", 1, MSG_NOSIGNAL) == 1) {
        // Nothing here knows the frame's length: it ends when the server closes the connection or
        // stays silent for 300 ms, which makes recv return -1 and ends the loop.
        timeval wait{0, 300000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            frame.append(buffer, static_cast<std::size_t>(got));
    }
    return frame;
}

// On Linux, POSIX shared memory objects show up as files in /dev/shm, so a plain file write is
// enough to make an area.
void writeShm(const std::string& name, const std::string& bytes) {
    std::ofstream out("/dev/shm/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

class MirrorUnderWine : public ::testing::Test {
protected:
    // The key reaches the programs through the environment; it is not put on any command line
    // here.
    void SetUp() override { ::setenv("ZAVRIX_MIRROR_KEY", kKey, 1); }
    void TearDown() override {
        // Last started, first stopped. The files go only after that, and a file that is already
        // gone just makes remove fail, which is ignored.
        for (auto it = m_processes.rbegin(); it != m_processes.rend(); ++it)
            (*it)->interrupt();
        for (const auto& path : m_files)
            std::remove(path.c_str());
        ::unsetenv("ZAVRIX_MIRROR_KEY");
    }
    // The reference stays valid while more processes are added: the vector may move its pointers,
    // but not the objects they own.
    WineProcess& startWindows(const std::string& program, const std::vector<std::string>& args) {
        m_processes.push_back(g_session->start(program, args));
        return *m_processes.back();
    }
    WineProcess& startLinux(const std::vector<std::string>& args) {
        m_processes.push_back(std::make_unique<WineProcess>(
            args, g_session->logFile(std::filesystem::path(args.front()).stem())));
        return *m_processes.back();
    }
    // A headless server with a lock folder and no settings file of its own, beside any other.
    WineProcess& startServer(std::vector<std::string> args) {
        static int counter = 0;
        const auto runtime = g_session->folder() / ("runtime-" + std::to_string(++counter));
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        // Setting the variables through env confines them to this one server. The bus address
        // names a socket in the fresh runtime folder, which keeps the server off the user's
        // session bus.
        args.insert(args.begin(),
                    {"env", "XDG_RUNTIME_DIR=" + runtime.string(),
                     "XDG_CONFIG_HOME=" + (runtime / "config").string(),
                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "no-bus").string(),
                     ZAVRIX_SERVER, "--headless", "--no-config"});
        return startLinux(args);
    }
    WineProcess& startSimulator(const std::string& name, std::size_t size,
                                const std::vector<std::pair<std::size_t, std::uint32_t>>& writes) {
        // Offsets go in decimal and values in hex: {4, 0xdeadbeef} becomes --write 4=deadbeef.
        std::vector<std::string> args{name, std::to_string(size)};
        for (const auto& [offset, value] : writes) {
            args.push_back("--write");
            args.push_back(std::to_string(offset) + "=" + hex(value));
        }
        return startWindows(ZAVRIX_SIM_STANDIN_EXE, args);
    }
    // The process id keeps simultaneous runs apart and the counter keeps names within one run
    // apart. The file is listed for removal at once, so a test that fails early still leaves
    // nothing behind.
    std::string newName() {
        static int counter = 0;
        const std::string name =
            "zavrix-mirror-wine-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        m_files.push_back("/dev/shm/" + name);
        return name;
    }

    std::vector<std::unique_ptr<WineProcess>> m_processes;
    std::vector<std::string> m_files;
};

struct Model {
    const char* code;
    std::size_t recordSize;
};

class BridgeSendsToTheServer : public MirrorUnderWine,
                               public ::testing::WithParamInterface<Model> {};

TEST_P(BridgeSendsToTheServer, AreaAndFrameExactWhileTheSimulatorRunsAndGoneWhenItLeaves) {
    const auto name = newName();
    const std::string port = std::to_string(freePort());
    const std::string shm = "/dev/shm/" + name;
    const std::uint16_t framePort = freePort();
    auto& server =
        startServer({"--shm-name", name, "--model", GetParam().code, "--mirror-listen",
                     "127.0.0.1:" + port, "--transmit", "--port", std::to_string(framePort)});
    ASSERT_TRUE(
        server.waitFor("mirror: listening on 127.0.0.1:" + port + ", messages authenticated"))
        << server.output();
    // The last write fills the record's final four bytes, 1944 to 1947 for a size of 1948, so a
    // copy cut short cannot match.
    const std::vector<std::pair<std::size_t, std::uint32_t>> writes{
        {0, 0x3f800000}, {4, 0xdeadbeef}, {GetParam().recordSize - 4, 0x7fc00001}};
    // A pointer rather than a reference, because a second simulator takes its place below.
    auto* simulator = &startSimulator(name, GetParam().recordSize, writes);
    auto& bridge = startWindows(ZAVRIX_BRIDGE_EXE, {"--send", "127.0.0.1:" + port, "--area", name});
    const std::string expected = expectedArea(GetParam().recordSize, writes);
    EXPECT_TRUE(within(20s, [&] { return readFile(shm) == expected; }))
        << bridge.output() << server.output();
    EXPECT_TRUE(server.waitFor("status: Zavrix (simulator active)")) << server.output();
    EXPECT_TRUE(server.waitFor("mirror: " + name + ": mirrored from 127.0.0.1")) << server.output();
    // Its TCP frame is the one a server reading the same record on this machine sends.
    const auto reference = newName();
    // Written before the reference server starts, so that the record is there when it first looks.
    writeShm(reference, expected);
    const std::uint16_t referencePort = freePort();
    auto& local = startServer({"--shm-name", reference, "--model", GetParam().code, "--transmit",
                               "--port", std::to_string(referencePort)});
    ASSERT_TRUE(local.waitFor("status: Zavrix (simulator active)")) << local.output();
    ASSERT_TRUE(local.waitFor("listening: port")) << local.output();
    ASSERT_TRUE(server.waitFor("listening: port")) << server.output();
    const std::string frame = frameFrom(framePort);
    // Two failed reads would give two empty frames, which compare equal; the size check rules that
    // out.
    EXPECT_GT(frame.size(), 85u);
    EXPECT_EQ(frame, frameFrom(referencePort));

    // The simulator leaves: the bridge says so and the server's area goes with it.
    simulator->interrupt();
    const auto left = std::chrono::steady_clock::now();
    // Two limits: after 5 s the test stops, while the check below demands 2 s. An area gone after
    // 3 s fails only the second, and the test goes on.
    ASSERT_TRUE(within(5s, [&] { return !exists(shm); })) << bridge.output() << server.output();
    EXPECT_LE(std::chrono::steady_clock::now() - left, 2s) << bridge.output();

    // And comes back, exact again.
    const std::vector<std::pair<std::size_t, std::uint32_t>> again{{8, 0x12345678}};
    // This run writes offset 8 only, so the expected area is zero at the earlier offsets and any
    // value left from the first run shows up.
    simulator = &startSimulator(name, GetParam().recordSize, again);
    EXPECT_TRUE(
        within(20s, [&] { return readFile(shm) == expectedArea(GetParam().recordSize, again); }))
        << bridge.output() << server.output();
}

INSTANTIATE_TEST_SUITE_P(Models, BridgeSendsToTheServer,
                         ::testing::Values(Model{"OF", 1948}, Model{"BMS2", 1320},
                                           Model{"AF", 1948}),
                         [](const ::testing::TestParamInfo<Model>& info) {
                             return std::string(info.param.code);
                         });

// With a prefix the bridge makes the areas under other names, as beside its sender on one PC.
class LinuxSenderToBridge : public MirrorUnderWine,
                            public ::testing::WithParamInterface<std::string> {};

TEST_P(LinuxSenderToBridge, BridgeReceiveReadByAWindowsTool) {
    const auto name = newName();
    const std::string port = std::to_string(freePort());
    const std::string prefix = GetParam();
    std::vector<std::string> receiveArgs{"--receive", "127.0.0.1:" + port};
    if (!prefix.empty())
        receiveArgs.insert(receiveArgs.end(), {"--as-prefix", prefix});
    auto& receiver = startWindows(ZAVRIX_BRIDGE_EXE, receiveArgs);
    // The sender starts only once the bridge is listening.
    ASSERT_TRUE(receiver.waitFor("listening on 127.0.0.1:" + port + ", messages authenticated"))
        << receiver.output();
    // The Linux sender's area, in a folder of its own.
    const auto folder = g_session->folder() / "linux-areas";
    std::filesystem::create_directories(folder);
    // Neighbouring bytes differ and the pattern repeats only after 256: byte 0 is 7, byte 1 is 38,
    // byte 8 is 255 and byte 9 wraps to 30. Shifted or swapped data therefore shows.
    std::string bytes(1948, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 31 + 7);
    {
        // The inner block closes the stream, so all bytes are in the file before the sender
        // starts.
        std::ofstream out(folder / name, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    auto& sender = startLinux(
        {ZAVRIX_MIRROR, "send", "127.0.0.1:" + port, "--shm-dir", folder.string(), "--area", name});
    // The reader opens the area by name, so it must wait until the bridge has reported it under
    // the prefixed name.
    ASSERT_TRUE(receiver.waitFor(prefix + name + ": mirrored from 127.0.0.1"))
        << receiver.output() << sender.output();
    auto& reader = startWindows(ZAVRIX_AREA_READER_EXE, {prefix + name, "1948"});
    // Waiting for the exit also means the output is complete when it is compared.
    ASSERT_EQ(reader.wait(30s), 0) << reader.output();
    std::string hexBytes;
    // Taken as unsigned char, because a negative char would be widened with its sign and print as
    // ffffff80 instead of 80.
    for (unsigned char byte : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        hexBytes += two;
    }
    EXPECT_EQ(reader.output(), hexBytes + "\n");
}

INSTANTIATE_TEST_SUITE_P(Names, LinuxSenderToBridge,
                         ::testing::Values(std::string(), std::string("Mirror-")),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // GoogleTest accepts neither an empty test name nor one with a
                             // hyphen, so the prefix itself cannot serve.
                             return info.param.empty() ? std::string("own_names")
                                                       : std::string("with_a_prefix");
                         });

} // namespace
} // namespace zavrix::bridge::test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    try {
        // The session lives inside the try block and outlasts the whole run; an exception while it
        // is set up ends the program with status 1 before any test starts.
        zavrix::bridge::test::WineSession session(ZAVRIX_WINE, ZAVRIX_WINESERVER);
        zavrix::bridge::test::g_session = &session;
        const int result = RUN_ALL_TESTS();
        // Cleared before the session is destroyed at the end of the block, so the pointer never
        // dangles.
        zavrix::bridge::test::g_session = nullptr;
        return result;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cannot set up Wine: %s\n", error.what());
        return 1;
    }
}
