/*
 * Runs an AutomationHost on a private D-Bus and talks to it as a client would, through a second
 * connection in the same process and thread. The fixture starts the host before each test and
 * offers helpers that create an object, read and write its properties, call its methods and return
 * the raw reply. Tests change the shared FlightDataState directly, ask for a fill over the bus and
 * compare what comes back, floating-point values by their bits. Other tests cover error names and
 * texts, the freeing of objects, the caps on their number and hosts that cannot start.
 */
#include "automation/automationhost.h"
#include "automation/busnames.h"
#include "automation/singlebits.h"
#include "privatebus.h"
#include "testsupport.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QProcess>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <random>

namespace zavrix {
namespace {

using testing::distinctRecord;
using testing::PrivateBus;

// The standard D-Bus interface whose Get, Set and GetAll carry the property traffic in these
// tests.
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kObjectInterface = bus::kObjectInterface;

using test::waitUntil;

// A bus round trip under the suite's load, in milliseconds.
constexpr int kBusPatienceMs = 20000;

// Keeps each report for the tests to look at and, with no hook set, returns at once, so a fill
// that reports a failure is not held up as it would be by a message box.
class HookReporter final : public ErrorReporter {
public:
    void present(const ErrorReport& report) override {
        reports.push_back(report);
        if (onShow)
            onShow();
    }
    std::vector<ErrorReport> reports;
    std::function<void()> onShow;
};

// Qt keeps connections by name for the whole process, and connecting again under a name in use
// gives the old connection back. One counter serves all roles, so the first fixture gets server-1
// and client-2.
QString uniqueConnectionName(const char* role) {
    static int counter = 0;
    return QStringLiteral("%1-%2").arg(QLatin1String(role)).arg(++counter);
}

// Gives each test its own state, reporter, connections and running host, so no objects or caps
// carry over from one test to the next.
class AutomationBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs on half a
        // fixture.
        ASSERT_FALSE(PrivateBus::address().isEmpty());
        m_serverName = uniqueConnectionName("server");
        m_clientName = uniqueConnectionName("client");
        // Two separate connections give server and client different names on the bus, so the host
        // sees a true foreign caller.
        server = QDBusConnection::connectToBus(PrivateBus::address(), m_serverName);
        client = QDBusConnection::connectToBus(PrivateBus::address(), m_clientName);
        ASSERT_TRUE(server.isConnected()) << server.lastError().message().toStdString();
        ASSERT_TRUE(client.isConnected());
        host = std::make_unique<AutomationHost>(state, reporter, server);
        ASSERT_TRUE(host->start()) << host->errorString().toStdString();
    }

    void TearDown() override {
        // The host goes first because it works on the server connection, which is taken down after
        // it.
        host.reset();
        QDBusConnection::disconnectFromBus(m_clientName);
        QDBusConnection::disconnectFromBus(m_serverName);
    }

    // Client and server share this thread, so the call runs the event loop while it waits.
    QDBusMessage call(const QString& path, const QString& interface, const QString& member,
                      const QVariantList& args = {}, const QDBusConnection* via = nullptr) {
        // The message is built by hand instead of through a proxy object, so the arguments go out
        // with exactly the types given and error replies come back unchanged.
        QDBusMessage message =
            QDBusMessage::createMethodCall(bus::kServiceName, path, interface, member);
        message.setArguments(args);
        // Without a connection in via, the call goes out as the fixture's client. Tests with a
        // second client pass theirs, since the host tells clients apart by their connection.
        return (via ? *via : client).call(message, QDBus::BlockWithGui, 20000);
    }

    // Returns the path of the new object, or an empty string when the call failed. It also marks
    // the test as failed then, so a test that expects a refusal calls the factory directly.
    QString create(const QDBusConnection* via = nullptr) {
        const QDBusMessage reply =
            call(bus::kFactoryPath, bus::kFactoryInterface, QStringLiteral("Create"), {}, via);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.type() == QDBusMessage::ReplyMessage
                   ? qvariant_cast<QDBusObjectPath>(reply.arguments().value(0)).path()
                   : QString();
    }

    QVariant get(const QString& path, const QString& property) {
        const QDBusMessage reply =
            call(path, kProperties, QStringLiteral("Get"), {kObjectInterface, property});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // Get answers with a D-Bus variant, so the value is unwrapped twice: from the reply
        // argument, then from the variant inside it.
        return qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant();
    }

