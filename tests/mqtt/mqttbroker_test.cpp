// The publisher in this process against a real Mosquitto broker, fed through a real
// shared-memory area and the real refresh tick and change detector.

#include "fakebroker.h"
#include "flightdata/posixsharedmemory.h"
#include "flightdata/sharedmemorylink.h"
#include "formats/numbertext.h"
#include "mosquittobroker.h"
#include "mqtt/mqttpublisher.h"
#include "recordingreporter.h"
#include "testarea.h"
#include "testsubscriber.h"
#include "waituntil.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <bit>
#include <functional>
#include <random>
#include <set>
#include <variant>

using namespace zavrix;
using namespace std::chrono_literals;

namespace {

// Every bit pattern is fair game: NaNs with payloads, infinities, -0, subnormals, any byte in
// a text.
FlightRecord randomRecord(std::uint32_t seed) {
    std::mt19937 random(seed);
    FlightRecord record;
    for (const RecordField& field : kRecordFields) {
        std::visit(
            [&](auto FlightRecord::*member) {
                auto& value = record.*member;
                using Value = std::remove_cvref_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, float>)
                    value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
                else if constexpr (std::is_same_v<Value, std::int32_t>)
                    value = static_cast<std::int32_t>(random());
                else if constexpr (std::is_same_v<Value, RecordText>)
                    for (char& c : value)
                        c = static_cast<char>(random());
                else if constexpr (std::is_same_v<Value, RwrLongs>)
                    for (std::int32_t& slot : value)
                        slot = static_cast<std::int32_t>(random());
                else
                    for (float& slot : value)
                        slot = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
            },
            field.member);
    }
    record.KIAS = std::bit_cast<float>(0x7fa00001u); // a signalling NaN with a payload
    record.Mach = -0.0f;
    return record;
}

// True when the payload holds exactly the value's bits; why not otherwise.
testing::AssertionResult payloadHolds(const FlightRecord& record, ValueRef value,
                                      const std::string& payload) {
    const RecordField& field = kRecordFields[static_cast<std::size_t>(value.field)];
    const std::size_t slot = value.slot < 0 ? 0 : static_cast<std::size_t>(value.slot);
    bool same = false;
    std::visit(
        [&](auto FlightRecord::*member) {
            const auto& stored = record.*member;
            using Value = std::remove_cvref_t<decltype(stored)>;
            if constexpr (std::is_same_v<Value, float> || std::is_same_v<Value, RwrSingles>) {
                float expected;
                if constexpr (std::is_same_v<Value, float>)
                    expected = stored;
                else
                    expected = stored[slot];
                const auto parsed = parseSingle(payload);
                same = parsed && std::bit_cast<std::uint32_t>(*parsed) ==
                                     std::bit_cast<std::uint32_t>(expected);
            } else if constexpr (std::is_same_v<Value, RecordText>) {
                same = payload == std::string(stored.data(), stored.size());
            } else {
                std::int32_t expected;
                if constexpr (std::is_same_v<Value, std::int32_t>)
                    expected = stored;
                else
                    expected = stored[slot];
                same = parseLong(payload) == expected;
            }
        },
        field.member);
    if (same)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << field.name << "/" << value.slot << " payload \"" << payload << "\" is not the value";
}

// The server's pieces for one memory model: a real area, the refresh tick, the change detector
// and the publisher, with short back-off waits.
class Publishing {
public:
    Publishing(MemoryModel model, const QString& url, const QString& caFile = {},
               BackoffPolicy backoff = {50ms, 400ms, 100ms})
        : m_area(test::uniqueAreaName(), kOpenFalconSize) // room for every model
        , m_source(m_area.name())
        , m_link(state, m_source, reporter)
        , m_changes(state) {
        state.setMemoryModel(model);
        settings = parseBrokerUrl(url).value();
        settings.backoff = backoff;
        settings.caFile = caFile;
        publisher = std::make_unique<MqttPublisher>(state, settings, reporter,
                                                    [this](const QString& line) { lines << line; });
        QObject::connect(&m_changes, &RecordChangeDetector::changed, publisher.get(),
                         &MqttPublisher::recordChanged);
        QObject::connect(&m_changes, &RecordChangeDetector::stillTick, publisher.get(),
                         &MqttPublisher::stillTick);
        QObject::connect(&m_link, &SharedMemoryLink::tickEnded, &m_changes,
                         &RecordChangeDetector::update);
    }

