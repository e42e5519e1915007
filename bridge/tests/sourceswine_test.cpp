// Every source of inputs through the real zavrix-server into the simulator's stand-in under
// Wine: the server started as a user would (a private session bus, a key file written here, the
// link for zavrix-bridge.exe --input, the web with input and a token file, MQTT input through a
// real Mosquitto), the real zavrix-bridge.exe --input in the run's prefix, and
// falcon-standin.exe printing what its window messages and its DirectInput8 keyboard get. Each
// case starts its own stand-in, server and bridge; they share the run's prefix and display.

#include "automation/privatebus.h"
#include "mqtt/mosquittobroker.h"
#include "support/freeport.h"
#include "support/serverprocess.h"
#include "support/waituntil.h"
#include "tests/standinkeys.h"
#include "tests/winesession.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

namespace zavrix::bridge::test {
namespace {

using zavrix::test::MosquittoBroker;
using zavrix::test::ServerProcess;
using zavrix::test::waitUntil;

constexpr int kPatienceMs = kWinePatienceMs;
const QString kMirrorKey(64, QLatin1Char('5'));
const QByteArray kToken = "wine-sources-token-0123456789abcdef";

// The simulator's key file as a user's would look: a comment, a title line, keyboard lines
// with every modifier (in hexadecimal and decimal), a combination, extended keys, a callback
// bound on the joystick before its keyboard line, one bound on the joystick alone, an unbound
// one, and CRLF line ends (one line with LF alone).
const QByteArray kKeyFile =
    "# Zavrix input test keys\r\n"
    "SimDoNothing -1 0 0XFFFFFFFF 0 0 0 -1 \"======== ICP ========\"\r\n"
    "SimICPTILS -1 0 0X1E 0 0 0 1 \"ICP: TILS\"\r\n"
    "SimICPEnter -1 0 0X1C 0 0 0 1 \"ICP: ENTR\"\r\n"
    "SimICPResetDED -1 0 0XC8 0 0 0 1 \"ICP: RTN (Up, an extended key)\"\r\n"
    "SimICPIFF -1 0 0XFFFFFFFF 0 0 0 1 \"ICP: IFF (not bound)\"\r\n"
    "\r\n"
    "SimShifted -1 0 0X2D 1 0 0 1 \"Shift+X\"\n"
    "SimCtrl -1 0 46 2 0 0 1 \"Ctrl+C\"\r\n"
    "SimAlt -1 0 0X20 4 0 0 1 \"Alt+D\"\r\n"
    "SimAllThree -1 0 0X30 7 0 0 1 \"Ctrl+Shift+Alt+B\"\r\n"
    "SimHomeShift -1 0 0XC7 1 0 0 1 \"Shift+Home\"\r\n"
    "SimPickle -1 0 0X39 0 0X25 2 1 \"Ctrl+K, then Space\"\r\n"
    "   # the trigger: the stick's button first, then a key\r\n"
    "SimTrigger -1 1 0X0 0 0 0 1 \"Trigger (stick button 1)\"\r\n"
    "SimTrigger -1 0 0X14 0 0 0 1 \"Trigger (T)\"\r\n"
    "SimStickOnly -1 1 0X3 0 0 0 1 \"stick button 4\"\r\n"
    "SimTrimNoseDown -1 0 0X1F 0 0 0 1 \"Trim nose down (S, held)\"\r\n";
// The lines of kKeyFile that give a callback a key. Of its fourteen callback lines, the title
// line, SimICPIFF and the two joystick lines do not count, which leaves TILS, Enter, ResetDED,
// Shifted, Ctrl, Alt, AllThree, HomeShift, Pickle, the second SimTrigger line and TrimNoseDown.
// SetUp waits for this number in the server's output, so a binding added to the key file must be
// counted here too.
constexpr int kBindings = 11;

// Bits that add up, as in the key file's modifier column: SimAllThree's 7 there is kShift | kCtrl
// | kAlt here.
constexpr unsigned kShift = 1, kCtrl = 2, kAlt = 4;

// One key of a binding: a scan code of the key file's numbering and its modifiers.
struct Key {
    // May be above 0x7F for an extended key, such as 0xC8 for Up. The key file writes the same
    // numbers in hexadecimal or decimal: SimCtrl's 46 is 0x2E here.
    unsigned code;
    unsigned modifiers;
};

// What the stand-in gets for a press of keys, typed one after the other: each key's modifiers
// down first (Ctrl, Shift, Alt), then the key, and all up in the reverse order.
Strokes pressed(std::initializer_list<Key> keys) {
    // Modifiers are let go between two keys and not carried over. Ctrl+K then Space, {0x25, kCtrl}
    // and {0x39, 0}, becomes 1D down, 25 down, 25 up, 1D up, 39 down, 39 up. A key with all three
    // modifiers gives eight strokes.
    Strokes all;
    for (const Key& key : keys) {
        std::vector<unsigned> modifiers;
        // The order of these three checks is the order the bridge is expected to press modifiers
        // in. Strokes are compared one by one, so swapping two checks would fail SimAllThree even
        // though the same keys were typed.
        if (key.modifiers & kCtrl)
            modifiers.push_back(0x1D);
        if (key.modifiers & kShift)
            modifiers.push_back(0x2A);
        if (key.modifiers & kAlt)
            modifiers.push_back(0x38);
        for (unsigned code : modifiers)
            all.push_back({true, code});
        all.push_back({true, key.code});
        all.push_back({false, key.code});
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
            all.push_back({false, *it});
    }
    return all;
}

// Takes its left side by value, so the caller's list stays as it was and the result is a new one.
// It lets kTyped end in a hold, which pressed() cannot express with its separate down and up.
Strokes operator+(Strokes a, const Strokes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Press is one request that types the key down and up again. Down and Up are the two requests of a
// hold, and the key stays down between them.
enum class Act { Press, Down, Up };

struct Step {
    // Either a callback of the key file or a key spelled out after "key:", which needs no line in
    // the key file.
    QString action;
    Act act;
};

// What each source presses, and what the stand-in must get for it.
const std::vector<Step> kSteps{
    {QStringLiteral("SimICPTILS"), Act::Press},     {QStringLiteral("SimShifted"), Act::Press},
    {QStringLiteral("SimCtrl"), Act::Press},        {QStringLiteral("SimAlt"), Act::Press},
    {QStringLiteral("SimAllThree"), Act::Press},    {QStringLiteral("SimICPResetDED"), Act::Press},
    {QStringLiteral("SimHomeShift"), Act::Press},   {QStringLiteral("SimPickle"), Act::Press},
    {QStringLiteral("SimTrigger"), Act::Press},     {QStringLiteral("key:Ctrl+F1"), Act::Press},
    {QStringLiteral("SimTrimNoseDown"), Act::Down}, {QStringLiteral("SimTrimNoseDown"), Act::Up},
};
// Has to follow kSteps in order. The ten presses there give eleven keys, because SimPickle types
// two (0x25 with Ctrl, then 0x39), and the two steps of the hold give the last two strokes: 42
// strokes in all. SimTrigger is expected as 0x14, from its keyboard line, although its joystick
// line comes first in the file.
const Strokes kTyped = pressed({{0x1E, 0},
                                {0x2D, kShift},
                                {0x2E, kCtrl},
                                {0x20, kAlt},
                                {0x30, kShift | kCtrl | kAlt},
                                {0xC8, 0},
                                {0xC7, kShift},
                                {0x25, kCtrl},
                                {0x39, 0},
                                {0x14, 0},
                                {0x3B, kCtrl}}) +
                       Strokes{{true, 0x1F}, {false, 0x1F}};

// An HTTP answer: status and body.
struct Answer {
    // Stays 0 when no answer came in time, which no HTTP answer has, so a comparison with 200 or a
    // search for "401" fails by itself.
    int status = 0;
    QByteArray body;
};

class SourcesUnderWine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_bus = new zavrix::testing::PrivateBus;
        s_bus->SetUp();
        s_broker = new MosquittoBroker;
        ASSERT_TRUE(s_broker->start()) << s_broker->log().toStdString();
    }
    // gtest runs this after the last case of the suite, when the servers that were clients of both
    // are gone. The pointers are cleared because SetUp tests s_broker before it relies on the two.
    static void TearDownTestSuite() {
        delete s_broker;
        s_broker = nullptr;
        s_bus->TearDown();
        delete s_bus;
        s_bus = nullptr;
    }

