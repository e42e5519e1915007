// The real zavrix-server with --mqtt, fed through a real area, against a real Mosquitto.

#include "creepcheck.h"
#include "flightdata/flightrecord.h"
#include "flightdata/recordfields.h"
#include "mosquittobroker.h"
#include "serverprocess.h"
#include "testarea.h"
#include "testsubscriber.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostInfo>
#include <QProcess>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csignal>
#include <cstdlib>

#include <sys/mman.h>

using namespace zavrix;

namespace {

// A headless server ticking every 5 ms with its own lock folder and area, killed at the end.
class Server : public test::ServerProcess {
public:
    Server(const std::string& areaName, QStringList arguments)
        : ServerProcess(areaName, QStringList{QStringLiteral("--headless"),
                                              QStringLiteral("--interval"), QStringLiteral("5")} +
                                      arguments) {}
};

// What the server names itself on BASE/server.
std::string instanceIdOf(Server& server) {
    return QStringLiteral("zavrix-%1-%2")
        .arg(QHostInfo::localHostName())
        .arg(server.process().processId())
        .toStdString();
}

void writeRecord(test::TestArea& area, float kias) {
    FlightRecord record;
    record.KIAS = kias;
    std::memcpy(record.DEDLines.data(), "UHF 242.00", 10);
    std::vector<std::byte> bytes(kOpenFalconSize);
    encodeRecord(RecordLayout::OpenFalcon, record, bytes);
    area.write(bytes);
}

// Regression: the status payload carried the server's id ("online zavrix-pi-4242"), which no
// availability consumer comparing "online" byte for byte took as online.
TEST(MqttServer, FeedValuesArriveAndTheLastWillFiresWhenTheServerIsKilled) {
    test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    test::TestSubscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.subscribed());
    test::TestArea area(test::uniqueAreaName(), kOpenFalconSize);
    writeRecord(area, 123.25f);

    Server server(area.name(), {QStringLiteral("--mqtt"),
                                QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port())});
    // The whole-record document leaves after every value of its tick.
    ASSERT_TRUE(subscriber.waitFor(
        [&] {
            return subscriber.has("zavrix/json") &&
                   subscriber.latest.at("zavrix/json").payload.find("\"KIAS\":123.25") !=
                       std::string::npos;
        },
        10000))
        << server.output().toStdString();
    EXPECT_EQ(subscriber.latest.at("zavrix/KIAS").payload, "123.25");
    const std::string instanceId = instanceIdOf(server);
    EXPECT_EQ(subscriber.latest.at("zavrix/status").payload, "online");
    ASSERT_TRUE(subscriber.has("zavrix/server"));
    EXPECT_EQ(subscriber.latest.at("zavrix/server").payload, instanceId);
    EXPECT_EQ(subscriber.latest.at("zavrix/DEDLines").payload.size(), kTextLength);
    EXPECT_TRUE(
        server.printed(QStringLiteral("mqtt: connected to 127.0.0.1:%1").arg(broker.port())));

    writeRecord(area, 250.0f);
    ASSERT_TRUE(subscriber.waitFor(
        [&] { return subscriber.latest.at("zavrix/KIAS").payload == "250"; }, 5000));

    ::kill(static_cast<pid_t>(server.process().processId()), SIGKILL);
    ASSERT_TRUE(subscriber.waitFor(
        [&] { return subscriber.latest.at("zavrix/status").payload != "online"; }, 5000));
    EXPECT_EQ(subscriber.latest.at("zavrix/status").payload, "offline");
    test::TestSubscriber late(broker.port());
    ASSERT_TRUE(late.subscribed());
    ASSERT_TRUE(late.sync("zavrix/sync"));
    ASSERT_TRUE(late.has("zavrix/status"));
    EXPECT_EQ(late.latest.at("zavrix/status").payload, "offline");
    EXPECT_TRUE(late.latest.at("zavrix/status").retained);
    // The will covers the status only: a crash leaves the server's id and its last state.
    ASSERT_TRUE(late.has("zavrix/server"));
    EXPECT_EQ(late.latest.at("zavrix/server").payload, instanceId);
    EXPECT_TRUE(late.has("zavrix/state"));
}