    // What the simulator does: the record into the area; then one refresh tick reads it.
    void write(const FlightRecord& record) {
        std::vector<std::byte> bytes(recordSize(state.memoryModel()));
        encodeRecord(layoutOf(state.memoryModel()), record, bytes);
        m_area.write(bytes);
        tick();
    }
    void tick() {
        m_link.RefreshTick(0);
        if (!state.simActive())
            m_link.RefreshTick(0); // the tick that opens the area copies too
    }

    bool lineSeen(const QString& start) const {
        for (const QString& line : lines)
            if (line.startsWith(start))
                return true;
        return false;
    }

    FlightDataState state;
    test::RecordingReporter reporter;
    BrokerSettings settings;
    QStringList lines;
    std::unique_ptr<MqttPublisher> publisher;

private:
    test::TestArea m_area;
    PosixSharedMemory m_source;
    SharedMemoryLink m_link;
    RecordChangeDetector m_changes;
};

QString plainUrl(const test::MosquittoBroker& broker) {
    return QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port());
}

// Every value of the layout, with simActive and model, holds the record bit for bit.
void expectWholeRecord(const test::TestSubscriber& subscriber, const Publishing& server,
                       const FlightRecord& record) {
    const TopicPublisher& topics = server.publisher->topics();
    for (const ValueRef& value :
         RecordChangeDetector::allValues(layoutOf(server.state.memoryModel()))) {
        const std::string& topic = topics.valueTopic(value);
        ASSERT_TRUE(subscriber.has(topic)) << topic;
        EXPECT_TRUE(payloadHolds(record, value, subscriber.latest.at(topic).payload));
    }
    EXPECT_EQ(subscriber.latest.at("zavrix/simActive").payload, "1");
    EXPECT_EQ(subscriber.latest.at("zavrix/model").payload,
              std::string(modelCode(server.state.memoryModel())));
    EXPECT_EQ(subscriber.latest.at("zavrix/state").payload, "active");
}

// Ends a check that nothing more arrives, without guessing how long to wait: one more change,
// to Mach, goes out after everything the server published before it and after the retained
// values a new subscriber is sent, so once it is in, anything else would have been too. Waits
// for the whole tick (Mach, the document, then the tick number) and returns the record as
// written.
constexpr float kSentinelMach = 0.75f, kOtherSentinelMach = 0.8125f;

// A live publish, not a retained value a new subscriber is handed.
bool isSentinel(const test::ReceivedMessage& message) {
    return !message.retained && message.topic == "zavrix/Mach" &&
           (message.payload == "0.75" || message.payload == "0.8125");
}

FlightRecord sendSentinel(Publishing& server, test::TestSubscriber& subscriber,
                          FlightRecord record) {
    record.Mach = record.Mach == kSentinelMach ? kOtherSentinelMach : kSentinelMach;
    server.write(record);
    const bool arrived = subscriber.waitFor(
        [&] {
            bool sentinelSeen = false;
            for (const test::ReceivedMessage& message : subscriber.messages) {
                if (sentinelSeen && message.topic == "zavrix/tick")
                    return true;
                sentinelSeen = sentinelSeen || isSentinel(message);
            }
            return false;
        },
        5000);
    EXPECT_TRUE(arrived) << "the sentinel change never arrived";
    return record;
}

// The topics a subscriber got before the sentinel's value.
std::vector<std::string> topicsBeforeSentinel(const test::TestSubscriber& subscriber) {
    std::vector<std::string> topics;
    for (const test::ReceivedMessage& message : subscriber.messages) {
        if (isSentinel(message))
            break;
        topics.push_back(message.topic);
    }
    return topics;
}

// The whole-record document goes out after every value of its tick, and the tick number after
// it: once a document that says the simulator is active has its tick number behind it, the
// values of the written record are all at the broker.
bool recordArrived(const test::TestSubscriber& subscriber) {
    bool activeDocument = false;
    for (const test::ReceivedMessage& message : subscriber.messages) {
        if (message.topic == "zavrix/json")
            activeDocument = message.payload.find("\"simActive\":true,") != std::string::npos;
        else if (activeDocument && message.topic == "zavrix/tick")
            return true;
    }
    return false;
}