    // The order matters. The files must exist before the server is told to read them, and the
    // environment must be set before the Wine programs start. The bridge must be connected before
    // a case sends anything, since a press without a bridge is refused. If a step fails, gtest
    // skips the case's body but still runs TearDown, which therefore has to cope with members not
    // yet set.
    void SetUp() override {
        ASSERT_TRUE(s_broker && !zavrix::testing::PrivateBus::address().isEmpty());
        m_network.setProxy(QNetworkProxy::NoProxy);
        writeKeyFile(kKeyFile);
        QFile tokens(m_folder.filePath(QStringLiteral("tokens")));
        ASSERT_TRUE(tokens.open(QIODevice::WriteOnly));
        // A comment line and then the token on a line of its own: the comment must not stop the
        // server from taking the token that post() and writingStream() present.
        tokens.write("# the test's script\n" + kToken + "\n");
        tokens.close();
        ASSERT_TRUE(tokens.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        ::setenv("ZAVRIX_MIRROR_KEY", kMirrorKey.toLatin1().constData(), 1);
        m_standIn = &start(ZAVRIX_FALCON_STANDIN_EXE, {});
        // Waits for both ways of seeing keys, the window and the DirectInput keyboard. expectTyped
        // uses one start position for the two lists, so a key that reached only one of them early
        // would shift every later comparison.
        ASSERT_TRUE(says(*m_standIn, "ready: window in front, dinput8 keyboard acquired"))
            << m_standIn->output();
        startServer();
        // An ASSERT in a helper returns from the helper alone. Without this check SetUp would go
        // on with a server that did not come up.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(m_server->printed(
            QStringLiteral("input: key file %1: %2 bindings").arg(keyFilePath()).arg(kBindings)))
            << m_server->output().toStdString();
        m_bridge = &startBridge();
        ASSERT_TRUE(bridgeSaid("connected")) << m_bridge->output();
        ASSERT_TRUE(mqttSubscribed()) << m_server->output().toStdString();
    }
    void TearDown() override {
        m_stream.reset();
        QDBusConnection::disconnectFromBus(m_busName);
        m_server.reset();
        interruptLastFirst(m_processes);
        ::unsetenv("ZAVRIX_MIRROR_KEY");
    }

    WineProcess& start(const std::string& program, const std::vector<std::string>& args) {
        // Puts the program into m_processes, so TearDown ends it even when the case forgets it or
        // replaces its pointer.
        return startIn(m_processes, program, args);
    }
    // It never lets go of a key by itself within the test's patience: a hold ends only when the
    // server says so.
    WineProcess& startBridge() {
        return start(ZAVRIX_BRIDGE_EXE, {"--input", "127.0.0.1:" + std::to_string(m_inputPort),
                                         "--input-max-hold", "600"});
    }