struct CleanStopCase {
    const char* name;
    int signal; // SIGTERM as a service manager or kill sends it, SIGINT as Ctrl-C in a terminal
    const char* qos;
};

class CleanStop : public testing::TestWithParam<CleanStopCase> {};

// Regression: after a clean stop the broker still held state "active" and simActive "1", so a
// panel following the state kept showing the last values as live. And at QoS 1 the goodbye's
// "offline" queued behind messages still in flight, and the DISCONNECT after it made the broker
// drop the last will: panels never read "offline".
TEST_P(CleanStop, LeavesInactiveStateNoServerIdAndOfflineLast) {
    test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    test::TestSubscriber subscriber(broker.port(), "cockpit/#");
    ASSERT_TRUE(subscriber.subscribed());
    test::TestArea area(test::uniqueAreaName(), kOpenFalconSize);
    writeRecord(area, 140.5f);
    Server server(area.name(), {QStringLiteral("--mqtt"),
                                QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()),
                                QStringLiteral("--mqtt-topic"), QStringLiteral("cockpit"),
                                QStringLiteral("--mqtt-qos"), QString::fromLatin1(GetParam().qos)});
    const auto is = [&](const char* topic, const std::string& payload) {
        return subscriber.has(topic) && subscriber.latest.at(topic).payload == payload;
    };
    // Read and live: "active", or "frozen" once the area has not changed for 2 s.
    ASSERT_TRUE(subscriber.waitFor(
        [&] {
            return subscriber.has("cockpit/state") && !is("cockpit/state", "inactive") &&
                   is("cockpit/simActive", "1") && is("cockpit/server", instanceIdOf(server)) &&
                   is("cockpit/status", "online");
        },
        10000))
        << server.output().toStdString();
    subscriber.clear();

    ::kill(static_cast<pid_t>(server.process().processId()), GetParam().signal);
    ASSERT_TRUE(server.process().waitForFinished(10000));
    EXPECT_EQ(server.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.process().exitCode(), 0);
    // The goodbye was at the broker before the process ended: a subscriber that comes now is
    // handed it as the stored values.
    test::TestSubscriber late(broker.port(), "cockpit/#");
    ASSERT_TRUE(late.subscribed());
    ASSERT_TRUE(late.sync("cockpit/sync"));
    for (const auto& [topic, payload] :
         std::vector<std::pair<std::string, std::string>>{{"cockpit/state", "inactive"},
                                                          {"cockpit/simActive", "0"},
                                                          {"cockpit/status", "offline"}}) {
        ASSERT_TRUE(late.has(topic)) << topic;
        EXPECT_EQ(late.latest.at(topic).payload, payload) << topic;
        EXPECT_TRUE(late.latest.at(topic).retained) << topic;
    }
    EXPECT_FALSE(late.has("cockpit/server")) << late.latest.at("cockpit/server").payload;

    // In this order, "offline" last, each once (after the rest of the first publication, and
    // perhaps a "frozen").
    ASSERT_TRUE(subscriber.waitFor([&] { return subscriber.has("cockpit/status"); }, 5000));
    std::vector<std::pair<std::string, std::string>> goodbye;
    for (const test::ReceivedMessage& message : subscriber.messages) {
        const bool said = message.topic == "cockpit/state" ||
                          message.topic == "cockpit/simActive" ||
                          message.topic == "cockpit/server" || message.topic == "cockpit/status";
        if (said && message.payload != "frozen")
            goodbye.push_back({message.topic, message.payload});
    }
    EXPECT_EQ(goodbye,
              (std::vector<std::pair<std::string, std::string>>{{"cockpit/state", "inactive"},
                                                                {"cockpit/simActive", "0"},
                                                                {"cockpit/server", ""},
                                                                {"cockpit/status", "offline"}}));
}

