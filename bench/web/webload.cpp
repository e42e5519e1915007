// Whole-process figures of the web service.
//
//   bench_web_load serve [--hz N] [--max-connections N]
//       Runs the web service on 127.0.0.1 (a free port, printed as "port N") with a refresh
//       tick of N per second (default 30) that changes every value of the record. Before each
//       tick is handed to the change detector, VersionNum is stamped with the wall clock in
//       microseconds modulo 2^31, so a client on this machine can tell how long the change
//       took to reach it. --max-connections sets the web port's connection cap (default: the
//       service's own). Ends on SIGTERM/SIGINT or when standard input closes.
//
//   bench_web_load clients --port P [--count N] [--seconds S] [--query Q]
//       Opens N stream clients (default 50) with the stream query Q (default none: all fields)
//       and counts their messages and bytes for S seconds (default 10); prints the rates per
//       client and this process's CPU.

#include "flightdata/recordchanges.h"
#include "web/webservice.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebSocket>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace zavrix;

namespace {

QString option(const QStringList& args, const QString& name, const QString& fallback) {
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1] : fallback;
}

std::int32_t wallClockStamp() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return static_cast<std::int32_t>(us % (std::int64_t{1} << 31));
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int serve(QCoreApplication& app, const QStringList& args) {
    const int hz = option(args, QStringLiteral("--hz"), QStringLiteral("30")).toInt();
    FlightDataState state;
    state.setSimActive(true);
    RecordChangeDetector changes(state);
    HttpLimits httpLimits;
    httpLimits.maxConnections = option(args, QStringLiteral("--max-connections"),
                                       QString::number(httpLimits.maxConnections))
                                    .toInt();
    WebService web(state, WebStatus{[hz] { return 1000 / hz; }, {}}, {}, httpLimits);
    QObject::connect(&changes, &RecordChangeDetector::changed, &web, &WebService::publish);
    if (!web.start(QHostAddress(QHostAddress::LocalHost), 0)) {
        std::fprintf(stderr, "bench_web_load: %s\n", qPrintable(web.errorString()));
        return 1;
    }
    std::printf("port %u\n", web.port());
    std::fflush(stdout);

    int tickCount = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        // Every value moves, as in a busy flight: all fields in every message.
        FlightRecord& record = state.record(MemoryModel::OF);
        const float t = static_cast<float>(++tickCount) * 0.01f;
        record.ShipNorth = 1000.0f + t;
        record.ShipEast = -2000.0f - t;
        record.KIAS = 350.0f + t;
        for (std::size_t i = 0; i < kMaxRwrSlots; ++i) {
            record.Bearing[i] = t + static_cast<float>(i);
            record.Lethality[i] = t * 0.5f;
        }
        record.DEDLines[tickCount % kTextLength] = static_cast<char>('A' + tickCount % 26);
        record.VersionNum = wallClockStamp();
        changes.update();
    });
    tick.start(1000 / hz);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    return app.exec();
}

int clients(QCoreApplication& app, const QStringList& args) {
    const int port = option(args, QStringLiteral("--port"), QStringLiteral("0")).toInt();
    const int count = option(args, QStringLiteral("--count"), QStringLiteral("50")).toInt();
    const int seconds = option(args, QStringLiteral("--seconds"), QStringLiteral("10")).toInt();
    const QString query = option(args, QStringLiteral("--query"), QString());
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    std::vector<long> received(static_cast<std::size_t>(count), 0);
    long long bytes = 0;
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<QWebSocket>();
        QObject::connect(socket.get(), &QWebSocket::textMessageReceived,
                         [&received, &bytes, i](const QString& message) {
                             ++received[static_cast<std::size_t>(i)];
                             bytes += message.size(); // the stream is pure ASCII
                         });
        QUrl url(QStringLiteral("ws://127.0.0.1:%1/api/stream").arg(port));
        if (!query.isEmpty())
            url.setQuery(query);
        socket->open(url);
        sockets.push_back(std::move(socket));
    }
    // Measure after every client has had its first message.
    QTimer::singleShot(1000, &app, [&] {
        const std::vector<long> start = received;
        const long long bytesStart = bytes;
        const double cpuStart = cpuSeconds();
        QTimer::singleShot(seconds * 1000, &app, [&, start, bytesStart, cpuStart] {
            long least = -1, most = 0, total = 0;
            for (std::size_t i = 0; i < received.size(); ++i) {
                const long n = received[i] - start[i];
                least = least < 0 ? n : std::min(least, n);
                most = std::max(most, n);
                total += n;
            }
            std::printf("clients %d: messages per client per second min %.1f max %.1f mean %.1f; "
                        "bytes per client per second %.0f; client process CPU %.1f %%\n",
                        count, static_cast<double>(least) / seconds,
                        static_cast<double>(most) / seconds,
                        static_cast<double>(total) / count / seconds,
                        static_cast<double>(bytes - bytesStart) / count / seconds,
                        100.0 * (cpuSeconds() - cpuStart) / seconds);
            app.quit();
        });
    });
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 2 && args[1] == QLatin1String("serve"))
        return serve(app, args);
    if (args.size() >= 2 && args[1] == QLatin1String("clients"))
        return clients(app, args);
    std::fprintf(
        stderr,
        "usage: bench_web_load serve [--hz N] [--max-connections N] | clients --port P [--count N] "
        "[--seconds S] [--query Q]\n");
    return 2;
}