    QString keyFilePath() const { return m_folder.filePath(QStringLiteral("BMS.key")); }
    void writeKeyFile(const QByteArray& text) {
        // As an editor saves: a new file renamed over the old one.
        QSaveFile file(keyFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        // The old file stays whole until this rename. QSaveFile remembers a failed write and makes
        // commit fail, so the result of write needs no check of its own.
        ASSERT_TRUE(file.commit());
    }

    // The server on the private bus, listening for the bridge on the one port of the case (a
    // restarted server is found there again), the web with input, MQTT with input; returns once
    // its bus name is claimed and its web port known.
    void startServer() {
        // A case that restarts the server resets m_server first. The assignment alone would
        // construct the new server before it destroyed the old one, and both are given the same
        // input port. The web port is 0, so the system picks one and it has to be read from the
        // output below; the input port cannot be left open like that, because the bridge gets it
        // on its command line.
        m_server = std::make_unique<ServerProcess>(
            m_runtime, m_area,
            QStringList{QStringLiteral("--headless"), QStringLiteral("--no-config"),
                        QStringLiteral("--no-announce"), QStringLiteral("--keys"), keyFilePath(),
                        QStringLiteral("--input-press-ms"), QStringLiteral("20"),
                        QStringLiteral("--input-listen"),
                        QStringLiteral("127.0.0.1:%1").arg(m_inputPort), QStringLiteral("--web"),
                        QStringLiteral("127.0.0.1:0"), QStringLiteral("--web-input"),
                        QStringLiteral("--web-input-token-file"),
                        m_folder.filePath(QStringLiteral("tokens")), QStringLiteral("--mqtt"),
                        QStringLiteral("mqtt://127.0.0.1:%1").arg(s_broker->port()),
                        QStringLiteral("--mqtt-topic"), m_topic, QStringLiteral("--mqtt-input")},
            QString(), [this](QProcessEnvironment& environment) {
                environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                                   zavrix::testing::PrivateBus::address());
                environment.insert(QStringLiteral("ZAVRIX_MIRROR_KEY"), kMirrorKey);
                // Inside the case's temporary folder, so the server does not touch the state of
                // the user running the tests, while a server restarted within the case still finds
                // its predecessor's.
                environment.insert(QStringLiteral("XDG_STATE_HOME"),
                                   m_runtime.filePath(QStringLiteral("state")));
            });
        // The slash after the port guards against output read half way: ":81" could be the
        // beginning of ":8123/", and without the slash it would match as port 81. The multiline
        // option lets ^ and $ stand for the ends of a line within the whole output.
        static const QRegularExpression webLine(
            QStringLiteral("^web: http://127\\.0\\.0\\.1:(\\d+)/$"),
            QRegularExpression::MultilineOption);
        QRegularExpressionMatch match;
        // The wait also ends when the server exits, so a server that dies at once fails the case
        // at once instead of after the full patience. The second hasMatch() tells the two endings
        // apart.
        ASSERT_TRUE(waitUntil(
                        [&] {
                            match = webLine.match(m_server->output());
                            return match.hasMatch() ||
                                   m_server->process().state() == QProcess::NotRunning;
                        },
                        kPatienceMs) &&
                    match.hasMatch())
            << m_server->output().toStdString() << m_server->errors().toStdString();
        m_webPort = match.captured(1).toUShort();
        // A bus connection of its own for each server: one that saw the old one go may keep
        // its name's owner.
        QDBusConnection::disconnectFromBus(m_busName);
        // connectToBus given a name already in use returns that connection instead of making one,
        // so the number goes up with each start: sources-1 in SetUp, sources-2 after a restart.
        m_busName = QStringLiteral("sources-%1").arg(++m_busConnections);
        m_bus = QDBusConnection::connectToBus(zavrix::testing::PrivateBus::address(), m_busName);
        ASSERT_TRUE(m_bus.isConnected());
        // The web line says nothing about the bus. A call sent before the name is claimed would
        // fail, since busCall does not let the bus start a service.
        ASSERT_TRUE(waitUntil(
            [&] {
                return m_bus.interface()
                    ->isServiceRegistered(QStringLiteral("Zavrix.DataServer"))
                    .value();
            },
            kPatienceMs))
            << m_server->errors().toStdString();
    }

    // The bridge's n-th line ending in what.
    bool bridgeSaid(const std::string& what, int times = 1) {
        // Counts from the start of the bridge process m_bridge points to. When the server
        // restarts, the same bridge connects again and the case waits for the second "connected";
        // when the bridge itself is replaced, the count begins anew and the first one is enough.
        const std::string line = "input: 127.0.0.1:" + std::to_string(m_inputPort) + ": " + what;
        return waitUntil([&] { return m_bridge->count(line) >= times; }, kPatienceMs);
    }

    // MQTT presses are taken once the server's subscription is in place: a press of an unbound
    // name is refused on its output then (a press sent before would be lost, not typed).
    bool mqttSubscribed() {
        for (int probe = 1; probe < 200; ++probe) {
            const QString name = QStringLiteral("SimProbe%1").arg(probe);
            if (!mqttPublish(QStringLiteral("/input/press"), name))
                return false;
            const QString line = QStringLiteral("mqtt: input refused: %1 is not bound").arg(name);
            if (waitUntil([&] { return m_server->output().contains(line); }, 500))
                return true;
        }
        return false;
    }

    // Publishes through the broker as a panel would, at QoS 1: the broker has handed it on when
    // mosquitto_pub ends, so messages of one publisher after another keep their order.
    bool mqttPublish(const QString& topic, const QString& payload, bool retained = false) {
        QProcess publisher;
        publisher.setProcessChannelMode(QProcess::MergedChannels);
        // Runs in the child before mosquitto_pub replaces it: the kernel then kills the publisher
        // if the test process dies first.
        publisher.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        QStringList args{QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                         QStringLiteral("-p"), QString::number(s_broker->port()),
                         QStringLiteral("-q"), QStringLiteral("1"),
                         QStringLiteral("-t"), m_topic + topic};
        // An empty payload needs its own switch. Together with -r it is how MQTT deletes the
        // retained message of a topic, which the retained-press case uses to clean up.
        if (payload.isEmpty())
            args << QStringLiteral("-n");
        else
            args << QStringLiteral("-m") << payload;
        if (retained)
            args << QStringLiteral("-r");
        publisher.start(QStringLiteral("mosquitto_pub"), args);
        const bool ended =
            waitUntil([&] { return publisher.state() == QProcess::NotRunning; }, kPatienceMs);
        if (!ended || publisher.exitStatus() != QProcess::NormalExit || publisher.exitCode() != 0) {
            // Reported here with the publisher's own output, so callers need only pass on the
            // false. The failure is not fatal, and the caller decides whether to stop.
            ADD_FAILURE() << "mosquitto_pub " << args.join(QLatin1Char(' ')).toStdString() << ": "
                          << publisher.readAll().toStdString();
            return false;
        }
        return true;
    }