INSTANTIATE_TEST_SUITE_P(Mqtt, CleanStop,
                         testing::Values(CleanStopCase{"Sigterm", SIGTERM, "0"},
                                         CleanStopCase{"SigintFromTheTerminal", SIGINT, "0"},
                                         CleanStopCase{"SigtermAtQos1", SIGTERM, "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MqttServer, StartsWithoutABrokerKeepsServingTcpAndConnectsLater) {
    test::MosquittoBroker broker; // not started yet
    test::TestArea area(test::uniqueAreaName(), kOpenFalconSize);
    writeRecord(area, 99.5f);
    const quint16 tcpPort = test::freeLoopbackPort();
    // A user and password in the URL: never printed, and hidden from the process list.
    Server server(area.name(),
                  {QStringLiteral("--transmit"), QStringLiteral("--port"), QString::number(tcpPort),
                   QStringLiteral("--mqtt"),
                   QStringLiteral("mqtt://panel:hunter2@127.0.0.1:%1").arg(broker.port())});
    test::TestSubscriber idle(0); // only for its wait loop
    ASSERT_TRUE(idle.waitFor(
        [&] {
            return server.printedStart(
                QStringLiteral("mqtt: cannot connect to 127.0.0.1:%1: ").arg(broker.port()));
        },
        10000))
        << server.output().toStdString();
    EXPECT_TRUE(server.output().contains(QStringLiteral("retrying in 1 s")));

    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(server.process().processId()));
    ASSERT_TRUE(commandLine.open(QIODevice::ReadOnly));
    const QByteArray arguments = commandLine.readAll();
    EXPECT_FALSE(arguments.contains("hunter2"));
    EXPECT_TRUE(arguments.contains("mqtt://panel:*******@127.0.0.1"));

    // TCP clients are served while the broker is away.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, tcpPort);
    ASSERT_TRUE(
        idle.waitFor([&] { return client.state() == QAbstractSocket::ConnectedState; }, 5000));
    // The first answer may come before the first tick has read the area: ask again until one
    // carries the record.
    QByteArray answers;
    client.write("frame");
    ASSERT_TRUE(idle.waitFor(
        [&] {
            if (client.bytesAvailable() == 0)
                return false;
            answers += client.readAll();
            if (answers.contains("99.5"))
                return true;
            client.write("frame");
            return false;
        },
        5000))
        << answers.toStdString();

    ASSERT_TRUE(broker.start());
    test::TestSubscriber subscriber(broker.port());
    // Back-off 1 s, then 2 s: connected within about three seconds.
    ASSERT_TRUE(subscriber.waitFor(
        [&] {
            return subscriber.has("zavrix/KIAS") &&
                   subscriber.latest.at("zavrix/KIAS").payload == "99.5";
        },
        8000))
        << server.output().toStdString();
    EXPECT_TRUE(
        server.printed(QStringLiteral("mqtt: connected to 127.0.0.1:%1").arg(broker.port())));
    const QString everything =
        server.output() + QString::fromUtf8(server.process().readAllStandardError());
    EXPECT_FALSE(everything.contains(QStringLiteral("hunter2")));
}

// Regression: a server set to OF reading a BMS2 simulator's area published simActive 1 and
// zeros, and panels had no way to learn why.
TEST(MqttServer, WarningTellsAShortAreaForTheModel) {
    test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    test::TestSubscriber subscriber(broker.port(), "zavrix/warning");
    ASSERT_TRUE(subscriber.subscribed());
    test::TestArea area(test::uniqueAreaName(), kBms2Size);
    Server server(area.name(), {QStringLiteral("--mqtt"),
                                QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port())});
    const std::string expected =
        "the shared memory holds 1320 bytes but the OF record needs 1948; is the simulator BMS "
        "2.x? Select that memory model (BMS2). Until then the values are not read and stay as "
        "they were.";
    ASSERT_TRUE(subscriber.waitFor(
        [&] {
            return subscriber.has("zavrix/warning") &&
                   subscriber.latest.at("zavrix/warning").payload == expected;
        },
        10000))
        << server.output().toStdString();
    // Retained, for a panel that comes later.
    test::TestSubscriber late(broker.port(), "zavrix/warning");
    ASSERT_TRUE(late.waitFor([&] { return late.has("zavrix/warning"); }, 5000));
    EXPECT_EQ(late.latest.at("zavrix/warning").payload, expected);
    EXPECT_TRUE(late.latest.at("zavrix/warning").retained);
}