std::size_t valueCount(MemoryModel model) {
    return RecordChangeDetector::allValues(layoutOf(model)).size();
}

class EveryModel : public testing::TestWithParam<MemoryModel> {};

TEST_P(EveryModel, EveryValueArrivesBitForBitAndUnchangedOnesStayQuiet) {
    test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    test::TestSubscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.subscribed());

    Publishing server(GetParam(), plainUrl(broker));
    ASSERT_TRUE(server.publisher->start());
    ASSERT_TRUE(subscriber.waitFor(
        [&] { return subscriber.has("zavrix/status") && subscriber.has("zavrix/server"); }, 5000));
    EXPECT_EQ(subscriber.latest.at("zavrix/status").payload, "online");
    EXPECT_EQ(subscriber.latest.at("zavrix/server").payload, defaultInstanceId().toStdString());

    const FlightRecord record = randomRecord(static_cast<std::uint32_t>(GetParam()) + 1);
    server.write(record);
    const std::string last = server.publisher->topics().valueTopic(
        RecordChangeDetector::allValues(layoutOf(GetParam())).back());
    ASSERT_TRUE(subscriber.waitFor(
        [&] { return recordArrived(subscriber) && subscriber.has(last); }, 5000));
    expectWholeRecord(subscriber, server, record);
    EXPECT_FALSE(subscriber.has("zavrix/RPM2") && GetParam() != MemoryModel::BMS2 &&
                 !subscriber.latest.at("zavrix/RPM2").payload.empty());

    // Two values change: exactly those two go out again, with the whole-record document and
    // the tick number.
    subscriber.clear();
    FlightRecord changed = record;
    changed.KIAS = 350.5f;
    changed.Bearing[3] = -0.0f;
    server.write(changed);
    ASSERT_TRUE(subscriber.waitFor([&] { return subscriber.has("zavrix/tick"); }, 5000));
    changed = sendSentinel(server, subscriber, changed);
    const std::vector<std::string> topics = topicsBeforeSentinel(subscriber);
    EXPECT_EQ(topics, (std::vector<std::string>{"zavrix/KIAS", "zavrix/Bearing/3", "zavrix/json",
                                                "zavrix/tick"}));
    EXPECT_EQ(subscriber.latest.at("zavrix/KIAS").payload, "350.5");
    EXPECT_EQ(subscriber.latest.at("zavrix/Bearing/3").payload, "-0");

    // Nothing changes: nothing is sent before the next change.
    subscriber.clear();
    server.write(changed);
    server.tick();
    sendSentinel(server, subscriber, changed);
    EXPECT_TRUE(topicsBeforeSentinel(subscriber).empty());
}

INSTANTIATE_TEST_SUITE_P(Mqtt, EveryModel,
                         testing::Values(MemoryModel::OF, MemoryModel::BMS2, MemoryModel::AF),
                         [](const auto& info) { return std::string(modelCode(info.param)); });

TEST(MqttBroker, LateSubscriberGetsEveryRetainedValue) {
    test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    Publishing server(MemoryModel::BMS2, plainUrl(broker));
    ASSERT_TRUE(server.publisher->start());
    const FlightRecord record = randomRecord(42);
    {
        test::TestSubscriber early(broker.port());
        ASSERT_TRUE(early.subscribed());
        server.write(record);
        ASSERT_TRUE(early.waitFor([&] { return recordArrived(early); }, 5000));
    }
    test::TestSubscriber late(broker.port());
    ASSERT_TRUE(late.subscribed());
    // status, server, simActive, model, state, json, tick and every value of the layout (no
    // warning: its empty message removed it).
    const std::size_t expected = valueCount(MemoryModel::BMS2) + 7;
    ASSERT_TRUE(late.waitFor([&] { return late.latest.size() >= expected; }, 5000))
        << late.latest.size() << " of " << expected;
    std::size_t retainedBeforeSentinel = 0;
    for (const test::ReceivedMessage& message : late.messages)
        retainedBeforeSentinel += message.retained;
    const FlightRecord now = sendSentinel(server, late, record);
    EXPECT_EQ(late.latest.size(), expected);
    EXPECT_EQ(retainedBeforeSentinel, topicsBeforeSentinel(late).size());
    expectWholeRecord(late, server, now);
}