    // A bus call; empty when answered, else the error's name and message.
    std::string busCall(const QString& member, const QList<QVariant>& args) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            QStringLiteral("Zavrix.DataServer"), QStringLiteral("/Zavrix/Input"),
            QStringLiteral("Zavrix.Input"), member);
        message.setArguments(args);
        // With auto-start on, a call to a server that is gone could make the bus try to launch
        // one; off, it comes back as an error the case can see.
        message.setAutoStartService(false);
        const QDBusMessage reply = m_bus.call(message, QDBus::Block, kPatienceMs);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return {};
        // Gives for example "Zavrix.Input.Error.Refused: SimTrimNoseDown is not held", so one
        // string comparison checks the kind of error and its wording.
        return (reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString();
    }

    Answer http(const QByteArray& method, const QString& path, const QByteArray& body = {},
                const QByteArray& token = {}) {
        // Built from m_webPort for each request, because a restarted server has a port of its own.
        QNetworkRequest request(
            QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_webPort).arg(path)));
        // An empty token leaves the header out altogether, which is how the refusal case sends a
        // request with no token, as opposed to one with a wrong token.
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token);
        if (!body.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader,
                              QStringLiteral("application/json"));
        std::unique_ptr<QNetworkReply> reply(m_network.sendCustomRequest(request, method, body));
        if (!waitUntil([&] { return reply->isFinished(); }, kPatienceMs))
            return {};
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                reply->readAll()};
    }
    // Authorised unless the caller says otherwise; post(body, {}) sends none.
    Answer post(const QByteArray& body, const QByteArray& token = kToken) {
        return http("POST", QStringLiteral("/api/input"), body, token);
    }
    // The server's word on its bridge in /api/status: "connected" or "absent".
    QString statusBridge() {
        // No answer, a body that is not JSON and a missing member all end in an empty string,
        // since each Qt step yields an empty value for them. statusSays then simply asks again.
        const Answer answer = http("GET", QStringLiteral("/api/status"));
        return QJsonDocument::fromJson(answer.body)
            .object()
            .value(QStringLiteral("input"))
            .toObject()
            .value(QStringLiteral("bridge"))
            .toString();
    }
    bool statusSays(const QString& bridge) {
        QString said;
        // Polls because the status follows the bridge's coming and going with some delay. The last
        // answer is kept outside the lambda for the failure message.
        const bool done = waitUntil(
            [&] {
                said = statusBridge();
                return said == bridge;
            },
            kPatienceMs);
        EXPECT_TRUE(done) << "the status says the bridge is " << said.toStdString();
        return done;
    }

    // A stream client whose answers to input messages are kept.
    struct Stream {
        explicit Stream(quint16 port) {
            // The stream may carry other messages too, and they must not be taken for an answer.
            // The filter is on the text's beginning, so it relies on "input" being the first
            // member and on there being no spaces.
            QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& m) {
                if (m.startsWith(QLatin1String("{\"input\":")))
                    answers.push_back(m.toUtf8());
            });
            socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/stream").arg(port)));
        }
        // The answer to message.
        QByteArray say(const QByteArray& message) {
            // Notes the count before sending and returns the entry at that position, so messages
            // must go one at a time: a second one sent before the first was answered would be
            // given the first one's answer. "no answer" equals none of the expected texts and so
            // fails the comparison with a readable message.
            const std::size_t before = answers.size();
            socket.sendTextMessage(QString::fromUtf8(message));
            if (!waitUntil([&] { return answers.size() > before; }, kPatienceMs))
                return "no answer";
            return answers[before];
        }
        QWebSocket socket;
        std::vector<QByteArray> answers;
    };
    // A stream whose token was taken.
    Stream& writingStream() {
        // Replaces a stream opened earlier, which closes it, and a hold taken on that one ends
        // with it. The checks are EXPECTs because a function that returns a reference cannot use
        // ASSERT.
        m_stream = std::make_unique<Stream>(m_webPort);
        EXPECT_TRUE(
            waitUntil([&] { return m_stream->socket.state() == QAbstractSocket::ConnectedState; },
                      kPatienceMs));
        EXPECT_EQ(m_stream->say("{\"token\":\"" + kToken + "\"}"),
                  R"({"input":{"accepted":true,"writing":true}})");
        return *m_stream;
    }

    // Waits until the stand-in got as many keys as expected after the first `from`, both ways,
    // and compares them.
    void expectTyped(std::size_t from, const Strokes& expected, const std::string& what) {
        for (const char* way : {"wm", "di"}) {
            // Waits for at least the expected number, then compares everything from `from` to the
            // end, so a surplus key already there fails as well. One that comes later is left to
            // expectOnlyMarkerAfter.
            const bool arrived =
                waitUntil([&] { return seen(*m_standIn, way).size() >= from + expected.size(); },
                          kPatienceMs);
            const auto keys = seen(*m_standIn, way);
            EXPECT_TRUE(arrived) << what << " (" << way << ")\n"
                                 << m_standIn->output() << m_bridge->output()
                                 << m_server->output().toStdString();
            // With fewer than `from` keys the iterator below would lie beyond the end of the list.
            // The missing keys have already been reported.
            if (keys.size() < from)
                continue;
            EXPECT_EQ(strokes({keys.begin() + static_cast<long>(from), keys.end()}), expected)
                << what << " (" << way << ")";
        }
    }
    // Counts window messages alone but serves as the start for both lists, so it is to be taken
    // when the two are level: before anything was typed, or after expectTyped has waited for both.
    std::size_t typedSoFar() const { return seen(*m_standIn, "wm").size(); }

    // A press of one key through the bus, after which nothing else may come: whatever a source
    // had typed before it has reached the stand-in by then, since the router types in order.
    void expectOnlyMarkerAfter(std::size_t from, const std::string& what) {
        // Z (0x2C) appears in no other expected stroke of this file, so a stray or doubled key
        // cannot pass for it. This replaces a fixed sleep as proof that nothing was typed: a
        // leftover key would stand before the Z and break the comparison.
        ASSERT_EQ(busCall(QStringLiteral("Press"), {QStringLiteral("key:Z")}), "") << what;
        expectTyped(from, pressed({{0x2C, 0}}), what);
    }

    static zavrix::testing::PrivateBus* s_bus;
    static MosquittoBroker* s_broker;

    QTemporaryDir m_runtime, m_folder;
    // Fixed for the case, so that a bridge already running finds a restarted server. m_topic is
    // made from it and must stay declared after it, since members are initialised in the order of
    // their declaration.
    const std::uint16_t m_inputPort = zavrix::test::freePort();
    // The process id keeps two test processes running at once out of each other's area. Cases
    // within one process run one after the other and share the name.
    const std::string m_area = "/zavrix-sources-" + std::to_string(::getpid());
    // The broker outlives the case. A topic for each case keeps messages, retained ones above all,
    // from reaching the server of the next.
    const QString m_topic = QStringLiteral("wine%1").arg(m_inputPort);
    std::unique_ptr<ServerProcess> m_server;
    quint16 m_webPort = 0;
    QString m_busName;
    int m_busConnections = 0;
    // Not connected until startServer replaces it; QDBusConnection has no default constructor,
    // hence the empty name.
    QDBusConnection m_bus{QString()};
    QNetworkAccessManager m_network;
    std::unique_ptr<Stream> m_stream;
    CasePrograms m_processes;
    // These two point at entries of m_processes and are kept while more programs are added there,
    // so that container must not move its entries.
    WineProcess* m_standIn = nullptr;
    WineProcess* m_bridge = nullptr;
};

