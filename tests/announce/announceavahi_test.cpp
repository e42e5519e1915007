// The announcer against a real avahi-daemon on a private system bus, in a network namespace of
// the test's own (netns_avahi.sh makes both and runs this program inside): what avahi-browse
// sees of a real server, the TXT record following the model, the state and the endpoints, a
// daemon that starts late, stops and comes back, and two servers on one network.

#include "announce/announcechannel.h"
#include "fakechannel.h"
#include "flightdata/flightdatastate.h"
#include "flightdata/recordchanges.h"
#include "recordingreporter.h"
#include "server/channelset.h"
#include "serverprocess.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/prctl.h>

using namespace zavrix;
using namespace zavrix::test;

namespace {

// The avahi-daemon of the namespace, started and stopped by the test.
class AvahiDaemon {
public:
    // A failed ASSERT leaves the test body early, so the destructor is what ends the daemon then;
    // after an explicit stop() it does nothing.
    ~AvahiDaemon() { stop(); }

    // Can be called again after stop(). Returns true only when the daemon has said that it is up
    // and is still running; an early exit ends the wait at once instead of using up its time.
    bool start() {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // Runs in the child before the daemon's program is loaded: the kernel kills the daemon
        // when its parent dies, which covers a crash of the test, where no destructor runs.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        // Without this, the startup line of an earlier run would satisfy the wait below before the
        // new daemon is ready.
        m_output.clear();
        m_process.start(QStringLiteral("avahi-daemon"),
                        {QStringLiteral("--file"), qEnvironmentVariable("ZAVRIX_AVAHI_CONF"),
                         QStringLiteral("--no-drop-root"), QStringLiteral("--no-chroot"),
                         QStringLiteral("--no-rlimits")});
        // The wait ends on the startup line or on an exit, so the state is tested once more
        // afterwards to tell the two apart.
        return waitUntil([this] {
                   m_output += m_process.readAll();
                   return m_output.contains("Server startup complete") ||
                          m_process.state() == QProcess::NotRunning;
               }) &&
               m_process.state() == QProcess::Running;
    }
    // Asks first and kills after ten seconds. It returns with the process gone in the ordinary
    // case, so that a following start() finds m_process free.
    void stop() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QString output() {
        m_output += m_process.readAll();
        return QString::fromUtf8(m_output);
    }

private:
    QProcess m_process;
    // Everything read since the last start(), both streams merged; start() and output() both add
    // to it, so text read by the wait is not lost to a failure message.
    QByteArray m_output;
};

// One service as avahi-browse -rpt resolves it.
struct Browsed {
    QString name;
    quint16 port = 0;
    // One entry for each quoted string, without its quotes, such as "state=active".
    QStringList txt;
};

// avahi-browse escapes a name's dots, backslashes and bytes outside printable ASCII as \DDD.
QString unescaped(const QString& text) {
    // Works on bytes because an escape stands for one byte, not one character: "\195\188" is the
    // two UTF-8 bytes of a single "ü". Decoding has to wait until all bytes are together.
    QByteArray bytes;
    const QByteArray raw = text.toUtf8();
    for (qsizetype i = 0; i < raw.size(); ++i) {
        // The bound keeps the three digits inside the text: in "a\03" the backslash is at 1 and 1
        // + 3 is not below the size 4, so it is copied as it stands.
        if (raw[i] == '\\' && i + 3 < raw.size() + 0 && std::isdigit(raw[i + 1]) &&
            std::isdigit(raw[i + 2]) && std::isdigit(raw[i + 3])) {
            // The digits are decimal: "\032" gives byte 32, a space.
            bytes += static_cast<char>(raw.mid(i + 1, 3).toInt());
            // Skips the digits; the loop's own step then passes the backslash, four bytes in all.
            i += 3;
        } else {
            bytes += raw[i];
        }
    }
    return QString::fromUtf8(bytes);
}

// Every resolved service of the type that avahi-browse finds now.
std::vector<Browsed> browse(const QString& type) {
    QProcess browser;
    // -r resolves each service to its host, port and TXT record, -p prints the fields separated by
    // semicolons, and -t makes the program exit after the present services, without which the wait
    // below would run out. --no-db-lookup keeps the type as given instead of a readable name.
    browser.start(QStringLiteral("avahi-browse"),
                  {QStringLiteral("-rpt"), QStringLiteral("--no-db-lookup"), type});
    // A browser that hangs or cannot start counts as finding nothing, so a caller that polls just
    // tries again.
    if (!browser.waitForFinished(30000)) {
        browser.kill();
        browser.waitForFinished();
        return {};
    }
    std::vector<Browsed> found;
    for (const QString& line :
         QString::fromUtf8(browser.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        // =;lo;IPv4;NAME;TYPE;DOMAIN;HOST;ADDRESS;PORT;"a=b" "c=d"
        const QStringList fields = line.split(QLatin1Char(';'));
        // Lines that begin with "+" report a service that is not resolved yet and have no port or
        // TXT. The count guards the indexes 8 and 9 used below, and the empty piece after the last
        // line break drops out here too.
        if (fields.size() < 10 || fields[0] != QLatin1String("="))
            continue;
        Browsed service{unescaped(fields[3]), static_cast<quint16>(fields[8].toUInt()), {}};
        static const QRegularExpression quoted(QStringLiteral("\"([^\"]*)\""));
        // A TXT value may itself hold a semicolon and was then split: "a=1;2" arrives as two
        // fields. Joining everything from field 9 on restores it before the quoted strings are
        // picked out.
        for (const QRegularExpressionMatch& match :
             quoted.globalMatch(fields.mid(9).join(QLatin1Char(';'))))
            service.txt << match.captured(1);
        // Nothing is merged: a service resolved on two interfaces, or over both IPv4 and IPv6,
        // would give two entries, which matters to a test that counts them.
        found.push_back(std::move(service));
    }
    return found;
}

// Waits until avahi-browse finds a service of the type that satisfies wanted.
bool browsedUntil(const QString& type, const std::function<bool(const Browsed&)>& wanted,
                  std::vector<Browsed>* last = nullptr) {
    // Lives outside the lambda so that the result of the last try is still there after a timeout;
    // it goes to the caller on failure as well, for describe().
    std::vector<Browsed> seen;
    const bool found = waitUntil([&] {
        seen = browse(type);
        return std::any_of(seen.begin(), seen.end(), wanted);
    });
    if (last)
        *last = seen;
    return found;
}

// Text for failure messages, one line for each service, such as "NAME port 41001 [api=1
// model=OF]".
std::string describe(const std::vector<Browsed>& services) {
    std::string text;
    for (const Browsed& service : services)
        text += (service.name + QStringLiteral(" port %1 [").arg(service.port) +
                 service.txt.join(QLatin1Char(' ')) + QStringLiteral("]\n"))
                    .toStdString();
    return text.empty() ? "(nothing found)" : text;
}

// A server that talks to the namespace's daemon, unlike ServerProcess's default.
std::unique_ptr<ServerProcess> announcingServer(const QTemporaryDir& runtime,
                                                const std::string& area, QStringList extra) {
    // Read from this process's environment and captured by value, so the callback does not depend
    // on this function's locals when it runs.
    const QString bus = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    return std::make_unique<ServerProcess>(
        runtime, area, extra, QString(), [bus](QProcessEnvironment& environment) {
            environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus);
        });
}

// Gives each test its own daemon, so no service of an earlier test is still registered. The
// fixture outlives the test body's locals, so the servers made there stop while the daemon is
// still running.
class Announcing : public testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, which could only time out without
    // a daemon.
    void SetUp() override { ASSERT_TRUE(m_daemon.start()) << m_daemon.output().toStdString(); }

