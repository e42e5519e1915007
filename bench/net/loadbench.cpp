// Whole-server load on loopback: the connection server against a minimal epoll server that
// answers every arrival with a fixed reply of the same size (the same bytes), measured side by
// side in one run so that the ratios hold on a noisy machine.
//
// Closed loop: C connections each send a request, read the whole answer, and send again.
//   1 connection:   median request-to-answer latency
//   32 connections: answers per second
// The record does not change during a run, so the connection server is measured twice: as it
// runs (sending the last frame again while nothing changed) and building every frame anew.
// Rounds alternate between the servers; each figure is the median over the rounds.
//
// With --idle N, N more connections are opened to each server first and never send anything:
// a request's cost must not grow with the number of idle connections.
//
// Usage: bench_net_load [--rounds N] [--seconds S] [--idle N]

#include "benchrecord.h"
#include "common/errorreport.h"
#include "flightdata/flightdatastate.h"
#include "formats/frameencoder.h"
#include "net/connectionserver.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Puts the connection server's error reports on stderr, which keeps them out of the result lines
// on stdout.
class StderrReporter : public zavrix::ErrorReporter {
public:
    void present(const zavrix::ErrorReport& report) override {
        std::fprintf(stderr, "%s: %s\n", qPrintable(report.title), qPrintable(report.text));
    }
};