    // Set wants its value inside a D-Bus variant. The reply is returned unchecked, because some
    // tests expect an error.
    QDBusMessage set(const QString& path, const QString& property, const QVariant& value) {
        return call(path, kProperties, QStringLiteral("Set"),
                    {kObjectInterface, property, QVariant::fromValue(QDBusVariant(value))});
    }

    // The kinds used here are 1 for a method call, 2 for a get and 4 for a put. fromValue keeps
    // the exact widths, so the id travels as an unsigned 32-bit number and the kind as a byte, not
    // as plain ints.
    QDBusMessage invoke(const QString& path, quint32 memberId, quint8 kind,
                        const QVariantList& args = {}) {
        return call(
            path, kObjectInterface, QStringLiteral("Invoke"),
            {QVariant::fromValue(memberId), QVariant::fromValue(kind), QVariant::fromValue(args)});
    }

    // The index must travel as a 16-bit number; a plain int has another D-Bus type and is refused
    // as a type mismatch.
    QDBusMessage reader(const QString& path, const QString& name, qint16 index) {
        return call(path, kObjectInterface, name, {QVariant::fromValue(index)});
    }

    QDBusMessage fill(const QString& path) {
        return call(path, kObjectInterface, QStringLiteral("FillFlightData"));
    }

    FlightDataState state;
    HookReporter reporter;
    // QDBusConnection has no default constructor, so both members start as unconnected ones until
    // SetUp replaces them.
    QDBusConnection server{QString()};
    QDBusConnection client{QString()};
    std::unique_ptr<AutomationHost> host;

private:
    QString m_serverName;
    QString m_clientName;
};

std::uint64_t bitsOfDouble(const QVariant& value) {
    EXPECT_EQ(value.metaType().id(), QMetaType::Double);
    return std::bit_cast<std::uint64_t>(value.toDouble());
}

// Widens the pattern with integer work instead of a cast from float to double, because such a cast
// may turn a signalling NaN into a quiet one. For example, 0x3f800000, which is 1.0, becomes the
// double 0x3ff0000000000000.
QVariant wideSingle(std::uint32_t bits) {
    return QVariant(std::bit_cast<double>(widenSingle(bits)));
}

TEST_F(AutomationBusTest, IntrospectionOfAnObjectIsTheGeneratedDocument) {
    const QString path = create();
    const QDBusMessage reply = call(path, QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                    QStringLiteral("Introspect"));
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    const QString xml = reply.arguments().value(0).toString();
    // Matches the line break and the indentation too, which ties the annotation with the member id
    // to this very property.
    EXPECT_TRUE(xml.contains(
        QStringLiteral("<property name=\"ShipNorth\" type=\"d\" access=\"readwrite\">\n"
                       "      <annotation name=\"Zavrix.MemberId\" value=\"0x68030050\"/>")));
    // The type ay is an array of bytes. A D-Bus string could not carry the NULs that record texts
    // contain.
    EXPECT_TRUE(xml.contains(QStringLiteral("<property name=\"DEDLines\" type=\"ay\"")));
    // The type n is a signed 16-bit integer, the type the reader helper sends.
    EXPECT_TRUE(
        xml.contains(QStringLiteral("<arg name=\"mnElement\" type=\"n\" direction=\"in\"/>")));

    // The factory lists the live objects.
    const QDBusMessage factory =
        call(bus::kFactoryPath, QStringLiteral("org.freedesktop.DBus.Introspectable"),
             QStringLiteral("Introspect"));
    // section with -1 takes the part after the last slash, so a path that ends in /1 must appear
    // as a node named 1.
    EXPECT_TRUE(factory.arguments().value(0).toString().contains(
        QStringLiteral("<node name=\"%1\"/>").arg(path.section(QLatin1Char('/'), -1))));
}