    AvahiDaemon m_daemon;
};

// The feed writes a demo flight into an area; the process is killed with the test.
class Feed {
public:
    // Does not wait for the program to come up; a test sees that through its effect, such as
    // "state=active" in the TXT record.
    explicit Feed(const std::string& area) {
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_process.start(QStringLiteral(ZAVRIX_FEED_PROGRAM),
                        {QStringLiteral("--demo"), QStringLiteral("--interval"),
                         QStringLiteral("20"), QStringLiteral("--shm-name"),
                         QString::fromStdString(area)});
    }
    ~Feed() { stop(); }
    // A test may call this to play the simulator quitting; the destructor's second call then
    // returns at once.
    void stop() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        m_process.waitForFinished(10000);
    }

private:
    QProcess m_process;
};

struct Discovered {
    // Stays apart from the client's own codes: a client that crashed or was killed gives -1, so it
    // cannot pass for the 0 or 1 the tests expect.
    int exitCode = -1;
    QString output;
    QString errors;
};

// zavrix-client --discover, as a user on the network runs it.
Discovered discover() {
    QProcess client;
    client.start(QStringLiteral(ZAVRIX_CLIENT_PATH), {QStringLiteral("--discover")});
    if (!client.waitForFinished(60000)) {
        client.kill();
        client.waitForFinished();
    }
    return {client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -1,
            QString::fromUtf8(client.readAllStandardOutput()),
            QString::fromUtf8(client.readAllStandardError())};
}