TEST(MqttBroker, ModelChangeRemovesTheValuesTheNewLayoutLacks) {
    test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    Publishing server(MemoryModel::BMS2, plainUrl(broker));
    ASSERT_TRUE(server.publisher->start());
    test::TestSubscriber subscriber(broker.port());
    const FlightRecord record = randomRecord(7);
    server.write(record);
    ASSERT_TRUE(subscriber.waitFor([&] { return subscriber.has("zavrix/RPM2"); }, 5000));
    ASSERT_FALSE(subscriber.latest.at("zavrix/RPM2").payload.empty());

    server.state.setMemoryModel(MemoryModel::OF);
    server.tick();
    ASSERT_TRUE(subscriber.waitFor(
        [&] {
            return subscriber.latest.at("zavrix/model").payload == "OF" &&
                   subscriber.latest.at("zavrix/RPM2").payload.empty();
        },
        5000));
    test::TestSubscriber late(broker.port());
    ASSERT_TRUE(late.subscribed());
    sendSentinel(server, late, record);
    EXPECT_FALSE(late.has("zavrix/RPM2"));
    EXPECT_TRUE(late.has("zavrix/Bearing/40"));
}

TEST(MqttBroker, BrokerAwayAtStartThenLostAndBackGetsEverythingAgain) {
    test::MosquittoBroker broker;
    Publishing server(MemoryModel::OF, plainUrl(broker), {}, {50ms, 200ms, 10ms});
    ASSERT_TRUE(server.publisher->start());
    server.write(randomRecord(1));
    // No broker: the ticks go on, one line tells why.
    QElapsedTimer away;
    away.start();
    while (away.elapsed() < 300) {
        server.tick();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_TRUE(server.lineSeen(
        QStringLiteral("mqtt: cannot connect to 127.0.0.1:%1: ").arg(broker.port())))
        << server.lines.join(QLatin1Char('\n')).toStdString();
    const qsizetype linesWhileAway = server.lines.size();
    EXPECT_EQ(linesWhileAway, 1) << "a repeated failure prints no new line";

    ASSERT_TRUE(broker.start());
    {
        test::TestSubscriber subscriber(broker.port());
        ASSERT_TRUE(subscriber.waitFor([&] { return recordArrived(subscriber); }, 5000));
    }
    EXPECT_TRUE(
        server.lineSeen(QStringLiteral("mqtt: connected to 127.0.0.1:%1").arg(broker.port())));
    // The record can arrive within the 10 ms a connection needs to count as settled; only a
    // settled one starts the back-off again from its first wait.
    QElapsedTimer settling;
    settling.start();
    while (settling.elapsed() < 50)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    // Lost: the broker goes (and forgets its retained values); the record changes meanwhile.
    broker.stop();
    const FlightRecord meanwhile = randomRecord(2);
    test::waitUntil(
        [&] { return server.lineSeen(QStringLiteral("mqtt: broker lost, retrying in")); }, 5000);
    ASSERT_TRUE(server.lineSeen(QStringLiteral("mqtt: broker lost, retrying in 0.05 s")))
        << server.lines.join(QLatin1Char('\n')).toStdString();
    server.write(meanwhile);

    ASSERT_TRUE(broker.start());
    test::TestSubscriber subscriber(broker.port());
    const std::size_t expected = valueCount(MemoryModel::OF) + 5;
    ASSERT_TRUE(subscriber.waitFor([&] { return subscriber.latest.size() >= expected; }, 5000))
        << subscriber.latest.size() << " of " << expected;
    expectWholeRecord(subscriber, server, sendSentinel(server, subscriber, meanwhile));
    EXPECT_EQ(subscriber.latest.at("zavrix/status").payload, "online");
    EXPECT_EQ(subscriber.latest.at("zavrix/server").payload, defaultInstanceId().toStdString());
    EXPECT_TRUE(server.reporter.reports.empty());
}

// A broker that stops answering while the server stops: the stop gives up after its bound, without
// a DISCONNECT, so the broker's last will still says "offline" once it runs again.
TEST(MqttBroker, AStopWhileTheBrokerIsStuckEndsOfflineAllTheSame) {
    test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    test::TestSubscriber subscriber(broker.port(), "zavrix/status");
    ASSERT_TRUE(subscriber.subscribed());
    Publishing server(MemoryModel::OF, plainUrl(broker));
    ASSERT_TRUE(server.publisher->start());
    ASSERT_TRUE(subscriber.waitFor(
        [&] {
            return subscriber.has("zavrix/status") &&
                   subscriber.latest.at("zavrix/status").payload == "online";
        },
        5000));

    ASSERT_TRUE(broker.pause());
    server.publisher->stop(); // returns, acknowledged or not
    EXPECT_EQ(server.publisher->link().state(), BrokerLink::State::Idle);
    ASSERT_TRUE(broker.resume());
    ASSERT_TRUE(subscriber.waitFor(
        [&] { return subscriber.latest.at("zavrix/status").payload == "offline"; }, 10000));
    test::TestSubscriber late(broker.port(), "zavrix/#");
    ASSERT_TRUE(late.subscribed());
    ASSERT_TRUE(late.sync("zavrix/sync"));
    ASSERT_TRUE(late.has("zavrix/status"));
    EXPECT_EQ(late.latest.at("zavrix/status").payload, "offline");
}

TEST(MqttBroker, ASilentBrokerNeverHoldsUpATick) {
    // Takes the TCP connection (the kernel does) but never answers CONNECT.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    Publishing server(MemoryModel::OF,
                      QStringLiteral("mqtt://127.0.0.1:%1").arg(silent.serverPort()));
    server.settings.connectTimeout = 300ms;
    server.publisher =
        std::make_unique<MqttPublisher>(server.state, server.settings, server.reporter,
                                        [&server](const QString& line) { server.lines << line; });
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(server.publisher->start());
    int ticks = 0;
    while (clock.elapsed() < 600) {
        server.write(randomRecord(static_cast<std::uint32_t>(ticks)));
        ++ticks;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Ticks ran all along (a blocking connect would have stopped them at the first).
    EXPECT_GT(ticks, 10);
    EXPECT_TRUE(server.lineSeen(
        QStringLiteral(
            "mqtt: cannot connect to 127.0.0.1:%1: Connection timed out, retrying in 0.05 s")
            .arg(silent.serverPort())))
        << server.lines.join(QLatin1Char('\n')).toStdString();
}

TEST(MqttBroker, TlsBrokerWithItsOwnCertificateAuthority) {
    test::MosquittoBroker broker({.tlsName = QStringLiteral("localhost"), .user = {}});
    ASSERT_TRUE(broker.start()) << broker.log().toStdString();
    test::TestSubscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.subscribed());
    // "localhost" may resolve to ::1 first, where nothing listens: the next address is tried.
    Publishing server(MemoryModel::OF, QStringLiteral("mqtts://localhost:%1").arg(broker.tlsPort()),
                      broker.caFile());
    ASSERT_TRUE(server.publisher->start());
    const FlightRecord record = randomRecord(3);
    server.write(record);
    ASSERT_TRUE(subscriber.waitFor([&] { return recordArrived(subscriber); }, 5000))
        << server.lines.join(QLatin1Char('\n')).toStdString() << broker.log().toStdString();
    expectWholeRecord(subscriber, server, record);
    EXPECT_TRUE(
        server.lineSeen(QStringLiteral("mqtt: connected to localhost:%1").arg(broker.tlsPort())));
}