TEST_F(AutomationBusTest, SinglePatternsSurviveTheBusBitForBit) {
    const QString path = create();
    // The fixed patterns cover both zeros, the edges of the subnormal range, 1.0, the largest
    // finite value, both infinities, and quiet and signalling NaNs.
    std::vector<std::uint32_t> patterns{0x00000000u, 0x80000000u, 0x00000001u, 0x807fffffu,
                                        0x00800000u, 0x3f800000u, 0x7f7fffffu, 0xff800000u,
                                        0x7f800000u, 0x7fc00000u, 0x7fc12345u, 0xffffffffu,
                                        0x7f800001u, 0x7fa00000u, 0xffbfffffu};
    // The fixed seed gives the same 20 extra patterns in each run, so a failure can be repeated.
    std::mt19937 random(99u);
    for (int i = 0; i < 20; ++i)
        patterns.push_back(static_cast<std::uint32_t>(random()));

    for (const std::uint32_t bits : patterns) {
        // Adds the pattern in hexadecimal to each failure message, which would not show otherwise
        // which round failed.
        SCOPED_TRACE(::testing::Message() << std::hex << bits);
        // Properties.Set / Get
        ASSERT_EQ(set(path, QStringLiteral("Yaw"), wideSingle(bits)).type(),
                  QDBusMessage::ReplyMessage);
        // The expected value is the widened pattern itself, so a change of even one NaN payload
        // bit on the way fails.
        EXPECT_EQ(bitsOfDouble(get(path, QStringLiteral("Yaw"))), widenSingle(bits));
        // Invoke put and get by member id (TrimRoll is 0x68030014)
        ASSERT_EQ(invoke(path, 0x68030014u, 4, {wideSingle(bits)}).type(),
                  QDBusMessage::ReplyMessage);
        // Invoke also answers with a variant, so its result is unwrapped in the same way as that
        // of Get.
        const QDBusMessage got = invoke(path, 0x68030014u, 2);
        ASSERT_EQ(got.type(), QDBusMessage::ReplyMessage) << got.errorMessage().toStdString();
        EXPECT_EQ(bitsOfDouble(qvariant_cast<QDBusVariant>(got.arguments().value(0)).variant()),
                  widenSingle(bits));
    }
    // The object really holds the single's own bits.
    EXPECT_EQ(std::get<SingleBits>(host->objectAt(path)->get(*propertyByName("Yaw"))).bits,
              patterns.back());
}

TEST_F(AutomationBusTest, TextsUpTo64KiBAndRecordTextsWithNulsAfterAFill) {
    const QString path = create();
    // 65532 NULs and the 4 bytes of the tail make 65536 bytes, exactly 64 KiB. The tail shows that
    // nothing is cut off after the first NUL.
    const QByteArray longest = QByteArray(65532, '\0') + "tail";
    // The length 3 is given because a plain C string would end at the NUL and leave just the a.
    for (const QByteArray& text :
         {QByteArray(), QByteArray("a\0b", 3), QByteArray(300, 'x'), longest}) {
        ASSERT_EQ(set(path, QStringLiteral("Invert"), text).type(), QDBusMessage::ReplyMessage);
        EXPECT_EQ(get(path, QStringLiteral("Invert")).toByteArray(), text);
    }
    // One byte more is refused with a clear error, and the last text stays.
    const QDBusMessage refused = set(path, QStringLiteral("Invert"), longest + "!");
    EXPECT_EQ(refused.errorName(), QStringLiteral("Zavrix.Error.OutOfStringSpace"));
    EXPECT_TRUE(refused.errorMessage().startsWith(QStringLiteral("14: Out of string space")))
        << refused.errorMessage().toStdString();
    EXPECT_EQ(get(path, QStringLiteral("Invert")).toByteArray(), longest);

    // The record is changed in the state first; the object takes it over only when the fill is
    // called.
    state.record(MemoryModel::OF) = distinctRecord(1);
    ASSERT_EQ(fill(path).type(), QDBusMessage::ReplyMessage);
    const auto& ded = state.record(MemoryModel::OF).DEDLines;
    const QByteArray received = get(path, QStringLiteral("DEDLines")).toByteArray();
    EXPECT_EQ(received.size(), 130);
    // The length is given here as well, so the expected text does not stop at its first NUL.
    EXPECT_EQ(received, QByteArray(ded.data(), 130));
    EXPECT_GT(received.count('\0'), 1); // a NUL in the middle and NULs at the end
}

// Runs the fixture once for each memory model.
class SecondEngineTest : public AutomationBusTest,
                         public ::testing::WithParamInterface<MemoryModel> {};