// Compares whole entries, not parts of them: "state=active" does not match "state=inactive".
bool hasTxt(const Browsed& service, const QString& text) {
    return service.txt.contains(text);
}

TEST_F(Announcing, EveryEndpointOfARealServerWithItsTxtAndItsState) {
    // The process id keeps the shared memory area apart from that of another run at the same time.
    const std::string area = "zavrix-announce-server-" + std::to_string(::getpid());
    Feed feed(area);
    QTemporaryDir runtime;
    // A mirror that takes senders from other machines needs a key.
    QFile key(runtime.filePath(QStringLiteral("mirror.key")));
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write(QByteArray(64, 'a'));
    // Closing writes out the buffered bytes; the server is another process and would otherwise
    // find the file empty.
    key.close();
    ASSERT_TRUE(key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    // Four endpoints, each on a port of its own, so the checks below can tell by the number that a
    // service type carries the right one.
    auto server = announcingServer(
        runtime, area,
        {QStringLiteral("--transmit"), QStringLiteral("--port"), QStringLiteral("41001"),
         QStringLiteral("--web"), QStringLiteral("41080"), QStringLiteral("--panel-listen"),
         QStringLiteral("udp:41210"), QStringLiteral("--mirror-listen"), QStringLiteral("41301"),
         QStringLiteral("--mirror-key-file"), key.fileName()});
    const QString version = QStringLiteral("version=" ZAVRIX_VERSION);
    // What the TXT record of all four endpoints must say; only the port differs. All of it has to
    // hold for a single browsed entry, not spread over several.
    const auto facts = [&](const Browsed& service, quint16 port) {
        return service.port == port && hasTxt(service, version) &&
               hasTxt(service, QStringLiteral("api=1")) &&
               hasTxt(service, QStringLiteral("model=OF")) &&
               hasTxt(service, QStringLiteral("state=active")) &&
               std::any_of(service.txt.begin(), service.txt.end(), [](const QString& text) {
                   // The value depends on the machine the test runs on, so just the key is
                   // checked.
                   return text.startsWith(QLatin1String("host="));
               });
    };
    std::vector<Browsed> seen;
    EXPECT_TRUE(browsedUntil(
        QStringLiteral("_zavrix._tcp"), [&](const Browsed& s) { return facts(s, 41001); }, &seen))
        << describe(seen) << server->output().toStdString();
    EXPECT_TRUE(browsedUntil(
        QStringLiteral("_http._tcp"),
        [&](const Browsed& s) { return facts(s, 41080) && hasTxt(s, QStringLiteral("path=/")); },
        &seen))
        << describe(seen);
    EXPECT_TRUE(browsedUntil(
        QStringLiteral("_zavrix-panel._udp"), [&](const Browsed& s) { return facts(s, 41210); },
        &seen))
        << describe(seen);
    EXPECT_TRUE(browsedUntil(
        QStringLiteral("_zavrix-mirror._tcp"), [&](const Browsed& s) { return facts(s, 41301); },
        &seen))
        << describe(seen) << server->output().toStdString() << server->errors().toStdString();
    EXPECT_TRUE(
        server->waitForOutput(QStringLiteral("announce: announced as \"Zavrix Data Server")))
        << server->output().toStdString();

    // The simulator quits: every client browsing learns it without connecting.
    feed.stop();
    // The server is still running, so its service stays listed and it is the TXT record that has
    // to change.
    EXPECT_TRUE(browsedUntil(
        QStringLiteral("_zavrix._tcp"),
        [&](const Browsed& s) { return hasTxt(s, QStringLiteral("state=inactive")); }, &seen))
        << describe(seen);
}

TEST_F(Announcing, TxtFollowsTheModelAndANewEndpointWithoutAWordFromItsChannel) {
    FlightDataState state;
    auto log = std::make_shared<QStringList>();
    RecordingReporter reporter;
    ChannelSet channels(reporter, {});
    auto& other = channels.add(std::make_unique<FakeChannel>(QStringLiteral("other"), log));
    // Set before startAll(), so that the endpoint is there when the announcer starts. A tcp
    // endpoint of kind "frames" is expected under _zavrix._tcp, the udp one of kind "panels" added
    // later under _zavrix-panel._udp.
    other.listening = {{QStringLiteral("tcp"), QStringLiteral("frames"), 42001}};
    QStringList said;
    const ChannelContext context{state, reporter, [&said](const QString& line) { said << line; }};
    auto& announce = channels.add(std::make_unique<AnnounceChannel>(
        context, channels,
        AnnounceChannel::Setup{{}, QStringLiteral("9.8.7"), QStringLiteral("in-process")}));
    channels.startAll();

    std::vector<Browsed> seen;
    // Fatal on failure, because the steps after it change an announcement that must already exist.
    // No model has been set yet: "OF" is what a new state reports.
    ASSERT_TRUE(browsedUntil(
        QStringLiteral("_zavrix._tcp"),
        [](const Browsed& s) { return s.port == 42001 && hasTxt(s, QStringLiteral("model=OF")); },
        &seen))
        << describe(seen) << said.join(QLatin1Char('\n')).toStdString();

    // The state is changed before recordChanged() passes it on, so that the announcer reads the
    // new model; the changes only say what is different.
    state.setMemoryModel(MemoryModel::BMS2);
    RecordChanges changes;
    changes.modelChanged = true;
    changes.freshness = Freshness::Frozen;
    changes.freshnessChanged = true;
    announce.recordChanged(changes, state);
    EXPECT_TRUE(browsedUntil(
        QStringLiteral("_zavrix._tcp"),
        [](const Browsed& s) {
            // The port, version and host are checked again along with the two new values: an
            // update must not drop the entries that did not change.
            return s.port == 42001 && hasTxt(s, QStringLiteral("model=BMS2")) &&
                   hasTxt(s, QStringLiteral("state=frozen")) &&
                   hasTxt(s, QStringLiteral("version=9.8.7")) &&
                   hasTxt(s, QStringLiteral("host=in-process"));
        },
        &seen))
        << describe(seen);

    // The list grows before the services text changes, so whoever reads the endpoints because of
    // that change finds the new one.
    other.listening.push_back({QStringLiteral("udp"), QStringLiteral("panels"), 42210});
    other.setServices(QStringLiteral("listening on a new port"));
    // The new service must carry the model of now, BMS2, and not the one from the start.
    EXPECT_TRUE(browsedUntil(
        QStringLiteral("_zavrix-panel._udp"),
        [](const Browsed& s) { return s.port == 42210 && hasTxt(s, QStringLiteral("model=BMS2")); },
        &seen))
        << describe(seen);
    // The window's services line says it once the daemon has confirmed the new set.
    EXPECT_TRUE(waitUntil([&] {
        return announce.servicesText().startsWith(QStringLiteral("Announced as \""));
    })) << announce.servicesText().toStdString();
}

TEST(AnnouncingDaemon, StartingLateStoppingAndComingBackIsFollowedAndSaidOnce) {
    // The server starts before the daemon: no failure, one line, then the announcement.
    const std::string area = "zavrix-announce-restart-" + std::to_string(::getpid());
    QTemporaryDir runtime;
    // A mirror that takes senders from other machines needs a key.
    QFile key(runtime.filePath(QStringLiteral("mirror.key")));
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write(QByteArray(64, 'a'));
    key.close();
    ASSERT_TRUE(key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    auto server = announcingServer(
        runtime, area,
        {QStringLiteral("--transmit"), QStringLiteral("--port"), QStringLiteral("43001")});
    // The server must have noticed the missing daemon before one is started, or the late start
    // would not be tested.
    ASSERT_TRUE(server->waitForOutput(QStringLiteral("announce: no Avahi daemon is running")))
        << server->output().toStdString() << server->errors().toStdString();
    // The client, unlike the server, does not wait for a daemon: it fails with code 1 and a reason
    // on its error output.
    const Discovered withoutDaemon = discover();
    EXPECT_EQ(withoutDaemon.exitCode, 1);
    EXPECT_TRUE(withoutDaemon.errors.contains(QStringLiteral("cannot reach the Avahi daemon")))
        << withoutDaemon.errors.toStdString();
    AvahiDaemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output().toStdString();
    std::vector<Browsed> seen;
    // The port is enough to know the service by, since this test runs one server.
    const auto onPort = [](const Browsed& s) { return s.port == 43001; };
    EXPECT_TRUE(browsedUntil(QStringLiteral("_zavrix._tcp"), onPort, &seen)) << describe(seen);

    daemon.stop();
    // Waiting for the server to notice the loss before the restart makes the next announcement a
    // real return.
    ASSERT_TRUE(server->waitForOutput(QStringLiteral("announce: the Avahi daemon went away")))
        << server->output().toStdString();
    ASSERT_TRUE(daemon.start()) << daemon.output().toStdString();
    // A new daemon process knows nothing of services registered with the old one, so finding this
    // one means the server registered it again.
    EXPECT_TRUE(browsedUntil(QStringLiteral("_zavrix._tcp"), onPort, &seen)) << describe(seen);
    // One announcement for each of the two daemon starts. The browser may see the service before
    // the server has written its line, hence the wait.
    EXPECT_TRUE(waitUntil([&] {
        return server->output().count(QStringLiteral("announced as")) == 2;
    })) << server->output().toStdString();

    EXPECT_EQ(server->process().state(), QProcess::Running);
    // Counted at the very end, so that a line repeated by retries at any stage would show.
    EXPECT_EQ(server->output().count(QStringLiteral("no Avahi daemon is running")), 1);
    EXPECT_EQ(server->output().count(QStringLiteral("went away")), 1);
    EXPECT_FALSE(server->errors().contains(QStringLiteral("announce: ")))
        << server->errors().toStdString();
}

TEST_F(Announcing, TwoServersOnOneNetworkGetDistinctNames) {
    const std::string area = "zavrix-announce-two-" + std::to_string(::getpid());
    // The servers share the area but not the runtime directory.
    QTemporaryDir firstRuntime, secondRuntime;
    auto first = announcingServer(
        firstRuntime, area,
        {QStringLiteral("--transmit"), QStringLiteral("--port"), QStringLiteral("44001")});
    // The first server must hold the name before the second asks for it; otherwise it would be
    // open which of them is renamed.
    ASSERT_TRUE(first->waitForOutput(QStringLiteral("announce: announced as")))
        << first->output().toStdString();
    auto second = announcingServer(
        secondRuntime, area,
        {QStringLiteral("--transmit"), QStringLiteral("--port"), QStringLiteral("44002")});
    std::vector<Browsed> seen;
    EXPECT_TRUE(waitUntil([&] {
        seen = browse(QStringLiteral("_zavrix._tcp"));
        // The size is tested first because the indexes depend on it; while the second server is
        // still registering, the list may hold one entry.
        return seen.size() == 2 && seen[0].name != seen[1].name;
    })) << describe(seen)
        << second->output().toStdString();
    // Avahi's usual way out of a name collision is to append a number: "NAME" becomes "NAME #2".
    const bool renamed = std::any_of(seen.begin(), seen.end(), [](const Browsed& s) {
        return s.name.endsWith(QStringLiteral(" #2"));
    });
    EXPECT_TRUE(renamed) << describe(seen);
    // With the closing quote, this matches the end of the quoted name: the server has to report
    // the name it really got, not the one it asked for.
    EXPECT_TRUE(second->waitForOutput(QStringLiteral("#2\""))) << second->output().toStdString();

    // One that is told not to is not found; the client lists the other two by name, with
    // their ports, states and versions.
    QTemporaryDir quietRuntime;
    auto quiet = announcingServer(quietRuntime, area,
                                  {QStringLiteral("--transmit"), QStringLiteral("--port"),
                                   QStringLiteral("44003"), QStringLiteral("--no-announce")});
    // Makes sure the quiet server is up, so that its absence from the list below cannot come from
    // a slow start.
    ASSERT_TRUE(quiet->waitForOutput(QStringLiteral("listening: port 44003")))
        << quiet->output().toStdString();
    const Discovered found = discover();
    EXPECT_EQ(found.exitCode, 0) << found.errors.toStdString();
    const QStringList lines = found.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_EQ(lines.size(), 2) << found.output.toStdString();
    for (const Browsed& service : seen) {
        // The start of the client's line for one service, up to the host, whose value is left
        // open. The state is inactive because no feed runs in this test.
        const QString line = QStringLiteral("\"%1\" 127.0.0.1:%2 state inactive, version %3, "
                                            "model OF, host ")
                                 .arg(service.name)
                                 .arg(service.port)
                                 .arg(QStringLiteral(ZAVRIX_VERSION));
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const QString& l) { return l.startsWith(line); }))
            << line.toStdString() << " not in\n"
            << found.output.toStdString();
    }
    EXPECT_FALSE(found.output.contains(QStringLiteral(":44003"))) << found.output.toStdString();
    EXPECT_FALSE(quiet->output().contains(QStringLiteral("announce: ")));
}