TEST(MqttServer, StateGoesActiveFrozenAndInactive) {
    test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    test::TestSubscriber subscriber(broker.port(), "zavrix/state");
    ASSERT_TRUE(subscriber.subscribed());
    test::TestArea area(test::uniqueAreaName(), kOpenFalconSize);
    writeRecord(area, 100.0f);
    Server server(area.name(), {QStringLiteral("--mqtt"),
                                QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port())});
    const auto stateIs = [&](const char* word) {
        return subscriber.has("zavrix/state") &&
               subscriber.latest.at("zavrix/state").payload == word;
    };
    ASSERT_TRUE(subscriber.waitFor([&] { return stateIs("active"); }, 10000))
        << server.output().toStdString();
    // The area stays as it is for more than 2 s: frozen, not before.
    QElapsedTimer still;
    still.start();
    ASSERT_TRUE(subscriber.waitFor([&] { return stateIs("frozen"); }, 5000));
    EXPECT_GE(still.elapsed(), 1000);
    writeRecord(area, 101.0f);
    ASSERT_TRUE(subscriber.waitFor([&] { return stateIs("active"); }, 5000));
    // The simulator quits: its area's name goes.
    ::shm_unlink(area.name().c_str());
    ASSERT_TRUE(subscriber.waitFor([&] { return stateIs("inactive"); }, 5000))
        << server.output().toStdString();
    std::vector<std::string> words;
    for (const test::ReceivedMessage& message : subscriber.messages)
        words.push_back(message.payload);
    // The broker may first hand over a retained word of the connection before.
    EXPECT_EQ(std::vector<std::string>(words.end() - 4, words.end()),
              (std::vector<std::string>{"active", "frozen", "active", "inactive"}));
}

// A value creeping by 0.1 per tick with a deadband of 1: about every tenth tick reaches the
// broker, each with its tick number after it, and once it stops the exact value follows.
TEST(MqttServer, DeadbandedCreepArrivesEveryTenTicksAndEndsExact) {
    test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    test::TestSubscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.subscribed());
    test::TestArea area(test::uniqueAreaName(), kOpenFalconSize);
    writeRecord(area, 0.0f);
    Server server(area.name(), {QStringLiteral("--mqtt"),
                                QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()),
                                QStringLiteral("--mqtt-deadband"), QStringLiteral("KIAS=1")});
    ASSERT_TRUE(subscriber.waitFor([&] { return subscriber.has("zavrix/tick"); }, 10000))
        << server.output().toStdString();
    subscriber.settle(300); // the first tick's whole record after the connection's
    subscriber.clear();

    float kias = 0.0f;
    for (int step = 1; step <= 50; ++step) {
        kias = 0.1f * static_cast<float>(step);
        writeRecord(area, kias);
        subscriber.settle(20); // four of the server's 5 ms ticks each
    }
    ASSERT_TRUE(subscriber.waitFor(
        [&] {
            return subscriber.has("zavrix/KIAS") &&
                   std::strtof(subscriber.latest.at("zavrix/KIAS").payload.c_str(), nullptr) ==
                       kias;
        },
        3000));
    subscriber.settle(200);

    std::vector<float> received;
    for (const test::ReceivedMessage& message : subscriber.messages) {
        if (message.topic == "zavrix/KIAS")
            received.push_back(std::strtof(message.payload.c_str(), nullptr));
    }
    // 0.1 .. 5.0 passes the band at about 1.1, 2.2, 3.3 and 4.4; then 5 exact.
    ASSERT_GE(received.size(), 4u);
    EXPECT_LE(received.size(), 6u);
    EXPECT_GT(received.front(), 1.0f);
    for (std::size_t i = 1; i + 1 < received.size(); ++i)
        EXPECT_GT(received[i] - received[i - 1], 1.0f) << i;
    EXPECT_EQ(received.back(), kias);

    // Every value is followed by its document and then BASE/tick, with rising tick numbers.
    std::uint64_t lastTick = 0;
    bool valueWaiting = false;
    bool documentWaiting = false;
    for (const test::ReceivedMessage& message : subscriber.messages) {
        if (message.topic == "zavrix/KIAS") {
            valueWaiting = true;
        } else if (message.topic == "zavrix/json") {
            documentWaiting = true;
        } else if (message.topic == "zavrix/tick") {
            const std::uint64_t tick = std::stoull(message.payload);
            EXPECT_GT(tick, lastTick);
            EXPECT_TRUE(documentWaiting);
            lastTick = tick;
            valueWaiting = documentWaiting = false;
        }
    }
    EXPECT_FALSE(valueWaiting) << "a value without a tick after it";
    EXPECT_EQ(subscriber.messages.back().topic, "zavrix/tick");
    // Retained, for a panel that comes later.
    test::TestSubscriber late(broker.port(), "zavrix/tick");
    ASSERT_TRUE(late.waitFor([&] { return late.has("zavrix/tick"); }, 5000));
    EXPECT_EQ(late.latest.at("zavrix/tick").payload, std::to_string(lastTick));
    EXPECT_TRUE(late.latest.at("zavrix/tick").retained);
}

