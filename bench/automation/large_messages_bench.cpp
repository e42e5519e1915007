// The resident size of the real server around bus calls far larger than any client needs: for
// each input, a client creates an object, sends it a few times, releases the object and leaves;
// the server's VmRSS before, its peak (VmHWM) while the calls ran, and VmRSS after.
//   bench_automation_large [--rounds N]     (3 rounds unless given)
#include "benchbus.h"
#include "largemessages.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <cstdio>

#include <csignal>
#include <sys/prctl.h>

namespace {

using namespace zavrix;
using testing::largeMessages;
using testing::residentKiB;

// Longer than the bus library's own default, so a slow answer to a huge message is less likely to
// be recorded as a timeout.
constexpr int kCallTimeoutMs = 60000;
// Long enough for the server to see the client leave and go idle.
constexpr unsigned long kSettleMs = 500;

// The real program, headless, with a lock folder and an area name of its own.
bool startServer(QProcess& server, const QString& busAddress, const QTemporaryDir& runtime) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), runtime.filePath(QStringLiteral("cfg")));
    // With both display variables gone, the server cannot reach the desktop of whoever runs the
    // benchmark.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    server.setProcessEnvironment(environment);
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Drops the server's normal output, which would break up the table; its errors still come
    // through.
    server.setStandardOutputFile(QProcess::nullDevice());
    // Runs in the child before the program is loaded, and the setting survives that, so the server
    // is killed if the benchmark dies.
    server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // Twelve hex digits of a random UUID keep the area apart from those of other runs.
    const QString area =
        QStringLiteral("/zavrix-bench-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    server.start(QStringLiteral(ZAVRIX_SERVER_PATH), {QStringLiteral("--shm-name"), area});
    return server.waitForStarted();
}