zavrix::testing::PrivateBus* SourcesUnderWine::s_bus = nullptr;
MosquittoBroker* SourcesUnderWine::s_broker = nullptr;

// Gives {"press":"SimCtrl"} or {"hold":"SimTrimNoseDown","down":true}, the same text for the POST
// and the stream. Nothing is escaped, so an action with a quote or a backslash would need more
// than this.
QByteArray json(const Step& step) {
    if (step.act == Act::Press)
        return "{\"press\":\"" + step.action.toLatin1() + "\"}";
    return "{\"hold\":\"" + step.action.toLatin1() +
           "\",\"down\":" + (step.act == Act::Down ? "true" : "false") + "}";
}

// Sends the same twelve steps through four sources and expects the same 42 strokes from each. A
// source returns an empty string for a step it took, so a failed step shows the source's own
// answer.
TEST_F(SourcesUnderWine, EverySourceTypesTheKeyFilesScanCodesInOrder) {
    struct Source {
        const char* name;
        // Empty when the source took the step, else what it answered.
        std::function<std::string(const Step&)> send;
    };
    const std::vector<Source> sources{
        {"the bus",
         [&](const Step& step) {
             return step.act == Act::Press
                        ? busCall(QStringLiteral("Press"), {step.action})
                        : busCall(QStringLiteral("Hold"), {step.action, step.act == Act::Down});
         }},
        {"a web POST with a token",
         [&](const Step& step) {
             const Answer answer = post(json(step));
             // Both are checked: the status for the HTTP side, the body for the router's word.
             return answer.status == 200 && answer.body.contains("\"accepted\":true")
                        ? std::string()
                        : std::to_string(answer.status) + " " + answer.body.toStdString();
         }},
        {"the stream after its token",
         [&](const Step& step) {
             // One stream serves all the steps. A new one for each step would close the one
             // before, and the server lets go of a hold whose stream closes, so the Up step would
             // find nothing held.
             if (!m_stream)
                 writingStream();
             const QByteArray answer = m_stream->say(json(step));
             return answer == R"({"input":{"accepted":true}})" ? std::string()
                                                               : answer.toStdString();
         }},
        {"MQTT through Mosquitto",
         [&](const Step& step) {
             // MQTT gives no answer to the sender, so success here means only that the broker took
             // the message. A refused step shows up later, as missing strokes in expectTyped.
             const bool sent =
                 step.act == Act::Press
                     ? mqttPublish(QStringLiteral("/input/press"), step.action)
                     : mqttPublish(QStringLiteral("/input/hold"),
                                   step.action + (step.act == Act::Down ? QStringLiteral(" down")
                                                                        : QStringLiteral(" up")));
             return sent ? std::string() : std::string("not published");
         }},
    };
    for (const Source& source : sources) {
        const std::size_t from = typedSoFar();
        // The next step goes out as soon as the last one was taken, without waiting for its keys.
        // The presses may therefore queue up, and the comparison also shows that they are typed in
        // the order sent.
        for (const Step& step : kSteps)
            ASSERT_EQ(source.send(step), "") << source.name << ": " << step.action.toStdString();
        expectTyped(from, kTyped, source.name);
    }
    // None typed twice, none left over.
    const std::size_t all = sources.size() * kTyped.size();
    expectOnlyMarkerAfter(all, "after every source");
}

// The script taps four keys on the served page, and the case checks the way from the page's
// buttons to the scan codes. The key "1" comes first and last, so a page that worked only for a
// first tap would be noticed.
TEST_F(SourcesUnderWine, TheIcpPageInChromiumTypesItsKeysCallbacks) {
    QProcess helper;
    helper.setProcessChannelMode(QProcess::MergedChannels);
    // A session of its own, so that its browser and driver end with it below whatever happens.
    helper.setChildProcessModifier([] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    helper.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(ZAVRIX_ICP_PRESS), QStringLiteral("--url"),
                  QStringLiteral("http://127.0.0.1:%1/icp").arg(m_webPort),
                  QStringLiteral("--token"), QString::fromLatin1(kToken), QStringLiteral("--keys"),
                  QStringLiteral("1,ENTR,DCS_RTN,1")});
    const auto endHelper = [&] {
        // A negative id signals the whole process group, which is the helper's own since setsid.
        // The check keeps out 0, what processId() gives when there is no running process: a signal
        // to group 0 would go to the test itself.
        if (helper.processId() > 0)
            ::kill(-static_cast<pid_t>(helper.processId()), SIGKILL);
        helper.waitForFinished(5000);
    };
    QByteArray said;
    const bool ended = waitUntil(
        [&] {
            // Read while waiting so the output is at hand whatever ends the wait; what came
            // between the last look and the exit is read afterwards.
            said += helper.readAll();
            return helper.state() == QProcess::NotRunning;
        },
        120000);
    said += helper.readAll();
    // Before the ASSERT, because a failed one returns at once and would leave a helper that hangs
    // running.
    endHelper();
    ASSERT_TRUE(ended) << said.toStdString();
    // Exit code 77 stands for a machine on which Chromium cannot be driven. The case is then
    // skipped, while any other code but 0 is a failure.
    if (helper.exitCode() == 77)
        GTEST_SKIP() << "headless Chromium cannot be driven here: " << said.toStdString();
    ASSERT_EQ(helper.exitCode(), 0) << said.toStdString() << m_server->output().toStdString();
    EXPECT_TRUE(said.contains("icp: 4 keys tapped")) << said.toStdString();
    // 1 SimICPTILS, ENTR SimICPEnter, RTN SimICPResetDED, as the page's icp.json binds them.
    expectTyped(0, pressed({{0x1E, 0}, {0x1C, 0}, {0xC8, 0}, {0x1E, 0}}), "the ICP page");
    expectOnlyMarkerAfter(pressed({{0x1E, 0}, {0x1C, 0}, {0xC8, 0}, {0x1E, 0}}).size(),
                          "after the ICP page");
}