// At the default 250 ms refresh interval a rate of 10 Hz looks at KIAS between the ticks, and
// such a look cannot see it stop: the next tick may move it on. A creep of 1.2 kt a tick against
// a deadband of 5 reaches the broker only past the band, and exact once a tick has read it still.
// Regression: the settle rule counted the time alone, and the creep went out at every tick.
TEST(MqttServer, ARateFasterThanTheTickKeepsTheDeadbandAndSettlesAfterAStillTick) {
    test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    test::TestSubscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.subscribed());
    test::TestArea area(test::uniqueAreaName(), kOpenFalconSize);
    FlightRecord record{};
    record.KIAS = 300.0f;
    const auto write = [&] {
        std::vector<std::byte> bytes(kOpenFalconSize);
        encodeRecord(RecordLayout::OpenFalcon, record, bytes);
        area.write(bytes);
    };
    write();
    test::ServerProcess server(area.name(),
                               {QStringLiteral("--headless"), QStringLiteral("--mqtt"),
                                QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()),
                                QStringLiteral("--mqtt-deadband"), QStringLiteral("KIAS=5"),
                                QStringLiteral("--mqtt-rate"), QStringLiteral("KIAS=10")});
    const auto payloadOf = [](const test::ReceivedMessage& message) {
        return std::strtof(message.payload.c_str(), nullptr);
    };
    ASSERT_TRUE(subscriber.waitFor(
        [&] {
            return subscriber.has("zavrix/tick") && subscriber.has("zavrix/KIAS") &&
                   payloadOf(subscriber.latest.at("zavrix/KIAS")) == 300.0f;
        },
        10000))
        << server.output().toStdString();

    // Mach numbers the steps; the BASE/tick after it says which tick read each one.
    const auto tickThatRead = [&](float mach) -> std::uint64_t {
        bool seen = false;
        for (const test::ReceivedMessage& message : subscriber.messages) {
            if (message.topic == "zavrix/Mach")
                seen = payloadOf(message) == mach;
            else if (seen && message.topic == "zavrix/tick")
                return std::stoull(message.payload);
        }
        return 0;
    };
    std::vector<float> kias{record.KIAS};
    std::vector<std::uint64_t> readAt{0};
    int movedOnAtOnce = 0; // steps the very next tick moved on from: nothing may settle them
    for (int step = 1; step <= 60 && movedOnAtOnce < 8; ++step) {
        record.KIAS += 1.2f;
        record.Mach = static_cast<float>(step);
        write();
        std::uint64_t tick = 0;
        ASSERT_TRUE(
            subscriber.waitFor([&] { return (tick = tickThatRead(record.Mach)) != 0; }, 10000))
            << "step " << step;
        if (tick == readAt.back() + 1)
            ++movedOnAtOnce;
        kias.push_back(record.KIAS);
        readAt.push_back(tick);
    }
    ASSERT_GE(movedOnAtOnce, 8);
    ASSERT_TRUE(subscriber.waitFor(
        [&] {
            return std::bit_cast<std::uint32_t>(payloadOf(subscriber.latest.at("zavrix/KIAS"))) ==
                   std::bit_cast<std::uint32_t>(record.KIAS);
        },
        5000))
        << "the exact last value";

    std::vector<float> got;
    bool areaRead = false; // before, the values of a record not yet read
    for (const test::ReceivedMessage& message : subscriber.messages) {
        if (message.topic != "zavrix/KIAS")
            continue;
        const float value = payloadOf(message);
        if (areaRead)
            got.push_back(value);
        else
            areaRead = value == kias.front();
    }
    EXPECT_EQ(test::sentWithinTheBand(kias, readAt, got, 5.0f), std::nullopt);
}

