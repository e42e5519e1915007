// How soon a key command reaches the simulator's window, and what typing costs the server and
// the bridge: zavrix-bridge.exe --input and falcon-standin.exe under Wine on an Xvfb display of
// their own, first with the server's BridgeLink in this process, then with the real
// zavrix-server (on a bus of its own, its web with input, MQTT through a real Mosquitto) pressed
// by each source in turn: a web POST, an MQTT publish, a bus Press. Not a test: run it on a
// quiet machine.
//
//   bench_input [PRESSES]      (default 300 for each, at 20 a second)
//
// The delay is from the moment the command is handed to the link (or the request, the publish,
// the call is made) until the stand-in's window message for the key down, both on the clock
// Wine's QueryPerformanceCounter reads (CLOCK_MONOTONIC_RAW).

#include "input/bridgelink.h"
#include "mqtt/mosquittobroker.h"
#include "support/serverprocess.h"
#include "tests/winesession.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <mosquitto.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <QTcpServer>
#include <time.h>
#include <unistd.h>

using namespace zavrix;
using namespace zavrix::bridge::test;

namespace {

double rawMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Keeps the Qt event loop turning instead of sleeping, so sockets and timers of this process are
// still served. With nothing pending processEvents returns at once, so the loop spins for the
// whole time.
void runEventsFor(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

// The condition is tested before the time limit, so one that already holds succeeds even with no
// time left. The limit is only looked at between tests: a condition that runs events itself can
// overrun it by its own length.
bool runEventsUntil(const std::function<bool()>& condition, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

// The times of the stand-in's key-down window messages.
std::vector<double> downTimes(const WineProcess& standIn) {
    std::vector<double> times;
    std::istringstream lines(standIn.output());
    for (std::string line; std::getline(lines, line);) {
        // A line such as "wm down 1e 5120.25" yields 5120.25: the code is read as hexadecimal and
        // the stream is then set back to decimal. Lines of another shape fail the extraction and
        // are skipped.
        std::istringstream words(line);
        std::string source, direction;
        unsigned code = 0;
        double at = 0;
        if (words >> source >> direction >> std::hex >> code >> std::dec >> at && source == "wm" &&
            direction == "down")
            times.push_back(at);
    }
    return times;
}

// User plus system time of a process that must still exist, from its /proc stat line. The kernel
// counts it in clock ticks, so with 100 ticks a second 250 of them give 2.5 s.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The second field is the program's name in parentheses, which may itself hold spaces or
    // parentheses. Splitting after the last one keeps the field count right.
    const auto close = text.rfind(')');
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // The text now begins at field 3, the state. Skipping eleven fields passes 3 to 13 and leaves
    // utime (14) and stime (15) next.
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Takes its own copy to sort, so the caller's delays stay in press order. The index is rounded
// down: for 300 values the median is at 149 (149.5) and p99 at 296 (296.01). Needs at least one
// value.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Presses at 20 a second on a fixed beat, press(i) making the i-th; then the delay of each
// until its key down at the stand-in, and the CPU of the processes over the run (% of a core).
struct Run {
    // Milliseconds, one for each press in the order they were made.
    std::vector<double> delays;
    // In the order of the pids given to pressAt20Hz; report lines pick the entries by that
    // position.
    std::vector<double> cpu;
    // Wall time from the first press until the last key down arrived, the span the CPU share is
    // taken over.
    double seconds = 0;
};

// Pairs the i-th press with the i-th new key down purely by order, since the window messages carry
// no press number. Returns nothing when the counts differ, because one lost or extra key would
// shift every later pair.
std::optional<Run> pressAt20Hz(int presses, const WineProcess& standIn,
                               const std::vector<pid_t>& pids,
                               const std::function<void(int)>& press) {
    const std::size_t downsBefore = downTimes(standIn).size();
    std::vector<double> cpuBefore;
    for (pid_t pid : pids)
        cpuBefore.push_back(cpuSeconds(pid));
    std::vector<double> sent;
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < presses; ++i) {
        // Each press is due at a multiple of 50 ms from the start, not 50 ms after the one before,
        // so a late press does not push back the rest. Running events while waiting also lets
        // earlier requests make progress.
        runEventsUntil([&] { return wall.elapsed() >= i * 50; }, 100000);
        // Stamped before the call, so the time press(i) itself takes counts in the delay.
        sent.push_back(rawMs());
        press(i);
    }
    // The outcome is ignored on purpose: after 30 s without all key downs, the count check below
    // fails the run and prints the numbers.
    runEventsUntil(
        [&] {
            return downTimes(standIn).size() >= downsBefore + static_cast<std::size_t>(presses);
        },
        30000);
    Run run;
    run.seconds = static_cast<double>(wall.elapsed()) / 1000.0;
    // For example 1.5 s of CPU over a 15 s run is 10 % of one core; a process with several busy
    // threads can pass 100.
    for (std::size_t i = 0; i < pids.size(); ++i)
        run.cpu.push_back(100.0 * (cpuSeconds(pids[i]) - cpuBefore[i]) / run.seconds);
    const auto downs = downTimes(standIn);
    if (downs.size() != downsBefore + sent.size()) {
        std::fprintf(stderr, "%zu key downs for %zu commands\n", downs.size() - downsBefore,
                     sent.size());
        return std::nullopt;
    }
    for (std::size_t i = 0; i < sent.size(); ++i)
        run.delays.push_back(downs[downsBefore + i] - sent[i]);
    return run;
}

void report(const char* what, const Run& run, int presses) {
    std::printf("%s: median %.2f ms, p99 %.2f ms (%d presses)\n", what, percentile(run.delays, 0.5),
                percentile(run.delays, 0.99), presses);
}

// An MQTT publisher on libmosquitto, as a panel's script would be: one connection, QoS 0.
class Publisher {
public:
    explicit Publisher(quint16 port) {
        mosquitto_lib_init();
        // No client id and a clean session: the library makes up an id, and the broker keeps
        // nothing for this client after it leaves.
        m_handle = mosquitto_new(nullptr, true, nullptr);
        m_connected =
            m_handle && mosquitto_connect(m_handle, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
        // Its keep-alive and acknowledgements, beside the presses.
        QObject::connect(&m_loop, &QTimer::timeout, [this] { mosquitto_loop(m_handle, 0, 1); });
        m_loop.start(20);
    }
    // No Qt event runs between these calls and the end of m_loop, so the timer cannot fire on the
    // destroyed handle.
    ~Publisher() {
        mosquitto_disconnect(m_handle);
        mosquitto_destroy(m_handle);
    }
    bool connected() const { return m_connected; }
    // True means that the library took the message, not that the broker or the server received it.
    // The retain flag is off, so the broker does not replay an old press to a later subscriber.
    bool publish(const std::string& topic, const std::string& payload) {
        return mosquitto_publish(m_handle, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), 0, false) == MOSQ_ERR_SUCCESS;
    }

private:
    mosquitto* m_handle = nullptr;
    bool m_connected = false;
    QTimer m_loop;
};

// The key file the server reads: ten callbacks on the digit row.
QByteArray digitKeyFile() {
    // For i = 3 the line is SimBench3 -1 0 0X05 0 0 0 1 "digit": the codes run from 0x02 to 0x0b,
    // the same ten that main sends over its own link.
    QByteArray text = "# bench_input: the digit row\r\n";
    for (int i = 0; i < 10; ++i)
        text += QStringLiteral("SimBench%1 -1 0 0X%2 0 0 0 1 \"digit\"\r\n")
                    .arg(i)
                    .arg(0x02 + i, 2, 16, QLatin1Char('0'))
                    .toLatin1();
    return text;
}

// A session bus of the bench's own, ended with it.
class SessionBus {
public:
    // The daemon stays in the foreground as a direct child, so killing the process ends the bus.
    // It prints its address as the first line on standard output; if that does not come in time,
    // address() stays empty and the caller must check it.
    SessionBus() {
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"),
                        QStringLiteral("--print-address=1")});
        if (m_daemon.waitForStarted(10000) &&
            runEventsUntil([&] { return m_daemon.canReadLine(); }, 10000))
            m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~SessionBus() {
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }
    const QString& address() const { return m_address; }

private:
    QProcess m_daemon;
    QString m_address;
};

// Through the real server: its sources one after the other, with the bridge typing for it.
int benchServer(WineSession& session, const WineProcess& standIn, int presses) {
    // Declared before the server, so that they are destroyed after it: the bus, the broker and the
    // folders outlast the process that uses them.
    SessionBus bus;
    zavrix::test::MosquittoBroker broker;
    QTemporaryDir runtime, folder;
    if (bus.address().isEmpty() || !broker.start() || !runtime.isValid() || !folder.isValid()) {
        std::fprintf(stderr, "cannot start dbus-daemon or mosquitto\n");
        return 1;
    }
    const QString keys = folder.filePath(QStringLiteral("BMS.key"));
    const QString tokens = folder.filePath(QStringLiteral("tokens"));
    const QByteArray token = "bench-input-token-0123456789abcdef";
    QFile keyFile(keys), tokenFile(tokens);
    if (!keyFile.open(QIODevice::WriteOnly) || keyFile.write(digitKeyFile()) < 0 ||
        !tokenFile.open(QIODevice::WriteOnly) || tokenFile.write(token + "\n") < 0 ||
        !tokenFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner)) {
        std::fprintf(stderr, "cannot write the key and token files\n");
        return 1;
    }
    // Both files are closed before the server starts, which flushes the buffered text to disk for
    // it to read.
    keyFile.close();
    tokenFile.close();
    // Port 0 makes the kernel choose a free port. The number is read before the close, after which
    // the socket no longer reports it, and the port must be released for the server to bind it.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 inputPort = probe.serverPort();
    probe.close();
    const QString topic = QStringLiteral("bench");
    zavrix::test::ServerProcess server(
        runtime, "/zavrix-bench-input-" + std::to_string(::getpid()),
        {QStringLiteral("--headless"), QStringLiteral("--no-config"),
         QStringLiteral("--no-announce"), QStringLiteral("--keys"), keys,
         QStringLiteral("--input-press-ms"), QStringLiteral("20"), QStringLiteral("--input-listen"),
         QStringLiteral("127.0.0.1:%1").arg(inputPort), QStringLiteral("--web"),
         QStringLiteral("127.0.0.1:0"), QStringLiteral("--web-input"),
         QStringLiteral("--web-input-token-file"), tokens, QStringLiteral("--mqtt"),
         QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()), QStringLiteral("--mqtt-topic"),
         topic, QStringLiteral("--mqtt-input")},
        QString(), [&](QProcessEnvironment& environment) {
            // The server gets the private bus in place of the desktop's, and keeps its state in
            // the temporary folder rather than the user's.
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
            environment.insert(QStringLiteral("XDG_STATE_HOME"),
                               runtime.filePath(QStringLiteral("state")));
        });
    // The web part was given port 0, so the port it really got is read from its output. The
    // multiline option lets ^ and $ match at any line of that output.
    static const QRegularExpression webLine(QStringLiteral("^web: http://127\\.0\\.0\\.1:(\\d+)/$"),
                                            QRegularExpression::MultilineOption);
    QRegularExpressionMatch web;
    if (!runEventsUntil(
            [&] {
                web = webLine.match(server.output());
                return web.hasMatch() && server.output().contains(QLatin1String("mqtt: connected"));
            },
            20000)) {
        std::fprintf(stderr, "the server did not start: %s%s\n", qPrintable(server.output()),
                     qPrintable(server.errors()));
        return 1;
    }
    const quint16 webPort = web.captured(1).toUShort();
    auto bridge =
        session.start(ZAVRIX_BRIDGE_EXE, {"--input", "127.0.0.1:" + std::to_string(inputPort)});
    if (!runEventsUntil(
            [&] { return server.output().contains(QLatin1String("input: bridge connected")); },
            60000)) {
        std::fprintf(stderr, "the bridge did not connect: %s\n", bridge->output().c_str());
        return 1;
    }
    QDBusConnection client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("bench"));
    Publisher publisher(broker.port());
    if (!publisher.connected() ||
        !runEventsUntil(
            [&] {
                return client.interface()
                    ->isServiceRegistered(QStringLiteral("Zavrix.DataServer"))
                    .value();
            },
            20000)) {
        std::fprintf(stderr, "no MQTT publisher or no server on the bus\n");
        return 1;
    }
    // MQTT presses count once the server's subscription is in place: an unbound one is refused.
    int probes = 0;
    // A QoS 0 message published before the subscription exists is lost, so the probe is repeated
    // about every 200 ms. Each try has a new name, so a refusal found in the growing output
    // belongs to that try. The names are not in the key file, so no key goes down.
    if (!runEventsUntil(
            [&] {
                const std::string name = "SimProbe" + std::to_string(++probes);
                publisher.publish(topic.toStdString() + "/input/press", name);
                return runEventsUntil(
                    [&] {
                        return server.output().contains(
                            QStringLiteral("input refused: %1 is not bound")
                                .arg(QString::fromStdString(name)));
                    },
                    200);
            },
            20000)) {
        std::fprintf(stderr, "the server does not take MQTT presses\n");
        return 1;
    }
    runEventsFor(1000);

    // Cycles through the ten bound callbacks: press 12 is SimBench2.
    const auto action = [](int i) { return QStringLiteral("SimBench%1").arg(i % 10); };
    // Server first, bridge second: the CPU line printed below relies on this order.
    const std::vector<pid_t> pids{static_cast<pid_t>(server.process().processId()), bridge->pid()};
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    struct Source {
        const char* what;
        std::function<void(int)> press;
    };
    const std::vector<Source> sources{
        {"web POST to key down at the stand-in, loopback",
         [&](int i) {
             QNetworkRequest request(
                 QUrl(QStringLiteral("http://127.0.0.1:%1/api/input").arg(webPort)));
             request.setRawHeader("Authorization", "Bearer " + token);
             request.setHeader(QNetworkRequest::ContentTypeHeader,
                               QStringLiteral("application/json"));
             // The answer is only cleaned up, its status not looked at. A press the server turned
             // down shows as a missing key down, which fails the run in pressAt20Hz.
             QNetworkReply* reply =
                 network.post(request, "{\"press\":\"" + action(i).toLatin1() + "\"}");
             QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
         }},
        {"MQTT publish to key down (through Mosquitto)",
         [&](int i) {
             publisher.publish(topic.toStdString() + "/input/press", action(i).toStdString());
         }},
        {"bus Press to key down",
         [&](int i) {
             QDBusMessage call = QDBusMessage::createMethodCall(
                 QStringLiteral("Zavrix.DataServer"), QStringLiteral("/Zavrix/Input"),
                 QStringLiteral("Zavrix.Input"), QStringLiteral("Press"));
             call.setArguments({action(i)});
             // Sent without waiting for the reply, since a blocking call would hold up the beat of
             // the presses.
             client.asyncCall(call);
         }},
    };
    for (const Source& source : sources) {
        const auto run = pressAt20Hz(presses, standIn, pids, source.press);
        if (!run) {
            std::fprintf(stderr, "%s: %s\n", source.what, qPrintable(server.output()));
            return 1;
        }
        report(source.what, *run, presses);
        std::printf("  CPU at 20 presses a second over %.1f s: the server %.1f %%, the bridge %.1f "
                    "%% of a core\n",
                    run->seconds, run->cpu[0], run->cpu[1]);
        runEventsFor(500);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("bench"));
    bridge->interrupt();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // At least 10 presses; text that is not a number reads as 0 and so also gives 10.
    const int presses = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    // Displays 700 to 899, spread by process id so that runs side by side seldom meet: id 12345
    // gives 845.
    const int display = 700 + ::getpid() % 200;
    WineProcess xvfb({ZAVRIX_XVFB, ":" + std::to_string(display), "-nolisten", "tcp"},
                     "/tmp/zavrix-bench-input-xvfb.log");
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
    // The X server creates this socket when it begins to listen, so its presence tells that
    // clients can connect.
    if (!runEventsUntil([&] { return ::access(socket.c_str(), F_OK) == 0; }, 20000)) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    ::setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    WineSession session(ZAVRIX_WINE, ZAVRIX_WINESERVER);
    // One text serves both the environment variable and the link's configuration below, so the two
    // ends cannot differ. It must be a key parseKey accepts, as the result is used unchecked.
    const char* key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    ::setenv("ZAVRIX_MIRROR_KEY", key, 1);

    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    BridgeLink link(BridgeLinkConfig{{"127.0.0.1", port}, {*mirror::parseKey(key), false, "bench"}},
                    {});
    if (!link.start()) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    auto standIn = session.start(ZAVRIX_FALCON_STANDIN_EXE, {});
    if (!runEventsUntil(
            [&] { return standIn->output().find("ready: window in front") != std::string::npos; },
            60000)) {
        std::fprintf(stderr, "the stand-in is not in front: %s\n", standIn->output().c_str());
        return 1;
    }
    auto bridge =
        session.start(ZAVRIX_BRIDGE_EXE, {"--input", "127.0.0.1:" + std::to_string(port)});
    if (!runEventsUntil([&] { return link.connected(); }, 60000)) {
        std::fprintf(stderr, "the bridge did not connect: %s\n", bridge->output().c_str());
        return 1;
    }
    runEventsFor(1000);

    // The number of the press is sent as its first value, and the code cycles from 0x02 to 0x0b,
    // so neighbouring presses use different keys.
    const auto run = pressAt20Hz(presses, *standIn, {bridge->pid()}, [&](int i) {
        link.send({static_cast<std::uint32_t>(i),
                   mirror::KeyAction::Press,
                   20,
                   {{static_cast<std::uint8_t>(0x02 + i % 10), 0}}});
    });
    if (!run)
        return 1;
    report("command to key down at the window (the link in this process)", *run, presses);
    std::printf("CPU of the bridge at 20 presses a second: %.1f %% of a core\n", run->cpu[0]);
    bridge->interrupt();
    link.stop();

    const int result = benchServer(session, *standIn, presses);
    standIn->interrupt();
    xvfb.interrupt();
    return result;
}