TEST(MqttBroker, TlsCertificateForAnotherNameIsRefusedOnce) {
    test::MosquittoBroker broker({.tlsName = QStringLiteral("elsewhere.example"), .user = {}});
    ASSERT_TRUE(broker.start());
    Publishing server(MemoryModel::OF, QStringLiteral("mqtts://127.0.0.1:%1").arg(broker.tlsPort()),
                      broker.caFile(), {50ms, 60000ms});
    ASSERT_TRUE(server.publisher->start());
    test::TestSubscriber subscriber(broker.port());
    subscriber.waitFor([&] { return !server.reporter.reports.empty(); }, 5000);
    subscriber.settle(500);
    ASSERT_EQ(server.reporter.reports.size(), 1u);
    EXPECT_TRUE(server.reporter.reports[0].text.contains(QStringLiteral("certificate")))
        << server.reporter.reports[0].text.toStdString();
    EXPECT_FALSE(subscriber.has("zavrix/status"));
    EXPECT_EQ(server.publisher->link().state(), BrokerLink::State::Waiting);
}

TEST(MqttBroker, CaFileThatIsNoCertificateStopsTheStart) {
    QTemporaryDir folder;
    QFile junk(folder.filePath(QStringLiteral("junk.pem")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a certificate\n");
    junk.close();
    Publishing server(MemoryModel::OF, QStringLiteral("mqtts://127.0.0.1:1"), junk.fileName());
    EXPECT_FALSE(server.publisher->start());
    const QString error = server.publisher->errorString();
    EXPECT_TRUE(error.contains(QStringLiteral("junk.pem"))) << error.toStdString();
}

struct CredentialCase {
    const char* name;
    const char* password;
    bool accepted;
};

void PrintTo(const CredentialCase& credentials, std::ostream* out) {
    *out << credentials.name;
}

class Credentials : public testing::TestWithParam<CredentialCase> {};

TEST_P(Credentials, BrokerWithPasswordFile) {
    test::MosquittoBroker broker(
        {.tlsName = {}, .user = std::pair{QStringLiteral("panel"), QStringLiteral("s3cret")}});
    ASSERT_TRUE(broker.start());
    const CredentialCase& credentials = GetParam();
    Publishing server(MemoryModel::OF,
                      QStringLiteral("mqtt://panel:%1@127.0.0.1:%2")
                          .arg(QString::fromUtf8(credentials.password))
                          .arg(broker.port()),
                      {}, {50ms, 60000ms});
    ASSERT_TRUE(server.publisher->start());
    test::TestSubscriber subscriber(broker.port(), "zavrix/#", "panel", "s3cret");
    ASSERT_TRUE(subscriber.subscribed());
    server.write(randomRecord(5));
    if (credentials.accepted) {
        EXPECT_TRUE(subscriber.waitFor([&] { return recordArrived(subscriber); }, 5000));
        EXPECT_TRUE(server.reporter.reports.empty());
        return;
    }
    subscriber.waitFor([&] { return !server.reporter.reports.empty(); }, 5000);
    // With a 50 ms first wait, a retry storm would make many attempts in this time.
    subscriber.settle(700);
    ASSERT_EQ(server.reporter.reports.size(), 1u);
    const QString report = server.reporter.reports[0].text;
    EXPECT_TRUE(report.contains(QStringLiteral("refused"))) << report.toStdString();
    EXPECT_FALSE(report.contains(QString::fromUtf8(credentials.password)));
    for (const QString& line : server.lines)
        EXPECT_FALSE(line.contains(QString::fromUtf8(credentials.password))) << line.toStdString();
    EXPECT_TRUE(server.lineSeen(
        QStringLiteral("mqtt: cannot connect to 127.0.0.1:%1: refused").arg(broker.port())));
    EXPECT_EQ(server.publisher->link().state(), BrokerLink::State::Waiting);
    EXPECT_EQ(broker.log().count(QStringLiteral("not authorised")), 1)
        << broker.log().toStdString();
    EXPECT_FALSE(subscriber.has("zavrix/status"));
}

INSTANTIATE_TEST_SUITE_P(Mqtt, Credentials,
                         testing::Values(CredentialCase{"Right", "s3cret", true},
                                         CredentialCase{"Wrong", "guessed-wrong", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the Qt events for a while (the link and a fake broker live in this thread).
void runEventsFor(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

qint64 residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Regression: every CONNACK set the back-off to its first wait again, so a broker that closed
// the connection right after its CONNACK was connected to at that pace for ever.
TEST(MqttHostileBroker, ClosingRightAfterConnackNoLongerResetsTheBackoff) {
    test::FakeBroker broker([](QTcpSocket& socket) {
        socket.write(test::FakeBroker::connack());
        socket.flush();
        socket.disconnectFromHost();
    });
    ASSERT_TRUE(broker.listening());
    // Connections last far less than the 1 s it takes to count as settled.
    Publishing server(MemoryModel::OF, broker.url(), {}, {50ms, 400ms, 1000ms});
    ASSERT_TRUE(server.publisher->start());
    runEventsFor(2000ms);
    // Waits of 50, 100, 200, 400, 400... ms: 8 connections in 2 s; resetting, about 35.
    const std::vector<qint64>& at = broker.connectedAt;
    RecordProperty("connections_in_2s", static_cast<int>(at.size()));
    ASSERT_GE(at.size(), 4u);
    EXPECT_LE(at.size(), 9u);
    EXPECT_GE(at[3] - at[2], 150) << "the third wait is 200 ms";
    EXPECT_GE(at.back() - at[at.size() - 2], 350) << "the waits grow to the longest, 400 ms";
    EXPECT_TRUE(server.lineSeen(QStringLiteral("mqtt: broker lost, retrying in 0.4 s")))
        << server.lines.join(QLatin1Char('\n')).toStdString();
}

struct HugeAnnounceCase {
    const char* name;
    std::chrono::milliseconds afterConnack; // when the broker announces its huge PUBLISH
    const char* line;                       // the status line that tells why the link dropped
};

void PrintTo(const HugeAnnounceCase& announce, std::ostream* out) {
    *out << announce.name;
}

class HugeAnnounce : public testing::TestWithParam<HugeAnnounceCase> {};

// Regression: a broker that announced a 256 MiB PUBLISH after its CONNACK kept the link
// "connected" and silent while libmosquitto reserved it all and read whatever came.
TEST_P(HugeAnnounce, DropsTheLinkWhichComesBackAfterAWait) {
    constexpr qint64 kStreamed = 64 << 20; // the "payload" the broker sends as fast as taken
    const QByteArray chunk(256 << 10, 'x');
    qint64 streamed = 0;
    const std::chrono::milliseconds delay = GetParam().afterConnack;
    test::FakeBroker broker([&](QTcpSocket& socket) {
        socket.write(test::FakeBroker::connack());
        const auto announce = [&, s = &socket] {
            s->write(QByteArray("\x30\xff\xff\xff\x7f", 5)); // remaining length 268435455
            QObject::connect(s, &QTcpSocket::bytesWritten, s, [&, s] {
                if (s->bytesToWrite() < chunk.size() && streamed < kStreamed) {
                    s->write(chunk);
                    streamed += chunk.size();
                }
            });
            s->write(chunk);
            streamed += chunk.size();
        };
        if (delay.count() == 0)
            announce(); // in the same segment as the CONNACK
        else
            QTimer::singleShot(delay, &socket, announce);
    });
    ASSERT_TRUE(broker.listening());
    Publishing server(MemoryModel::OF, broker.url(), {}, {100ms, 400ms, 10000ms});
    const qint64 residentBefore = residentKiB();
    ASSERT_TRUE(server.publisher->start());
    const bool again = test::waitUntil([&] { return broker.connectedAt.size() >= 2; }, 5000);
    RecordProperty("streamed_bytes", static_cast<int>(streamed));
    RecordProperty("resident_growth_kib", static_cast<int>(residentKiB() - residentBefore));
    ASSERT_TRUE(again) << server.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_GE(broker.connectedAt[1] - broker.connectedAt[0], 90) << "after the first wait";
    EXPECT_TRUE(
        server.lineSeen(QString::fromUtf8(GetParam().line)
                            .replace(QStringLiteral("PORT"), QString::number(broker.port()))))
        << server.lines.join(QLatin1Char('\n')).toStdString();
    // Dropped at the header: nothing of the announced payload was waited for.
    EXPECT_LT(streamed, kStreamed);
}

INSTANTIATE_TEST_SUITE_P(
    MqttHostileBroker, HugeAnnounce,
    testing::Values(
        HugeAnnounceCase{"WithTheConnack", 0ms,
                         "mqtt: cannot connect to 127.0.0.1:PORT: the broker sent a packet of "
                         "268435455 bytes, more than the 65536 taken from it"},
        HugeAnnounceCase{"OnceConnected", 300ms,
                         "mqtt: broker lost: the broker sent a packet of 268435455 bytes, more "
                         "than the 65536 taken from it, retrying in 0.1 s"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
