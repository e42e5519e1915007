// The mirror on loopback, as a user runs it: zavrix-mirror send and receive with a key.
//
//   1. latency: a 1948-byte area written at 50 Hz (a counter and the write's time); the time
//      from each write until the receiver's area shows it (median, p99);
//   2. traffic: zavrix-feed's demo flight at 50 Hz (the whole OF record changing as in a
//      flight); the bytes on the TCP connection per second, both ways, counted by a relay
//      between the two ends;
//   3. CPU of each end over the same time, at --period 2.
//
//   bench_mirror ZAVRIX_MIRROR ZAVRIX_FEED [SECONDS]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts one receiver, then runs two measurements against it in turn, each with a sender of its
// own. The first writes a counter into a mapped source file and spins on the receiver's copy until
// the counter shows up there. The second puts Relay between the two ends and takes its byte count
// and both processes' CPU times before and after one long sleep. The receiver has to be up before
// any sender starts, and each measurement waits for the target area to exist before it counts
// anything.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// main puts this into its own environment before the first spawn, so both ends inherit the same
// key.
constexpr const char* kKey = "8f2c1e0d9b7a65432100fedcba98765400112233445566778899aabbccddeeff";

// Returns as soon as the process exists, not when it is ready, so callers wait for a visible
// effect or a fixed time. posix_spawn does not search PATH, so args[0] must be a path. The child's
// stdout is dropped to keep the figures readable, while its stderr still shows.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the child to end, so it leaves no zombie and no longer runs when the next step starts.
void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// CPU time (user + system) of a process in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The process name stands in parentheses and may itself contain spaces or a ')', so splitting
    // starts after the last one. Skipping ") " makes fields[0] the third field of the line, which
    // puts field 14 at index 11.
    const auto close = line.rfind(')');
    std::vector<std::string> fields;
    std::string field;
    for (char c : line.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    return (std::stod(fields[11]) + std::stod(fields[12])) / double(::sysconf(_SC_CLK_TCK));
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back into
// port. The caller owns the returned socket.
int listenLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        std::perror("relay");
        std::exit(1);
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// The listener accepts nothing, so closing it leaves the port number free for the receiver to
// bind.
std::uint16_t freePort() {
    std::uint16_t port = 0;
    ::close(listenLoopback(port));
    return port;
}

// Forwards one connection at a time from its port to target, counting the bytes.
struct Relay {
    // Added to by the relay thread while main reads it in mid-run, hence atomic.
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> stopped{false};
    std::uint16_t port = 0;
    std::thread thread;

    explicit Relay(std::uint16_t target) {
        // Opened before the thread starts, so port is valid once the constructor returns and an
        // early connection waits in the backlog.
        const int listener = listenLoopback(port);
        thread = std::thread([this, listener, target] {
            while (!stopped) {
                pollfd wait{listener, POLLIN, 0};
                // The 100 ms limit lets the loop see stopped even when nobody connects; the inner
                // poll has it for the same reason.
                if (::poll(&wait, 1, 100) <= 0)
                    continue;
                const int in = ::accept(listener, nullptr, nullptr);
                const int out = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(target);
                // Without TCP_NODELAY on both sockets the relay could hold back small segments and
                // change the traffic it measures.
                int one = 1;
                ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                if (::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    ::close(in);
                    ::close(out);
                    continue;
                }
                char buffer[65536];
                bool open = true;
                while (open && !stopped) {
                    pollfd both[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
                    if (::poll(both, 2, 100) <= 0)
                        continue;
                    for (int i = 0; i < 2 && open; ++i) {
                        // revents also reports hang-ups and errors. The read below then returns 0
                        // or -1, which ends this connection.
                        if (!both[i].revents)
                            continue;
                        const ssize_t got = ::read(both[i].fd, buffer, sizeof buffer);
                        if (got <= 0) {
                            open = false;
                            break;
                        }
                        // Counted once, on reading, so 100 bytes passed on add 100 and not 200.
                        bytes += static_cast<std::uint64_t>(got);
                        ::send(both[1 - i].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
                    }
                }
                ::close(in);
                ::close(out);
            }
            ::close(listener);
        });
    }
    // The thread uses this object's members, so it must be joined before they are destroyed.
    ~Relay() {
        stopped = true;
        thread.join();
    }
};

// Tries every 10 ms until the file exists with at least size bytes, since touching mapped pages
// past a file's end raises SIGBUS. It never returns null: at the deadline it ends the program.
const std::uint8_t* mapWhenThere(const std::string& path, std::size_t size, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        struct stat info {};
        if (fd >= 0 && ::fstat(fd, &info) == 0 && static_cast<std::size_t>(info.st_size) >= size) {
            void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
            ::close(fd);
            if (base != MAP_FAILED)
                return static_cast<const std::uint8_t*>(base);
        } else if (fd >= 0) {
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "no area at %s\n", path.c_str());
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_mirror ZAVRIX_MIRROR ZAVRIX_FEED [SECONDS]\n");
        return 2;
    }
    const std::string mirror = argv[1], feed = argv[2];
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    ::setenv("ZAVRIX_MIRROR_KEY", kKey, 1);
    char folderTemplate[] = "/dev/shm/zavrix-mirror-bench-XXXXXX";
    const std::string folder = ::mkdtemp(folderTemplate);
    // Both ends run on one machine, so separate folders keep the received area from being the very
    // file that is sent.
    const std::string source = folder + "/src", target = folder + "/dst";
    ::mkdir(source.c_str(), 0700);
    ::mkdir(target.c_str(), 0700);
    const std::string port = std::to_string(freePort());
    const pid_t receiver = spawn({mirror, "receive", "127.0.0.1:" + port, "--shm-dir", target});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // 1. Latency of one write.
    {
        constexpr std::size_t kSize = 1948;
        const std::string path = source + "/Latency";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::ftruncate(fd, kSize) != 0)
            return 1;
        auto* area = static_cast<std::uint8_t*>(
            ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ::close(fd);
        const pid_t sender = spawn({mirror, "send", "127.0.0.1:" + port, "--shm-dir", source,
                                    "--area", "Latency", "--period", "2"});
        const std::uint8_t* seen = mapWhenThere(target + "/Latency", kSize, 10000);
        std::vector<double> delays;
        const int writes = seconds * 50;
        // Starts at 1 because the new file is all zeros, and a counter of 0 would seem to have
        // arrived already.
        for (std::uint32_t counter = 1; counter <= static_cast<std::uint32_t>(writes); ++counter) {
            const auto start = Clock::now();
            std::memcpy(area + 100, &counter, sizeof counter);
            std::uint32_t now = 0;
            // A write that does not arrive within a second is not dropped: it enters the list as
            // about 1000 ms.
            while (Clock::now() - start < std::chrono::seconds(1)) {
                std::memcpy(&now, seen + 100, sizeof now);
                if (now == counter)
                    break;
            }
            delays.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            // Measured from start, so the period stays 20 ms however long the arrival took, up to
            // that length.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(20));
        }
        // With 500 writes the sorted list gives the median at index 250, p99 at 495 and the
        // maximum at 499.
        std::sort(delays.begin(), delays.end());
        std::printf("write to receiver's area, loopback, 50 Hz, %d writes: median %.3f ms, p99 "
                    "%.3f ms, max %.3f ms\n",
                    writes, delays[delays.size() / 2], delays[delays.size() * 99 / 100],
                    delays.back());
        stop(sender);
    }

    // 2. and 3. The demo flight at 50 Hz through a counting relay.
    {
        // The feed gets a name but no folder, so the process id keeps this area apart from another
        // run's.
        const std::string name = "zavrix-mirror-bench-" + std::to_string(::getpid());
        const pid_t writer = spawn({feed, "--demo", "--interval", "20", "--shm-name", name});
        Relay relay(static_cast<std::uint16_t>(std::stoi(port)));
        const pid_t sender = spawn({mirror, "send", "127.0.0.1:" + std::to_string(relay.port),
                                    "--area", name, "--period", "2"});
        // Called only to wait: the mapping itself is not used.
        mapWhenThere(target + "/" + name, 1948, 10000);
        // The first snapshot is not the steady state.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::uint64_t bytesBefore = relay.bytes;
        const double senderBefore = cpuSeconds(sender), receiverBefore = cpuSeconds(receiver);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // The 97400 printed for comparison is 1948 bytes times 50 ticks a second.
        const double bytesPerSecond = double(relay.bytes - bytesBefore) / elapsed;
        std::printf("demo flight at 50 Hz: %.0f bytes/s on the connection, both ways (the whole "
                    "record would be 97400)\n",
                    bytesPerSecond);
        // CPU seconds over elapsed seconds: 0.2 s used in 10 s prints as 2 %.
        std::printf("CPU at --period 2: sender %.2f %%, receiver %.2f %% of a core\n",
                    100 * (cpuSeconds(sender) - senderBefore) / elapsed,
                    100 * (cpuSeconds(receiver) - receiverBefore) / elapsed);
        stop(sender);
        stop(writer);
    }
    stop(receiver);
    std::filesystem::remove_all(folder);
    return 0;
}