// The refused actions include SimICPTILS, which is bound: had one of those presses been taken
// despite its token, 0x1E would stand before the marker at the end.
TEST_F(SourcesUnderWine, RefusalsAreAnsweredAndTypeNothing) {
    const QByteArray press = R"({"press":"SimICPTILS"})";
    const QString nearest =
        QStringLiteral("SimICPTILZ is not bound in the key file; did you mean SimICPTILS?");
    struct Refusal {
        const char* what;
        std::function<std::string()> answer; // what the source answered
        std::string expected;                // a part of it
    };
    // The order counts for the stream entries: the first opens a stream without a token, the next
    // two go on with that same stream, and the one after them replaces it by a stream whose token
    // was taken.
    const std::vector<Refusal> refusals{
        {"a POST without a token",
         [&] {
             const Answer a = post(press, {});
             return std::to_string(a.status) + " " + a.body.toStdString();
         },
         "401 {\"accepted\":false"},
        {"a POST with a wrong token",
         [&] {
             // Differs from kToken in the case of its last letter alone, so a comparison that
             // ignored case or looked at the beginning would let it through.
             const Answer a = post(press, "wine-sources-token-0123456789abcdeF");
             return std::to_string(a.status) + " " + a.body.toStdString();
         },
         "401 {\"accepted\":false"},
        {"a POST of an unknown callback",
         [&] {
             const Answer a = post(R"({"press":"SimICPTILZ"})");
             return std::to_string(a.status) + " " + a.body.toStdString();
         },
         "409 {\"accepted\":false,\"reason\":\"" + nearest.toStdString() + "\"}"},
        {"a POST of a callback the key file leaves unbound",
         [&] {
             const Answer a = post(R"({"press":"SimICPIFF"})");
             return std::to_string(a.status) + " " + a.body.toStdString();
         },
         "SimICPIFF is not bound in the key file"},
        {"a POST of a callback bound on the stick alone",
         [&] {
             const Answer a = post(R"({"press":"SimStickOnly"})");
             return std::to_string(a.status) + " " + a.body.toStdString();
         },
         "SimStickOnly is not bound in the key file"},
        {"a stream press before any token",
         [&] {
             m_stream = std::make_unique<Stream>(m_webPort);
             waitUntil([&] { return m_stream->socket.state() == QAbstractSocket::ConnectedState; });
             return m_stream->say(press).toStdString();
         },
         R"({"input":{"accepted":false,"status":401,)"},
        {"a stream's wrong token",
         [&] {
             return m_stream->say(R"({"token":"wine-sources-token-0123456789abcdeF"})")
                 .toStdString();
         },
         R"({"input":{"accepted":false,"status":401,)"},
        {"a stream press after its wrong token", [&] { return m_stream->say(press).toStdString(); },
         R"({"input":{"accepted":false,"status":401,)"},
        {"a stream press of an unknown callback",
         [&] {
             writingStream();
             return m_stream->say(R"({"press":"SimICPTILZ"})").toStdString();
         },
         R"({"input":{"accepted":false,"status":409,"reason":")" + nearest.toStdString()},
        {"a bus press of an unknown callback",
         [&] { return busCall(QStringLiteral("Press"), {QStringLiteral("SimICPTILZ")}); },
         "Zavrix.Input.Error.Refused: " + nearest.toStdString()},
        {"a bus let-go of a key not held",
         [&] {
             return busCall(QStringLiteral("Hold"), {QStringLiteral("SimTrimNoseDown"), false});
         },
         "Zavrix.Input.Error.Refused: SimTrimNoseDown is not held"},
        {"an MQTT press of an unknown callback",
         [&] {
             // The refusal appears only in the server's output, so this waits for the line there.
             // When it does not come, the whole output is returned, and the failure message shows
             // what the server said instead.
             mqttPublish(QStringLiteral("/input/press"), QStringLiteral("SimICPTILZ"));
             const QString line = QStringLiteral("mqtt: input refused: ") + nearest;
             waitUntil([&] { return m_server->output().contains(line); }, kPatienceMs);
             return m_server->output().contains(line) ? line.toStdString()
                                                      : m_server->output().toStdString();
         },
         "mqtt: input refused: " + nearest.toStdString()},
    };
    const std::size_t from = typedSoFar();
    for (const Refusal& refusal : refusals) {
        const std::string answer = refusal.answer();
        // An EXPECT, so that one wrong answer does not keep the remaining refusals from being
        // tried.
        EXPECT_NE(answer.find(refusal.expected), std::string::npos)
            << refusal.what << ": " << answer;
    }
    expectOnlyMarkerAfter(from, "after the refusals");
}