bool waitForName(const QDBusConnection& watcher) {
    QDeadlineTimer deadline(20000);
    // Looks every 20 ms for up to 20 s, since a started process may still be far from claiming its
    // name.
    while (!watcher.interface()->isServiceRegistered(bus::kServiceName).value()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

// Sizes are in KiB, seconds is the mean per call, and answer holds the outcome of the last round.
struct Figures {
    qint64 before = 0;
    qint64 peak = 0;
    qint64 after = 0;
    double seconds = 0;
    QString answer;
};

// One client's session: an object, `rounds` calls of the input's message on it, release, leave.
Figures measure(const QString& busAddress, qint64 pid, int index, int rounds) {
    Figures figures;
    figures.before = residentKiB(pid);
    // VmHWM otherwise only grows, and would carry the peak of an earlier input into this one.
    testing::resetPeakResident(pid);
    const QString name = QStringLiteral("large-client-%1").arg(index);
    {
        // Lives in a block of its own: the connection closes only when this handle is gone, so the
        // disconnect below must come after the brace.
        QDBusConnection client = QDBusConnection::connectToBus(busAddress, name);
        QDBusMessage create = QDBusMessage::createMethodCall(
            bus::kServiceName, bus::kFactoryPath, bus::kFactoryInterface, QStringLiteral("Create"));
        // Keeps the bus from launching another server for the name if the measured one has died.
        create.setAutoStartService(false);
        const QString path =
            qvariant_cast<QDBusObjectPath>(client.call(create).arguments().value(0)).path();
        // Built here because the messages are addressed to the new object's path, and before the
        // timer starts, so building them is not timed.
        const testing::LargeMessage input = largeMessages(path)[static_cast<std::size_t>(index)];
        QElapsedTimer timer;
        timer.start();
        for (int round = 0; round < rounds; ++round) {
            const QDBusMessage reply = client.call(input.message, QDBus::Block, kCallTimeoutMs);
            figures.answer = reply.type() == QDBusMessage::ErrorMessage ? reply.errorName()
                                                                        : QStringLiteral("reply");
        }
        // Mean over the rounds: 1500 ms in 3 rounds gives 0.5 s per call.
        figures.seconds = static_cast<double>(timer.elapsed()) / 1000.0 / rounds;
        QDBusMessage release = QDBusMessage::createMethodCall(
            bus::kServiceName, path, bus::kObjectInterface, QStringLiteral("Release"));
        release.setAutoStartService(false);
        client.call(release);
    }
    QDBusConnection::disconnectFromBus(name);
    // The peak can wait until after this pause, as VmHWM keeps its highest value, but the size
    // afterwards must not be read before the server has dealt with the departure.
    QThread::msleep(kSettleMs);
    figures.peak = testing::statusKiB(pid, "VmHWM");
    figures.after = residentKiB(pid);
    return figures;
}

double mib(qint64 kib) {
    return static_cast<double>(kib) / 1024.0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rounds = 3;
    const QStringList arguments = app.arguments();
    const qsizetype roundsAt = arguments.indexOf(QStringLiteral("--rounds"));
    // Index 0 is the program itself. A missing or unreadable number counts as 0 and is raised to
    // 1, so the division by rounds holds.
    if (roundsAt > 0)
        rounds = qMax(1, arguments.value(roundsAt + 1).toInt());

    QTemporaryDir directory;
    QProcess daemon;
    const QString address =
        directory.isValid() ? bench::startPrivateBus(daemon, directory) : QString();
    if (address.isEmpty()) {
        std::fprintf(stderr, "cannot start dbus-daemon\n");
        return 1;
    }
    QProcess server;
    if (!startServer(server, address, directory)) {
        std::fprintf(stderr, "cannot start %s\n", ZAVRIX_SERVER_PATH);
        return 1;
    }
    const qint64 pid = server.processId();
    // A failure from here on is noted rather than returned, so the server and daemon are still
    // shut down below.
    int status = 0;
    {
        QDBusConnection watcher =
            QDBusConnection::connectToBus(address, QStringLiteral("large-watcher"));
        if (!waitForName(watcher)) {
            std::fprintf(stderr, "the server did not claim %s\n", qPrintable(bus::kServiceName));
            status = 1;
        }
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("large-watcher"));

    if (status == 0) {
        // Lets the server settle after startup, so that activity weighs less on the starting
        // figure.
        QThread::msleep(kSettleMs);
        const qint64 start = residentKiB(pid);
        std::printf("server VmRSS at the start: %.1f MiB; %d calls per input, then the client "
                    "releases its object and leaves\n\n",
                    mib(start), rounds);
        std::printf("%-38s %9s %9s %9s %9s %8s  %s\n", "input", "before", "peak", "after", "kept",
                    "s/call", "answer");
        // Only the count and the names are used from lists built without a path; measure() builds
        // its own list and picks by the same index, so the order must not depend on the path.
        const std::size_t count = largeMessages(QString()).size();
        for (std::size_t i = 0; i < count; ++i) {
            const Figures figures = measure(address, pid, static_cast<int>(i), rounds);
            // The kept column is after minus before for this input alone; the closing line
            // compares with the very start, so small remainders add up there.
            std::printf("%-38s %5.1f MiB %5.1f MiB %5.1f MiB %+5.1f MiB %8.3f  %s\n",
                        qPrintable(largeMessages(QString())[i].name), mib(figures.before),
                        mib(figures.peak), mib(figures.after), mib(figures.after - figures.before),
                        figures.seconds, qPrintable(figures.answer));
        }
        const qint64 end = residentKiB(pid);
        std::printf("\nafter all inputs: %.1f MiB, %+.1f MiB against the start\n", mib(end),
                    mib(end - start));
    }

    // The server is stopped while its bus still runs. Each process is asked to end first and
    // killed if it has not done so within 5 s.
    server.terminate();
    if (!server.waitForFinished(5000)) {
        server.kill();
        server.waitForFinished();
    }
    daemon.terminate();
    if (!daemon.waitForFinished(5000)) {
        daemon.kill();
        daemon.waitForFinished();
    }
    return status;
}