TEST_P(SecondEngineTest, FillSetsTheSecondEngineValuesByModelOverClientWrites) {
    const MemoryModel model = GetParam();
    // The model is set before the fill, because the fill works on the record of the model selected
    // at that moment.
    state.setMemoryModel(model);
    state.record(model) = distinctRecord(2);
    const QString path = create();
    const FlightRecord& record = state.record(model);
    const std::pair<const char*, float> secondEngine[] = {{"NozzlePos2", record.NozzlePos2},
                                                          {"RPM2", record.RPM2},
                                                          {"FTIT2", record.FTIT2},
                                                          {"OilPressure2", record.OilPressure2}};
    // Puts 2000.0 into all four values first. A new object holds zeros, so without this the zeros
    // expected for OF and AF could be mere leftovers instead of the work of the fill.
    for (const auto& [name, value] : secondEngine)
        ASSERT_EQ(set(path, QLatin1String(name), wideSingle(0x44fa0000u)).type(),
                  QDBusMessage::ReplyMessage);

    ASSERT_EQ(fill(path).type(), QDBusMessage::ReplyMessage);
    for (const auto& [name, value] : secondEngine) {
        // Only BMS2 takes the second-engine values from the record; under OF and AF the fill sets
        // them to zero, although the test record has them.
        const std::uint32_t expected =
            model == MemoryModel::BMS2 ? std::bit_cast<std::uint32_t>(value) : 0u;
        EXPECT_EQ(bitsOfDouble(get(path, QLatin1String(name))), widenSingle(expected)) << name;
    }
    // The first engine's value comes from the record under all three models, which shows that the
    // fill did copy this record.
    EXPECT_EQ(bitsOfDouble(get(path, QStringLiteral("RPM"))),
              widenSingle(std::bit_cast<std::uint32_t>(record.RPM)));
}

// Names each run after its model code, so a failure shows the model and not just a number.
INSTANTIATE_TEST_SUITE_P(Models, SecondEngineTest,
                         ::testing::Values(MemoryModel::OF, MemoryModel::BMS2, MemoryModel::AF),
                         [](const auto& info) { return std::string(modelCode(info.param)); });

// One read: the model during the fill, the model during the read, the index asked for, and whether
// that index exists under the second model.
struct ReaderCase {
    MemoryModel fillModel;
    MemoryModel readModel;
    qint16 index;
    bool inRange;
};

// GoogleTest finds this by its name and uses it to print the case; otherwise it would show the raw
// bytes of the struct.
void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << "fill " << modelCode(c.fillModel) << ", read " << modelCode(c.readModel) << "["
        << c.index << "]";
}

class ReaderBoundsTest : public AutomationBusTest,
                         public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(ReaderBoundsTest, ReadersCheckTheBoundsOfTheModelAtTheRead) {
    const ReaderCase c = GetParam();
    // Each model gets a record from its own seed, so a value taken from the wrong model's record
    // does not match.
    for (MemoryModel m : kAllMemoryModels)
        state.record(m) = distinctRecord(10 + static_cast<std::uint32_t>(m));
    const QString path = create();
    state.setMemoryModel(c.fillModel);
    ASSERT_EQ(fill(path).type(), QDBusMessage::ReplyMessage);
    state.setMemoryModel(c.readModel); // switched between the fill and the read

    for (const char* name :
         {"Bearing", "MissileActivity", "MissileLaunch", "Selected", "Lethality"}) {
        SCOPED_TRACE(name);
        const QDBusMessage reply = reader(path, QLatin1String(name), c.index);
        // An index out of range must give the error for all five readers, so the loop goes on to
        // the next name after checking it.
        if (!c.inRange) {
            ASSERT_EQ(reply.type(), QDBusMessage::ErrorMessage);
            EXPECT_EQ(reply.errorName(), QStringLiteral("Zavrix.Error.SubscriptOutOfRange"));
            EXPECT_EQ(reply.errorMessage(), QStringLiteral("9: Subscript out of range"));
            continue;
        }
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        const FlightRecord& record = state.record(c.readModel);
        // Picks the array that belongs to the reader's name, so the expected value comes from the
        // same field.
        const RwrSingles& array = std::string(name) == "Bearing"           ? record.Bearing
                                  : std::string(name) == "MissileActivity" ? record.MissileActivity
                                  : std::string(name) == "MissileLaunch"   ? record.MissileLaunch
                                  : std::string(name) == "Selected"        ? record.Selected
                                                                           : record.Lethality;
        // Filled under the model being read: its element; otherwise that set is still zeros.
        const std::uint32_t expected =
            c.fillModel == c.readModel ? std::bit_cast<std::uint32_t>(array[c.index]) : 0u;
        EXPECT_EQ(bitsOfDouble(reply.arguments().value(0)), widenSingle(expected));
    }
    EXPECT_TRUE(reporter.reports.empty()); // nothing shown on the server for a reader's error
}