// Prints the text of the current errno, so it has to follow the failing call directly. It ends the
// process and never returns to the caller.
void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// The reference: one thread, level-triggered epoll, read whatever arrived, answer once.
class MinimalServer {
public:
    // Opens the listener, reads back its port, fills the epoll set and only then starts the
    // thread, since run() uses all of these from its first pass.
    explicit MinimalServer(std::string reply)
        : m_reply(std::move(reply)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays zero, so the kernel picks a free one; getsockname below then tells which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 128) != 0)
            die("minimal server listen");
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        add(m_listener, EPOLLIN);
        m_thread = std::thread([this] { run(); });
    }
    // Sets the flag and joins before closing the descriptors, because the thread may still be
    // waiting on them. The wait in run() times out after 50 ms, which bounds how long an idle
    // server takes to stop.
    ~MinimalServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_epoll);
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    struct Connection {
        // Grows by a whole reply per arrival, so it can exceed one reply when a client asks again
        // before the last answer has gone out.
        std::size_t unsent = 0; // bytes of the reply still to send
        bool watchingOutput = false;
    };

    void add(int fd, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    }
    void modify(int fd, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
    }

    void run() {
        // Slots are indexed by descriptor number, so finding a connection takes no search, and the
        // table's size limits the descriptor numbers that can be served.
        std::vector<Connection> connections(4096);
        epoll_event events[64];
        char buffer[65536];
        while (!m_stop) {
            // The 50 ms timeout is there for m_stop: without it a server with no traffic would
            // never look at the flag again.
            const int ready = ::epoll_wait(m_epoll, events, 64, 50);
            for (int i = 0; i < ready; ++i) {
                const int fd = events[i].data.fd;
                if (fd == m_listener) {
                    int client;
                    // Takes every waiting connection in one go. The listener is nonblocking, so
                    // accept4 fails once the queue is empty and the loop ends.
                    while ((client = ::accept4(m_listener, nullptr, nullptr,
                                               SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                        const int one = 1;
                        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        // The kernel reuses descriptor numbers, so the slot may still hold the
                        // unsent count of an earlier connection.
                        connections[static_cast<std::size_t>(client)] = {};
                        add(client, EPOLLIN);
                    }
                    continue;
                }
                Connection& connection = connections[static_cast<std::size_t>(fd)];
                if (events[i].events & EPOLLIN) {
                    ssize_t n;
                    bool arrived = false;
                    // Reads until nothing is left. However many bytes or requests one pass finds,
                    // they count as one arrival and get one reply.
                    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                        arrived = true;
                    // Zero means the peer has closed. Closing the descriptor also takes it out of
                    // the epoll set, and the continue keeps the code below from sending on it.
                    if (n == 0) {
                        ::close(fd);
                        continue;
                    }
                    if (arrived)
                        connection.unsent += m_reply.size();
                }
                while (connection.unsent > 0) {
                    // Finds the place in the reply from the count alone. With a reply of 1000
                    // bytes and 1300 unsent, 300 belong to the current copy, so sending resumes at
                    // offset 700; once those are gone, 1000 % 1000 is 0 and the next copy starts
                    // at offset 0.
                    const std::size_t inReply = connection.unsent % m_reply.size();
                    const std::size_t offset = inReply == 0 ? 0 : m_reply.size() - inReply;
                    const std::size_t chunk = m_reply.size() - offset;
                    const ssize_t sent = ::send(fd, m_reply.data() + offset, chunk, MSG_NOSIGNAL);
                    // Usually the socket buffer is full. The remainder stays in unsent and goes
                    // out when epoll reports the socket writable.
                    if (sent <= 0)
                        break;
                    connection.unsent -= static_cast<std::size_t>(sent);
                }
                // Only a reply the kernel would not take whole needs the writable event.
                if ((connection.unsent > 0) != connection.watchingOutput) {
                    connection.watchingOutput = connection.unsent > 0;
                    // With level triggering, a socket watched for output while there is nothing to
                    // send would wake the loop continuously, so the event is switched off again
                    // once the reply is out. Comparing with the stored state saves a system call
                    // for each request that is answered whole.
                    modify(fd, connection.watchingOutput ? EPOLLIN | EPOLLOUT : EPOLLIN);
                }
            }
        }
    }

    std::string m_reply;
    int m_listener = -1;
    int m_epoll = -1;
    quint16 m_port = 0;
    // Written by the destroying thread and read by the server thread, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Connects in blocking mode and hands the descriptor to the caller, who closes it. A failed
// connection ends the program, since figures from fewer connections would not compare.
int connectLoopback(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        die("connect");
    return fd;
}

// Both figures stay zero when no answer was completed within the measured time.
struct Figures {
    double answersPerSecond = 0;
    double medianLatencyUs = 0;
};

// C connections in a closed loop against one port for the given time (after a warm-up).
Figures drive(quint16 port, int connectionCount, std::size_t answerSize, double seconds) {
    // One load connection: the bytes of the current answer received so far, and when its request
    // was sent.
    struct Client {
        int fd;
        std::size_t received = 0;
        Clock::time_point sentAt;
    };
    std::vector<Client> clients;
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < connectionCount; ++i) {
        const int fd = connectLoopback(port);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        clients.push_back({fd, 0, Clock::now()});
    }
    // Let the server accept everyone before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        // Events carry the index into clients, which gains no elements after this point.
        event.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, clients[i].fd, &event);
    }

    std::vector<double> latencies;
    // Room for about a million samples up front, so that growing the vector doesn't disturb the
    // measurement.
    latencies.reserve(1 << 20);
    std::uint64_t answers = 0;
    const auto start = Clock::now();
    // Answers of the first 300 ms are exchanged but not counted. The end is reckoned from this
    // point, so the warm-up doesn't shorten the measured time.
    const auto measureFrom = start + std::chrono::milliseconds(300);
    const auto end = measureFrom + std::chrono::duration<double>(seconds);
    for (Client& client : clients) {
        // The time is taken before the send, so the latency includes the send call itself.
        client.sentAt = Clock::now();
        ::send(client.fd, "?", 1, MSG_NOSIGNAL);
    }
    char buffer[65536];
    epoll_event events[64];
    while (true) {
        const auto now = Clock::now();
        if (now >= end)
            break;
        // The wait may run up to 100 ms past the end; an answer that arrives then is left out by
        // the check on done.
        const int ready = ::epoll_wait(epoll, events, 64, 100);
        for (int i = 0; i < ready; ++i) {
            Client& client = clients[events[i].data.u64];
            ssize_t n;
            while ((n = ::recv(client.fd, buffer, sizeof buffer, 0)) > 0)
                client.received += static_cast<std::size_t>(n);
            if (n == 0)
                die("server closed a load connection");
            // An answer may arrive in pieces: for 1500 bytes, a first read of 1000 leaves the
            // request open and the next 500 complete it. With one request outstanding per
            // connection, a sum above the expected size means the server sent something else.
            if (client.received >= answerSize) {
                if (client.received != answerSize)
                    die("answer larger than expected");
                const auto done = Clock::now();
                // The moment of completion decides: an answer asked for during the warm-up but
                // finished after it counts, with its full latency.
                if (done >= measureFrom && done < end) {
                    ++answers;
                    latencies.push_back(
                        std::chrono::duration<double, std::micro>(done - client.sentAt).count());
                }
                // The next request leaves only after the whole answer is in, which is what closes
                // the loop and keeps the byte count tied to a single answer.
                client.received = 0;
                client.sentAt = Clock::now();
                ::send(client.fd, "?", 1, MSG_NOSIGNAL);
            }
        }
    }
    for (Client& client : clients)
        ::close(client.fd);
    ::close(epoll);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let the server see them go

    Figures figures;
    // Divides by the nominal time, which is exactly the span between measureFrom and end in which
    // answers were counted.
    figures.answersPerSecond = static_cast<double>(answers) / seconds;
    if (!latencies.empty()) {
        // nth_element puts just the middle sample in place, which is cheaper than sorting them
        // all. For an even number it is the upper of the two middle ones.
        auto middle = latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() / 2);
        std::nth_element(latencies.begin(), middle, latencies.end());
        figures.medianLatencyUs = *middle;
    }
    return figures;
}