TEST(MqttServer, BadDeadbandIsAUsageError) {
    QProcess server;
    server.start(test::kServer, {QStringLiteral("--headless"), QStringLiteral("--no-config"),
                                 QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1:1"),
                                 QStringLiteral("--mqtt-deadband"), QStringLiteral("KIAS=-1")});
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(server.exitCode(), 2);
    EXPECT_TRUE(server.readAllStandardError().contains(
        "--mqtt-deadband must give KIAS a number, 0 or more, not \"-1\""));
}

// Regression: two servers on one topic base overwrote each other's retained values without a
// word, and the one that stopped left "offline" behind while the other still ran.
TEST(MqttServer, TwoServersOnOneTopicBaseEachTellTheOtherOnce) {
    test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    test::TestSubscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.subscribed());
    test::TestArea firstArea(test::uniqueAreaName(), kOpenFalconSize);
    test::TestArea secondArea(test::uniqueAreaName(), kOpenFalconSize);
    const QStringList mqtt{QStringLiteral("--mqtt"),
                           QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port())};
    auto first = std::make_unique<Server>(firstArea.name(), mqtt);
    ASSERT_TRUE(
        first->waitForOutput(QStringLiteral("mqtt: connected to 127.0.0.1:%1").arg(broker.port())));
    Server second(secondArea.name(), mqtt);

    const QString host = QHostInfo::localHostName();
    const auto lineNaming = [&](qint64 pid) {
        return QStringLiteral("mqtt: another server publishes under \"zavrix\" (host %1, process "
                              "%2): each overwrites the other's values; give each server its own "
                              "topic base")
            .arg(host)
            .arg(pid);
    };
    const QString aboutSecond = lineNaming(second.process().processId());
    const QString aboutFirst = lineNaming(first->process().processId());
    ASSERT_TRUE(subscriber.waitFor(
        [&] { return first->printed(aboutSecond) && second.printed(aboutFirst); }, 10000))
        << first->output().toStdString() << second.output().toStdString();
    subscriber.settle(500);
    EXPECT_EQ(first->output().count(QStringLiteral("another server")), 1)
        << first->output().toStdString();
    EXPECT_EQ(second.output().count(QStringLiteral("another server")), 1)
        << second.output().toStdString();
    // Said once: not a second time as a warning on standard error.
    EXPECT_FALSE(first->errors().contains(QStringLiteral("another server")))
        << first->errors().toStdString();

    // The first one stops: its goodbye (state "inactive", simActive "0", no server id,
    // "offline") is answered at once with the second's own.
    const std::string secondId = instanceIdOf(second);
    first->process().terminate();
    ASSERT_TRUE(first->process().waitForFinished(5000));
    first.reset();
    ASSERT_TRUE(subscriber.waitFor(
        [&] {
            std::size_t since = subscriber.messages.size();
            for (std::size_t i = 0; i < subscriber.messages.size(); ++i) {
                const test::ReceivedMessage& message = subscriber.messages[i];
                if (message.topic == "zavrix/status" && message.payload == "offline")
                    since = i;
            }
            bool online = false;
            bool named = false;
            for (std::size_t i = since; i < subscriber.messages.size(); ++i) {
                const test::ReceivedMessage& message = subscriber.messages[i];
                online =
                    online || (message.topic == "zavrix/status" && message.payload == "online");
                named = named || (message.topic == "zavrix/server" && message.payload == secondId);
            }
            return online && named;
        },
        5000))
        << subscriber.latest.at("zavrix/status").payload;
    test::TestSubscriber late(broker.port());
    ASSERT_TRUE(late.subscribed());
    ASSERT_TRUE(late.sync("zavrix/sync"));
    EXPECT_EQ(late.latest.at("zavrix/status").payload, "online");
    EXPECT_EQ(late.latest.at("zavrix/server").payload, secondId);
    EXPECT_EQ(late.latest.at("zavrix/simActive").payload, "1");
    EXPECT_NE(late.latest.at("zavrix/state").payload, "inactive");
}