// OF and AF accept indexes up to 40, BMS2 up to 20. Index 40 after a fill under OF is therefore
// refused once BMS2 is selected, and it is accepted under AF after a fill under BMS2. The negative
// cases include -32768, the lowest 16-bit value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderBoundsTest,
    ::testing::Values(ReaderCase{MemoryModel::OF, MemoryModel::OF, 40, true},
                      ReaderCase{MemoryModel::OF, MemoryModel::OF, 41, false},
                      ReaderCase{MemoryModel::OF, MemoryModel::OF, -1, false},
                      ReaderCase{MemoryModel::BMS2, MemoryModel::BMS2, 20, true},
                      ReaderCase{MemoryModel::BMS2, MemoryModel::BMS2, 21, false},
                      ReaderCase{MemoryModel::OF, MemoryModel::BMS2, 20, true},
                      ReaderCase{MemoryModel::OF, MemoryModel::BMS2, 40, false},
                      ReaderCase{MemoryModel::BMS2, MemoryModel::AF, 40, true},
                      ReaderCase{MemoryModel::AF, MemoryModel::AF, -32768, false}));

// Writes to both objects but fills only the first, so anything shared between them would show in
// the second.
TEST_F(AutomationBusTest, ObjectsAreIndependent) {
    const QString first = create();
    const QString second = create();
    ASSERT_NE(first, second);
    state.record(MemoryModel::OF) = distinctRecord(3);
    ASSERT_EQ(set(first, QStringLiteral("LightBits"), QVariant(-5)).type(),
              QDBusMessage::ReplyMessage);
    ASSERT_EQ(set(second, QStringLiteral("KIAS"), wideSingle(0x43480000u)).type(),
              QDBusMessage::ReplyMessage);
    ASSERT_EQ(fill(first).type(), QDBusMessage::ReplyMessage);

    EXPECT_EQ(get(second, QStringLiteral("LightBits")).toInt(), 0);
    // Still the 200.0 that the client wrote: the fill of the first object did not touch this one.
    EXPECT_EQ(bitsOfDouble(get(second, QStringLiteral("KIAS"))), widenSingle(0x43480000u));
    EXPECT_EQ(bitsOfDouble(reader(second, QStringLiteral("Bearing"), 40).arguments().value(0)), 0u);
    // In the first object the same property now holds the record's value.
    EXPECT_EQ(bitsOfDouble(get(first, QStringLiteral("KIAS"))),
              widenSingle(std::bit_cast<std::uint32_t>(state.record(MemoryModel::OF).KIAS)));
}

TEST_F(AutomationBusTest, NewObjectShowsAllPropertiesWithTheirTypesInGetAll) {
    // Set before the object exists, so the checks below show that a new object reports the current
    // state without a fill.
    state.setSimActive(true);
    state.setMemoryModel(MemoryModel::AF);
    const QString path = create();
    const QDBusMessage reply =
        call(path, kProperties, QStringLiteral("GetAll"), {kObjectInterface});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    const auto values = qdbus_cast<QVariantMap>(reply.arguments().value(0));
    // Together with the loop below this works both ways: the count catches extra properties, and
    // the loop catches missing ones and wrong types.
    ASSERT_EQ(values.size(), 81);
    for (const auto& member : kMembers) {
        if (!member.isProperty())
            continue;
        // The name is given with its length, so it need not end in a NUL. A missing property gives
        // an invalid QVariant, whose empty signature fails the comparison below.
        const QVariant value = values.value(QLatin1String(member.name.data(), member.name.size()));
        SCOPED_TRACE(std::string(member.name));
        EXPECT_EQ(QDBusMetaType::typeToSignature(value.metaType()),
                  QByteArray(dbusSignature(*member.type).data()));
    }
    EXPECT_EQ(values.value(QStringLiteral("Zavrixy")).toBool(), true);
    EXPECT_EQ(values.value(QStringLiteral("FalconVersion")).toString(), QStringLiteral("AF"));
    EXPECT_EQ(values.value(QStringLiteral("ClassDescription")).toString(),
              QStringLiteral("FlightData"));
    EXPECT_EQ(values.value(QStringLiteral("PFLLines")).toByteArray(), QByteArray());
    EXPECT_EQ(values.value(QStringLiteral("HSISet")).toInt(), 0);

    // Writes to the live properties are accepted and change nothing.
    EXPECT_EQ(set(path, QStringLiteral("Zavrixy"), QVariant(false)).type(),
              QDBusMessage::ReplyMessage);
    EXPECT_EQ(set(path, QStringLiteral("FalconVersion"), QVariant(QStringLiteral("OF"))).type(),
              QDBusMessage::ReplyMessage);
    // Both are read again over the bus, because a successful reply alone does not show whether the
    // write changed anything.
    EXPECT_TRUE(get(path, QStringLiteral("Zavrixy")).toBool());
    EXPECT_EQ(get(path, QStringLiteral("FalconVersion")).toString(), QStringLiteral("AF"));
}