TEST_F(SourcesUnderWine, ARetainedMqttPressIsNotTakenWhenTheServerSubscribes) {
    // The broker hands a retained message, marked so, to whoever subscribes later: the server
    // coming up must not press what a panel left there.
    m_server.reset();
    // The server must be gone before the press is published. A subscriber already there would get
    // it as an ordinary message, not marked as retained, and would type it.
    ASSERT_TRUE(bridgeSaid("connection lost")) << m_bridge->output();
    ASSERT_TRUE(mqttPublish(QStringLiteral("/input/press"), QStringLiteral("SimICPTILS"), true));
    startServer();
    ASSERT_FALSE(HasFatalFailure());
    const QString line = QStringLiteral("mqtt: input refused: a retained message on %1/input/press "
                                        "is not taken")
                             .arg(m_topic);
    // This line also shows that the subscription is in place, which startServer does not wait for.
    EXPECT_TRUE(m_server->waitForOutput(line, kPatienceMs)) << m_server->output().toStdString();
    // Cleared, as the refusal says to.
    ASSERT_TRUE(mqttPublish(QStringLiteral("/input/press"), {}, true));
    ASSERT_TRUE(bridgeSaid("connected", 2)) << m_bridge->output();
    ASSERT_TRUE(statusSays(QStringLiteral("connected")));
    expectOnlyMarkerAfter(0, "after the retained press");
}

// Each edit gives SimICPTILS another scan code and another modifier, so a press typed from the
// previous binding cannot match.
TEST_F(SourcesUnderWine, AKeyFileRewrittenWhileRunningIsTypedByItsNewBinding) {
    const QString loaded =
        QStringLiteral("input: key file %1: %2 bindings").arg(keyFilePath()).arg(kBindings);
    struct Edit {
        const char* what;
        QByteArray binding; // SimICPTILS's new line, up to its description
        bool inPlace;       // written over the old file, else a new one renamed over it
        Key typed;
    };
    // The order is deliberate in effect: after the first rename the path leads to a different file
    // from the one loaded at the start. The write in place then tests that the server still
    // notices changes there, and the last rename that it does so again.
    const std::vector<Edit> edits{
        {"saved as an editor does", "SimICPTILS -1 0 0X21 2 0 0 1", false, {0x21, kCtrl}},
        {"written in place afterwards", "SimICPTILS -1 0 0X22 1 0 0 1", true, {0x22, kShift}},
        {"saved again", "SimICPTILS -1 0 0X23 4 0 0 1", false, {0x23, kAlt}},
    };
    // Begins at one for the load SetUp waited for.
    int loads = 1;
    std::size_t from = 0;
    for (const Edit& edit : edits) {
        QByteArray text = kKeyFile;
        text.replace("SimICPTILS -1 0 0X1E 0 0 0 1", edit.binding);
        if (edit.inPlace) {
            QFile file(keyFilePath());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // Leaving this block closes the file, which writes out what is still buffered before
            // the wait below begins.
            ASSERT_EQ(file.write(text), text.size());
        } else {
            writeKeyFile(text);
        }
        ++loads;
        ASSERT_TRUE(
            waitUntil([&] { return m_server->output().count(loaded) >= loads; }, kPatienceMs))
            << edit.what << "\n"
            << m_server->output().toStdString();
        // Taken from the output again, since one edit may be loaded more than once, for instance
        // when a write in place is noticed in stages. Counting on from the old number would take
        // such an extra load for the next edit's.
        loads = static_cast<int>(m_server->output().count(loaded));
        ASSERT_EQ(busCall(QStringLiteral("Press"), {QStringLiteral("SimICPTILS")}), "")
            << edit.what;
        // The same press through the bus and the web: both must use the new binding, hence two
        // identical presses expected below.
        ASSERT_EQ(post(R"({"press":"SimICPTILS"})").status, 200) << edit.what;
        expectTyped(from, pressed({edit.typed, edit.typed}), edit.what);
        from = typedSoFar();
    }
}

TEST_F(SourcesUnderWine, ARestartedBridgeIsSaidGoneThenBackAndTypesAgain) {
    ASSERT_TRUE(statusSays(QStringLiteral("connected")));
    m_bridge->interrupt();
    // Waiting for "absent" first makes the refusal below certain; a press sent while the server
    // still counted on the bridge could get another answer.
    ASSERT_TRUE(statusSays(QStringLiteral("absent")));
    EXPECT_EQ(busCall(QStringLiteral("Press"), {QStringLiteral("SimICPTILS")}),
              "Zavrix.Input.Error.Refused: no bridge is connected");
    m_bridge = &startBridge();
    ASSERT_TRUE(bridgeSaid("connected")) << m_bridge->output();
    ASSERT_TRUE(statusSays(QStringLiteral("connected")));
    ASSERT_EQ(busCall(QStringLiteral("Press"), {QStringLiteral("SimICPTILS")}), "");
    // Compared from the start of the list, with one press expected: the one refused while no
    // bridge was there must not be typed once the bridge is back.
    expectTyped(0, pressed({{0x1E, 0}}), "after the bridge came back");
    EXPECT_EQ(m_server->output().count(QLatin1String("input: bridge connected from 127.0.0.1")), 2)
        << m_server->output().toStdString();
}

TEST_F(SourcesUnderWine, TheBridgeFindsARestartedServerByItself) {
    ASSERT_EQ(busCall(QStringLiteral("Press"), {QStringLiteral("SimICPTILS")}), "");
    expectTyped(0, pressed({{0x1E, 0}}), "before the server went");
    m_server.reset(); // killed, as a crash would
    // Seen by the bridge before the new server starts, so the second "connected" below belongs to
    // the new connection.
    ASSERT_TRUE(bridgeSaid("connection lost")) << m_bridge->output();
    startServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(bridgeSaid("connected", 2)) << m_bridge->output();
    ASSERT_TRUE(statusSays(QStringLiteral("connected")));
    ASSERT_EQ(busCall(QStringLiteral("Press"), {QStringLiteral("SimICPEnter")}), "");
    ASSERT_EQ(post(R"({"press":"SimICPResetDED"})").status, 200);
    // Covers the list from its first key, so it also shows that the press made before the restart
    // is not typed again.
    expectTyped(0, pressed({{0x1E, 0}, {0x1C, 0}, {0xC8, 0}}), "after the server came back");
    // Exactly two, one for each server: a bridge that dropped and remade its connection in between
    // would show more.
    EXPECT_EQ(m_bridge->count(": connected"), 2) << m_bridge->output();
}