// The other server is found by its BASE/server alone: told once however often it says its id,
// and answered once with our own id, so it learns of us too.
TEST(MqttServer, AnotherServersIdOnBaseServerIsToldOnceAndAnswered) {
    test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    test::TestSubscriber other(broker.port(), "zavrix/server");
    ASSERT_TRUE(other.subscribed());
    test::TestArea area(test::uniqueAreaName(), kOpenFalconSize);
    Server server(area.name(), {QStringLiteral("--mqtt"),
                                QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port())});
    const std::string ownId = instanceIdOf(server);
    ASSERT_TRUE(other.waitFor(
        [&] {
            return other.has("zavrix/server") && other.latest.at("zavrix/server").payload == ownId;
        },
        10000))
        << server.output().toStdString();
    other.clear();

    const auto lineAbout = [](const char* who) {
        return QStringLiteral("mqtt: another server publishes under \"zavrix\" (%1): each "
                              "overwrites the other's values; give each server its own topic base")
            .arg(QLatin1String(who));
    };
    // Said twice, then another one: once the second is told, the repeat was read before it.
    ASSERT_TRUE(other.publish("zavrix/server", "zavrix-cockpit-pc-2-77"));
    ASSERT_TRUE(other.publish("zavrix/server", "zavrix-cockpit-pc-2-77"));
    ASSERT_TRUE(other.publish("zavrix/server", "zavrix-tablet-5"));
    ASSERT_TRUE(other.waitFor(
        [&] { return server.output().contains(lineAbout("host tablet, process 5")); }, 10000))
        << server.output().toStdString();
    EXPECT_EQ(server.output().count(lineAbout("host cockpit-pc-2, process 77")), 1)
        << server.output().toStdString();
    EXPECT_EQ(server.output().count(QStringLiteral("another server")), 2);
    // Each newcomer hears our id once more.
    ASSERT_TRUE(other.waitFor(
        [&] {
            std::size_t answers = 0;
            for (const test::ReceivedMessage& message : other.messages)
                answers += message.payload == ownId;
            return answers == 2;
        },
        5000));
}

TEST(MqttServer, BadUrlIsAUsageErrorThatNeverShowsThePassword) {
    QProcess server;
    server.start(test::kServer, {QStringLiteral("--headless"), QStringLiteral("--mqtt"),
                                 QStringLiteral("http://panel:hunter2@pi:1883")});
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(server.exitCode(), 2);
    const QString all =
        QString::fromLocal8Bit(server.readAllStandardOutput() + server.readAllStandardError());
    EXPECT_TRUE(all.contains(QStringLiteral("--mqtt has the scheme \"http\"")))
        << all.toStdString();
    EXPECT_FALSE(all.contains(QStringLiteral("hunter2")));
}

} // namespace