// One call of Invoke and its expected outcome. On success just the kind of reply is checked, not
// its value.
struct InvokeCase {
    const char* what;
    quint32 memberId;
    quint8 kind;
    QVariantList args;
    const char* errorName; // nullptr: success
    const char* messageStart;
};

// Shows the description of the case in failure messages instead of its bytes.
void PrintTo(const InvokeCase& c, std::ostream* os) {
    *os << c.what;
}

class InvokeTest : public AutomationBusTest, public ::testing::WithParamInterface<InvokeCase> {};

TEST_P(InvokeTest, ReachesMembersByIdWithClearErrors) {
    const InvokeCase& c = GetParam();
    const QString path = create();
    const QDBusMessage reply = invoke(path, c.memberId, c.kind, c.args);
    if (!c.errorName) {
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return;
    }
    ASSERT_EQ(reply.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(reply.errorName(), QLatin1String(c.errorName));
    // Only the start is compared: the error number and its colon, and in one case the whole text.
    EXPECT_TRUE(reply.errorMessage().startsWith(QLatin1String(c.messageStart)))
        << reply.errorMessage().toStdString();
}

// The unknown ids lie one above the last known ones: 0x68030051 after the property ShipNorth and
// 0x60030057 after the method Lethality. A known id with the wrong kind gives error 438 too, but
// under the name WrongKind, while a kind that does not exist gives 5. The type cases show that
// nothing is converted: an int is refused for a single and for a 16-bit index, and a string for a
// byte text.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvokeTest,
    ::testing::Values(
        InvokeCase{"get long", 0x68030031u, 2, {}, nullptr, ""},
        InvokeCase{"put long", 0x68030031u, 4, {QVariant(7)}, nullptr, ""},
        InvokeCase{
            "put record text", 0x68030011u, 4, {QVariant(QByteArray("a\0b", 3))}, nullptr, ""},
        InvokeCase{"put Boolean, ignored", 0x6803000du, 4, {QVariant(true)}, nullptr, ""},
        InvokeCase{
            "put ClassDescription", 0x68030000u, 4, {QVariant(QStringLiteral("x"))}, nullptr, ""},
        InvokeCase{"FillFlightData", 0x60030051u, 1, {}, nullptr, ""},
        InvokeCase{"Lethality 40", 0x60030056u, 1, {QVariant::fromValue<short>(40)}, nullptr, ""},
        InvokeCase{"Lethality 41",
                   0x60030056u,
                   1,
                   {QVariant::fromValue<short>(41)},
                   "Zavrix.Error.SubscriptOutOfRange",
                   "9: Subscript out of range"},
        InvokeCase{"unknown id", 0x68030051u, 2, {}, "Zavrix.Error.UnknownMember", "438: "},
        InvokeCase{"unknown method id", 0x60030057u, 1, {}, "Zavrix.Error.UnknownMember", "438: "},
        InvokeCase{"get on a method", 0x60030051u, 2, {}, "Zavrix.Error.WrongKind", "438: "},
        InvokeCase{"call on a property", 0x68030050u, 1, {}, "Zavrix.Error.WrongKind", "438: "},
        InvokeCase{"kind 3", 0x68030050u, 3, {}, "Zavrix.Error.WrongKind", "5: "},
        InvokeCase{
            "single as long", 0x68030050u, 4, {QVariant(1)}, "Zavrix.Error.TypeMismatch", "13: "},
        InvokeCase{"text as string",
                   0x68030011u,
                   4,
                   {QVariant(QStringLiteral("x"))},
                   "Zavrix.Error.TypeMismatch",
                   "13: "},
        InvokeCase{
            "index as long", 0x60030052u, 1, {QVariant(1)}, "Zavrix.Error.TypeMismatch", "13: "},
        InvokeCase{
            "put without value", 0x68030050u, 4, {}, "Zavrix.Error.WrongArgumentCount", "450: "},
        InvokeCase{"get with argument",
                   0x68030050u,
                   2,
                   {QVariant(1.0)},
                   "Zavrix.Error.WrongArgumentCount",
                   "450: "},
        InvokeCase{"reader without index",
                   0x60030053u,
                   1,
                   {},
                   "Zavrix.Error.WrongArgumentCount",
                   "450: "}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names, and they must
        // differ from each other. "put Boolean, ignored" becomes put_Boolean__ignored.
        std::string name = info.param.what;
        for (char& ch : name)
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST_F(AutomationBusTest, WrongTypesOnPropertiesAndMethodsAreClearErrors) {
    const QString path = create();
    // The number 1 would fit a single exactly, but it travels as an integer, and the host refuses
    // it instead of converting it.
    const QDBusMessage longAsSingle = set(path, QStringLiteral("ShipNorth"), QVariant(1));
    EXPECT_EQ(longAsSingle.errorName(), QStringLiteral("Zavrix.Error.TypeMismatch"));
    EXPECT_TRUE(longAsSingle.errorMessage().startsWith(QStringLiteral("13: Type mismatch")));
    // The same rule for a method argument: the index 1 is in range, but it is sent with 32 bits
    // instead of 16.
    const QDBusMessage wideIndex =
        call(path, kObjectInterface, QStringLiteral("Bearing"), {QVariant(1)});
    EXPECT_EQ(wideIndex.errorName(), QStringLiteral("Zavrix.Error.TypeMismatch"));
    // The refused write left the value of the new object as it was.
    EXPECT_EQ(get(path, QStringLiteral("ShipNorth")).toDouble(), 0.0);

    EXPECT_EQ(
        call(path, kProperties, QStringLiteral("Get"), {kObjectInterface, QStringLiteral("Nope")})
            .errorName(),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"));
    // Adding a 0 to the path makes a name such as 10 out of 1. This host has made just one object,
    // so there is none at that path.
    EXPECT_EQ(fill(path + QStringLiteral("0")).errorName(),
              QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"));
}

// A failed fill is a matter for the server's reporter: the client gets a normal reply and must
// look at the values to notice.
TEST_F(AutomationBusTest, FillFailureIsShownOnTheServerAndTheCallSucceeds) {
    const QString path = create();
    state.record(MemoryModel::OF) = distinctRecord(4);
    const Failure failure{QStringLiteral("Out of memory"), 7, QStringLiteral("Zavrix"), {}, 0};
    // Reaches into the host directly, because a client has no means to make a fill fail.
    host->objectAt(path)->failNextFillForTest(failure);

    const QDBusMessage reply = fill(path);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    ASSERT_EQ(reporter.reports.size(), 1u);
    EXPECT_EQ(reporter.reports[0], reports::fillFlightData(failure));
    EXPECT_EQ(bitsOfDouble(get(path, QStringLiteral("ShipNorth"))), 0u); // nothing half-copied
    // The failure was meant for one fill, so the next one copies the record, and the value that
    // was 0 above is now different.
    ASSERT_EQ(fill(path).type(), QDBusMessage::ReplyMessage);
    EXPECT_NE(bitsOfDouble(get(path, QStringLiteral("ShipNorth"))), 0u);
}

// Objects belong to the connection that created them. Here the leaver makes three and the
// fixture's client one, and both ways of losing an object are tried: Release and the end of the
// connection.
TEST_F(AutomationBusTest, ObjectsAreFreedWithTheirCreator) {
    const QString leaverName = uniqueConnectionName("leaver");
    QDBusConnection leaver = QDBusConnection::connectToBus(PrivateBus::address(), leaverName);
    ASSERT_TRUE(leaver.isConnected());
    const QString mine = create();
    std::vector<QString> theirs;
    for (int i = 0; i < 3; ++i)
        theirs.push_back(create(&leaver));
    ASSERT_EQ(host->objectCount(), 4);

    // Only the creator may release an object.
    const QDBusMessage denied = call(theirs[0], kObjectInterface, QStringLiteral("Release"));
    EXPECT_EQ(denied.errorName(), QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));
    // The same call succeeds when it comes from the creator, and the count falls from 4 to 3.
    ASSERT_EQ(call(theirs[0], kObjectInterface, QStringLiteral("Release"), {}, &leaver).type(),
              QDBusMessage::ReplyMessage);
    EXPECT_EQ(host->objectCount(), 3);

    // Our own handle has to go first, since Qt keeps a connection open as long as a
    // QDBusConnection object refers to it, even after disconnectFromBus.
    leaver = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(leaverName);
    // The host hears of the departure from the bus some time later, so the test waits while the
    // event loop runs. The two objects the leaver still had go, and the client's one stays.
    EXPECT_TRUE(waitUntil([&] { return host->objectCount() == 1; }, kBusPatienceMs))
        << host->objectCount();
    EXPECT_EQ(fill(theirs[1]).errorName(),
              QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"));
    EXPECT_EQ(fill(mine).type(), QDBusMessage::ReplyMessage);
}

// Creates exactly as many objects as the cap allows; the next call is refused and must leave the
// count alone.
TEST_F(AutomationBusTest, ClientAtItsObjectCapGetsAClearError) {
    host->setObjectCapPerClient(3);
    std::vector<QString> paths;
    for (int i = 0; i < 3; ++i)
        paths.push_back(create());
    // Calls the factory directly, because the create helper would count the refusal as a failure
    // of the test.
    const QDBusMessage refused =
        call(bus::kFactoryPath, bus::kFactoryInterface, QStringLiteral("Create"));
    EXPECT_EQ(refused.errorName(), QStringLiteral("Zavrix.Error.TooManyObjects"));
    EXPECT_TRUE(refused.errorMessage().startsWith(QStringLiteral("429: Cannot create object")));
    EXPECT_EQ(host->objectCount(), 3);

    // Another client is not affected, and releasing one makes room again.
    const QString otherName = uniqueConnectionName("other");
    QDBusConnection other = QDBusConnection::connectToBus(PrivateBus::address(), otherName);
    // The fixture's client is at its cap of 3, yet this one can create, so the cap is counted for
    // each connection.
    EXPECT_FALSE(create(&other).isEmpty());
    // Releasing one brings the client from 3 down to 2, so the next create fits again.
    ASSERT_EQ(call(paths[0], kObjectInterface, QStringLiteral("Release")).type(),
              QDBusMessage::ReplyMessage);
    EXPECT_FALSE(create().isEmpty());
    other = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(otherName);
}

// The cap per client alone let a few clients together hold any number of objects.
TEST_F(AutomationBusTest, AllClientsTogetherStopAtTheTotalCap) {
    host->setObjectCapPerClient(3);
    host->setObjectCapTotal(5);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(create().isEmpty());
    const QString otherName = uniqueConnectionName("other");
    QDBusConnection other = QDBusConnection::connectToBus(PrivateBus::address(), otherName);
    EXPECT_FALSE(create(&other).isEmpty());
    // This is the fifth object in all, 3 and 2. Reaching the total cap is allowed; going beyond it
    // is not.
    const QString last = create(&other);
    EXPECT_FALSE(last.isEmpty());
    // This client holds 2 objects and may have 3, so the refusal can only come from the total cap.
    const QDBusMessage refused =
        call(bus::kFactoryPath, bus::kFactoryInterface, QStringLiteral("Create"), {}, &other);
    EXPECT_EQ(refused.errorName(), QStringLiteral("Zavrix.Error.TooManyObjects"));
    EXPECT_TRUE(refused.errorMessage().contains(QStringLiteral("all clients together hold 5")))
        << refused.errorMessage().toStdString();
    EXPECT_EQ(host->objectCount(), 5);

    // A client leaving gives its objects back to everyone.
    other = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(otherName);
    EXPECT_TRUE(waitUntil([&] { return host->objectCount() == 3; }, kBusPatienceMs));
    // The client still holds 3, its own cap, so that cap is raised first. Otherwise the create
    // below would be refused even though the total has room again.
    host->setObjectCapPerClient(10);
    EXPECT_FALSE(create().isEmpty());
}

// Connecting to a socket that does not exist gives an unconnected QDBusConnection. The host can
// still be built on it; start then returns false and leaves the reason in errorString.
TEST(AutomationHostStart, WithoutABusStartFailsWithAReason) {
    FlightDataState state;
    testing::RecordingReporter reporter;
    AutomationHost host(state, reporter,
                        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                      QStringLiteral("nowhere")));
    EXPECT_FALSE(host.start());
    const QString error = host.errorString();
    EXPECT_TRUE(error.startsWith(QStringLiteral("no D-Bus session bus"))) << error.toStdString();
    // Qt keeps the entry for a named connection even when connecting failed, so it is removed here
    // by its name.
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
}

TEST_F(AutomationBusTest, SecondHostCannotClaimTheName) {
    const QString otherName = uniqueConnectionName("second");
    {
        // The inner block ends the second host, and with it its hold on the connection, before the
        // connection is closed by name.
        AutomationHost second(state, reporter,
                              QDBusConnection::connectToBus(PrivateBus::address(), otherName));
        // The fixture's host already owns the service name on this bus, so a second claim from
        // another connection fails.
        EXPECT_FALSE(second.start());
        const QString error = second.errorString();
        EXPECT_TRUE(error.contains(QStringLiteral("Zavrix.DataServer"))) << error.toStdString();
    }
    QDBusConnection::disconnectFromBus(otherName);
    EXPECT_FALSE(create().isEmpty()); // the first host is unaffected
}

} // namespace
} // namespace zavrix