// Three sources take the same hold in turn and then disappear without letting go. The key up must
// come from the server, since the bridge was started with a hold limit beyond the test's patience.
TEST_F(SourcesUnderWine, AHoldIsLetGoWhenItsSourceGoes) {
    // The connection closes once no copy of it is left and its name is dropped.
    auto holder = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
        zavrix::testing::PrivateBus::address(), QStringLiteral("holder")));
    ASSERT_TRUE(holder->isConnected());
    struct Going {
        const char* what;
        std::function<bool()> hold; // true when the hold was taken
        std::function<void()> go;
    };
    const std::vector<Going> cases{
        {"a web stream that closes",
         [&] {
             return writingStream().say(R"({"hold":"SimTrimNoseDown","down":true,"id":1})") ==
                    R"({"input":{"accepted":true,"id":1}})";
         },
         [&] { m_stream->socket.close(); }},
        {"a bus client that leaves the bus",
         [&] {
             // Sent by the holder's own connection and not through busCall, because the hold
             // belongs to the client that asked for it and m_bus has to stay for the marker press
             // at the end.
             QDBusMessage hold = QDBusMessage::createMethodCall(
                 QStringLiteral("Zavrix.DataServer"), QStringLiteral("/Zavrix/Input"),
                 QStringLiteral("Zavrix.Input"), QStringLiteral("Hold"));
             hold.setArguments({QStringLiteral("SimTrimNoseDown"), true});
             return holder->call(hold, QDBus::Block, kPatienceMs).type() ==
                    QDBusMessage::ReplyMessage;
         },
         [&] {
             holder.reset();
             QDBusConnection::disconnectFromBus(QStringLiteral("holder"));
         }},
        {"an MQTT hold whose broker goes",
         [&] {
             return mqttPublish(QStringLiteral("/input/hold"),
                                QStringLiteral("SimTrimNoseDown down"));
         },
         [&] { s_broker->stop(); }},
    };
    std::size_t from = 0;
    for (const Going& c : cases) {
        ASSERT_TRUE(c.hold()) << c.what;
        // The key must be seen down before its source goes. Otherwise the case would not show that
        // a key already held is let go.
        ASSERT_TRUE(waitUntil([&] { return typedSoFar() >= from + 1; }, kPatienceMs))
            << c.what << "\n"
            << m_standIn->output();
        c.go();
        expectTyped(from, Strokes{{true, 0x1F}, {false, 0x1F}}, c.what);
        from = typedSoFar();
    }
    // The broker back on its port, for the cases after this one.
    ASSERT_TRUE(s_broker->start()) << s_broker->log().toStdString();
    expectOnlyMarkerAfter(from, "after the holds");
}

bool gone(pid_t pid) {
    // Signal 0 sends nothing and only asks whether the process exists. An error other than ESRCH,
    // such as a lack of permission, means that it does.
    if (::kill(pid, 0) != 0)
        return errno == ESRCH;
    // Ended, and waiting for whoever adopted it to take its status.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The line reads like "1234 (sleep) Z 1 ...", with the state two characters after the bracket
    // that closes the name. The name may contain brackets itself, so the last one is searched for.
    // If the process vanished before the read, the text is empty, the answer is false, and the
    // next poll gets ESRCH.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Runs this test program a second time, lets it start a program and a bus, and kills it with
// SIGKILL. No destructor or TearDown runs then, so whatever ends the two children has to work
// without them.
TEST(WineTestProcesses, NoneOutlivesATestProcessKilledHard) {
    QTemporaryDir folder;
    QProcess test;
    test.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    test.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    test.start(QCoreApplication::applicationFilePath(),
               {QString::fromLatin1(kStartAndWaitToBeKilled), folder.path()});
    // The newline after the second line makes sure both values have arrived whole; output from a
    // pipe can be cut within a number or an address.
    static const QRegularExpression said(QStringLiteral("^program (\\d+)\nbus (\\S+)\n"));
    QByteArray output;
    QRegularExpressionMatch match;
    ASSERT_TRUE(waitUntil(
                    [&] {
                        output += test.readAllStandardOutput();
                        match = said.match(QString::fromLatin1(output));
                        return match.hasMatch() || test.state() == QProcess::NotRunning;
                    },
                    kPatienceMs) &&
                match.hasMatch())
        << output.toStdString();
    const auto program = static_cast<pid_t>(match.captured(1).toInt());
    const QString bus = match.captured(2);

    ::kill(static_cast<pid_t>(test.processId()), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return test.state() == QProcess::NotRunning; }, kPatienceMs));
    const bool programGone = waitUntil([&] { return gone(program); }, kPatienceMs);
    const bool busGone = waitUntil(
        [&] {
            // Being able to connect is the test for a living bus. The connection is dropped by
            // name each time, or the next round would get the old one back instead of trying anew.
            const bool up =
                QDBusConnection::connectToBus(bus, QStringLiteral("left")).isConnected();
            QDBusConnection::disconnectFromBus(QStringLiteral("left"));
            return !up;
        },
        kPatienceMs);
    // Cleans up after a failure, so the sleeping program does not stay behind for its ten minutes.
    if (!programGone)
        ::kill(program, SIGKILL);
    EXPECT_TRUE(programGone) << "the program outlived the test process";
    EXPECT_TRUE(busGone) << "the private bus outlived the test process";
}

} // namespace

// Does not return: its caller ends it with SIGKILL, so the destructors of program and bus do not
// run. The two lines it prints must match the pattern in NoneOutlivesATestProcessKilledHard.
int startAndWaitToBeKilled(const char* folder) {
    WineProcess program({"/bin/sleep", "600"}, std::filesystem::path(folder) / "program.log");
    zavrix::testing::PrivateBus bus;
    bus.SetUp();
    std::printf("program %d\nbus %s\n", static_cast<int>(program.pid()),
                zavrix::testing::PrivateBus::address().toLocal8Bit().constData());
    // Output to a pipe is buffered, and the process then waits for good, so without this the test
    // would not see the lines.
    std::fflush(stdout);
    // pause() returns after a signal that was handled, hence the loop.
    while (true)
        ::pause();
}

} // namespace zavrix::bridge::test