// The caller owns the descriptors and keeps them open for as long as the idle load should last.
std::vector<int> openIdleConnections(quint16 port, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i)
        fds.push_back(connectLoopback(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // accepted by now
    return fds;
}

// Sorts its own copy and leaves the caller's order alone, which matters because the figures are
// later matched by round. It needs at least one value; {3, 1, 2} gives 2, and {1, 2, 3, 4} gives
// 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rounds = 5;
    double seconds = 1.5;
    int idle = 0;
    const QStringList arguments = app.arguments();
    // Stops one short of the end because an option is read together with the argument after it; an
    // option in last place is ignored and its default stays.
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--rounds"))
            rounds = arguments[i + 1].toInt();
        else if (arguments[i] == QLatin1String("--seconds"))
            seconds = arguments[i + 1].toDouble();
        else if (arguments[i] == QLatin1String("--idle"))
            idle = arguments[i + 1].toInt();
    }

    zavrix::FlightDataState state;
    // Filled and marked active before the server starts, so that its frames and the reference
    // reply are made from the same record.
    state.record(zavrix::MemoryModel::OF) = zavrix::bench::busyRecord();
    state.setSimActive(true);
    StderrReporter reporter;
    zavrix::ConnectionServer server(state, reporter);
    // The probe finds a free port and releases it for the server. Another process can take it in
    // between, so the whole step is tried up to five times.
    for (int attempt = 0; attempt < 5 && !server.isListening(); ++attempt) {
        QTcpServer probe;
        probe.listen(QHostAddress::Any, 0);
        const quint16 port = probe.serverPort();
        probe.close();
        server.setTransmit(true, QString::number(port));
    }
    if (!server.isListening())
        return 1;

    // Serves both as the minimal server's reply and as the answer size drive() expects from either
    // server, so the record must not change after this.
    const std::string frame =
        zavrix::frameBytes(state.currentRecord(), zavrix::RecordLayout::OpenFalcon, true);
    MinimalServer minimal(frame);
    const quint16 zavrixPort = server.listeningPort();

    // Changes the setting in the server's own thread and returns when it is done, so the next
    // measurement can't start under the old one. It must be called from another thread, as
    // blocking on one's own event loop would deadlock.
    auto setReuse = [&](bool reuse) {
        QMetaObject::invokeMethod(
            &server, [&server, reuse] { server.setFrameReuse(reuse); },
            Qt::BlockingQueuedConnection);
    };
    // The load needs its own thread because the main thread has to run the event loop that lets
    // the connection server answer.
    std::thread load([&] {
        // [0] minimal, [1] zavrix sending the frame again while the record is unchanged (as
        // shipped; the record only changes on refresh ticks), [2] zavrix building every frame.
        std::vector<double> latency[3], rate[3];
        std::vector<int> idleFds = openIdleConnections(minimal.port(), idle);
        for (int fd : openIdleConnections(zavrixPort, idle))
            idleFds.push_back(fd);
        // Adds exactly one latency and one rate per call, so position r in each vector belongs to
        // round r; the ratios below rely on that.
        auto measure = [&](int which, quint16 port) {
            latency[which].push_back(drive(port, 1, frame.size(), seconds).medianLatencyUs);
            rate[which].push_back(drive(port, 32, frame.size(), seconds).answersPerSecond);
        };
        for (int round = 0; round < rounds; ++round) {
            measure(0, minimal.port());
            setReuse(true);
            measure(1, zavrixPort);
            setReuse(false);
            measure(2, zavrixPort);
            std::printf("round %d: 1 client %.1f / %.1f / %.1f us, 32 clients %.0f / %.0f / %.0f "
                        "per s (minimal / zavrix / zavrix building every frame)\n",
                        round + 1, latency[0].back(), latency[1].back(), latency[2].back(),
                        rate[0].back(), rate[1].back(), rate[2].back());
            // Shows each round as it finishes, even when the output goes to a pipe or a file.
            std::fflush(stdout);
        }
        for (int fd : idleFds)
            ::close(fd);
        std::printf("\nframe %zu bytes, %d rounds of %.1f s, %d idle connections per server, "
                    "medians over the rounds\n",
                    frame.size(), rounds, seconds, idle);
        // Ratios are taken within each round (same conditions), then the median.
        auto ratio = [&](const std::vector<double>* figures, int which) {
            // Divides round by round before taking the median: 150, 240 and 130 us against 100,
            // 200 and 100 us give 1.5, 1.2 and 1.3, so 1.3. For latency a lower ratio is better,
            // for the rate a higher one.
            std::vector<double> ratios;
            for (std::size_t round = 0; round < figures[0].size(); ++round)
                ratios.push_back(figures[which][round] / figures[0][round]);
            return median(ratios);
        };
        const char* names[] = {"minimal", "zavrix", "zavrix, every frame built"};
        for (int which = 0; which < 3; ++which) {
            std::printf("%-26s 1 client %6.1f us (x%.2f, goal <= 1.5)   32 clients %7.0f/s "
                        "(x%.2f, goal >= 0.6)\n",
                        names[which], median(latency[which]), ratio(latency, which),
                        median(rate[which]), ratio(rate, which));
        }
        // Queued, so the quit runs in the main thread's event loop; exec() then returns and the
        // thread is joined.
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    const int result = app.exec();
    load.join();
    return result;
}