TEST_F(Announcing, AWifiPanelFindsTheServerItselfAndFollowsItToAnotherPort) {
#ifndef WIFIPANEL_MDNS_PATH
    GTEST_SKIP() << "the native WifiPanel is not built here (no Arduino core)";
#else
    // The board is up first: it keeps asking the network until a server is announced.
    QProcess board;
    board.setProcessChannelMode(QProcess::MergedChannels);
    board.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    board.start(QStringLiteral(WIFIPANEL_MDNS_PATH), {});
    // Collects everything the board says: a text may arrive in two reads, and the count at the end
    // needs the output of both rounds.
    QByteArray boardOutput;
    const auto boardSaid = [&](const char* text) {
        return waitUntil([&] {
            boardOutput += board.readAll();
            return boardOutput.contains(text);
        });
    };
    // A search that found nothing has to come first, to show that the board goes on asking
    // afterwards.
    ASSERT_TRUE(boardSaid("mdns zavrix-panel.udp 0 found")) << boardOutput.toStdString();

    const std::string area = "zavrix-announce-panel-" + std::to_string(::getpid());
    // The server is local to the loop body, so the one on 45210 is gone before the one on 45211
    // starts, and the board has to find the new port by itself.
    for (const char* port : {"45210", "45211"}) {
        QTemporaryDir runtime;
        auto server = announcingServer(
            runtime, area,
            {QStringLiteral("--panel-listen"), QStringLiteral("udp:%1").arg(QLatin1String(port))});
        // Each round has a new server with its own output, so a connection to the first cannot
        // satisfy the second.
        EXPECT_TRUE(server->waitForOutput(QStringLiteral("panels: 1 connected")))
            << server->output().toStdString() << boardOutput.toStdString();
        // The server stops; the next one listens elsewhere.
    }
    // It asked the network again when the first went silent.
    EXPECT_TRUE(waitUntil([&] {
        boardOutput += board.readAll();
        // At least two, one for each server; the board may ask more often than that.
        return boardOutput.count("zavrix-panel.udp 1 found") >= 2;
    })) << boardOutput.toStdString();
#endif
}

} // namespace

int main(int argc, char** argv) {
    // QProcess and the channels run inside the test need an application object, so it is made
    // before any test.
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    // Fails instead of skipping, before a test can start a daemon without the private bus and
    // configuration.
    if (qEnvironmentVariableIsEmpty("ZAVRIX_AVAHI_CONF")) {
        std::fprintf(stderr, "run through netns_avahi.sh, which makes the namespace and bus\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
