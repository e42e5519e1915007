// The JSON documents of the web service: exact texts for every kind of value, and whole
// documents that read back bit for bit under every model.

#include "formats/flightdatajson.h"
#include "jsoncheck.h"
#include "web/streamquery.h"
#include "web/webendpoint.h"

#include <gtest/gtest.h>

using namespace zavrix;
using namespace zavrix::test;

namespace {

// The reference points into kRecordFields itself, not to a copy. Tests below subtract the table's
// start from its address to get the field's index, and the name must be one the table has.
const RecordField& fieldNamed(std::string_view name) {
    return *findField(name);
}

// Taking the bits rather than a float lets the table name exact NaNs, the negative zero and
// denormals, which a decimal literal cannot all express.
std::string singleJson(std::uint32_t bits) {
    FlightRecord record{};
    record.KIAS = std::bit_cast<float>(bits);
    return fieldValueJson(record, RecordLayout::OpenFalcon, fieldNamed("KIAS")).toStdString();
}

struct SingleCase {
    std::uint32_t bits;
    const char* json;
};

class SingleJson : public testing::TestWithParam<SingleCase> {};

TEST_P(SingleJson, IsTheFrameTextWithAPoint) {
    EXPECT_EQ(singleJson(GetParam().bits), GetParam().json);
}

// The text is the shortest that reads back to the same single, in plain or exponent form,
// whichever is shorter: 0x4b189680 is ten million and becomes 1.0e+07, while 0x4b800000 is
// 16777216 and stays plain. A missing fraction is filled with ".0". JSON has no number for
// infinity or NaN, so those are strings, and a NaN carries its bits in hex so that sign and
// payload are not lost.
INSTANTIATE_TEST_SUITE_P(
    Table, SingleJson,
    testing::Values(SingleCase{0x3f800000, "1.0"}, SingleCase{0x80000000, "-0.0"},
                    SingleCase{0x00000000, "0.0"}, SingleCase{0x60ad78ec, "1.0e+20"},
                    SingleCase{0x3dcccccd, "0.1"}, SingleCase{0x4b800000, "16777216.0"},
                    SingleCase{0x7f7fffff, "3.4028235e+38"}, SingleCase{0x00000001, "1.0e-45"},
                    SingleCase{0x00800000, "1.1754944e-38"}, SingleCase{0xc0200000, "-2.5"},
                    SingleCase{0x47f1205a, "123456.7"}, SingleCase{0x4b189680, "1.0e+07"},
                    SingleCase{0x3727c5ac, "1.0e-05"}, SingleCase{0x42c80000, "100.0"},
                    SingleCase{0x7f800000, "\"Infinity\""}, SingleCase{0xff800000, "\"-Infinity\""},
                    SingleCase{0x7fc00000, "\"NaN(0x7fc00000)\""},
                    SingleCase{0xffc00001, "\"NaN(0xffc00001)\""},
                    SingleCase{0x7f800001, "\"NaN(0x7f800001)\""}));

TEST(LongJson, IsDecimal) {
    FlightRecord record{};
    // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
    // would not give an int expression.
    record.LightBits = -2147483647 - 1;
    EXPECT_EQ(fieldValueJson(record, RecordLayout::OpenFalcon, fieldNamed("LightBits")),
              "-2147483648");
    record.LightBits = 2147483647;
    EXPECT_EQ(fieldValueJson(record, RecordLayout::OpenFalcon, fieldNamed("LightBits")),
              "2147483647");
}

TEST(TextJson, EveryByteBecomesTheCharacterOfItsCode) {
    FlightRecord record{};
    const char bytes[] = {'A',    '\0',   '\r',   '\n',   '"', '\\', '/',
                          '\x7f', '\x80', '\xe9', '\xff', ' ', '~'};
    std::copy(std::begin(bytes), std::end(bytes), record.DEDLines.begin());
    const QByteArray json =
        fieldValueJson(record, RecordLayout::OpenFalcon, fieldNamed("DEDLines"));
    QByteArray expected = R"("A\u0000\u000d\u000a\"\\/\u007f\u0080\u00e9\u00ff ~)";
    // The record starts zeroed, so every byte after the copied ones is a NUL and must appear as an
    // escape: the text is written at its full fixed length.
    for (std::size_t i = std::size(bytes); i < kTextLength; ++i)
        expected += "\\u0000";
    expected += '"';
    EXPECT_EQ(json, expected);
}

// One FlightRecord serves all the layouts, and the layout passed in decides how many of an array's
// slots are written. Bearing gives 41 values under OpenFalcon; RWRObjectCode gives 21 under Bms2,
// twenty "7," and a last 7 without a comma.
TEST(ArrayJson, HasTheLayoutsSlotCount) {
    FlightRecord record{};
    record.Bearing.fill(0.5f);
    record.RWRObjectCode.fill(7);
    const QByteArray of = fieldValueJson(record, RecordLayout::OpenFalcon, fieldNamed("Bearing"));
    const QByteArray bms = fieldValueJson(record, RecordLayout::Bms2, fieldNamed("RWRObjectCode"));
    EXPECT_EQ(of.count("0.5"), 41);
    EXPECT_EQ(bms, "[" + QByteArray("7,").repeated(20) + "7]");
}

TEST(DocumentJson, LeadsWithApiModelAndSimActiveAndKeepsTableOrder) {
    FlightDataState state;
    state.setMemoryModel(MemoryModel::AF);
    state.setSimActive(true);
    const QByteArray json = flightDataJson(state);
    // Only the two ends are compared as text, which fixes the order of the head and of the first
    // and last fields. The two checks after them show that the AF layout lacks RPM2 but has
    // RWRObjectSpare.
    EXPECT_TRUE(json.startsWith(
        R"({"api":1,"model":"AF","simActive":true,"ShipNorth":0.0,"ShipEast":0.0,)"));
    EXPECT_TRUE(json.endsWith(R"("HSISet":0,"VersionNum":0})"));
    EXPECT_FALSE(json.contains("RPM2"));
    EXPECT_TRUE(json.contains("RWRObjectSpare"));
}

TEST(DocumentJson, SelectionAndHead) {
    FlightDataState state;
    state.setMemoryModel(MemoryModel::OF);
    state.record(MemoryModel::OF).KIAS = 350.5f;
    FieldSet fields;
    // An empty set selects no field at all, so with the head switched off the document is a bare
    // object. The call without a set, used in the test above, writes every field of the model.
    EXPECT_EQ(flightDataJson(state, fields, JsonHead{.model = false, .simActive = false}), "{}");
    // The state was never told that a simulator runs, so false is its starting value.
    EXPECT_EQ(flightDataJson(state, fields, JsonHead{.model = false, .simActive = true}),
              R"({"simActive":false})");
    // A FieldSet is addressed by position in kRecordFields, which is the distance of the entry
    // from the table's start.
    fields.set(static_cast<std::size_t>(&fieldNamed("KIAS") - kRecordFields.data()));
    // RPM2 is not in the OF layout and is left out.
    fields.set(static_cast<std::size_t>(&fieldNamed("RPM2") - kRecordFields.data()));
    // 350.5 is exact in a single, so its text needs no rounding.
    EXPECT_EQ(flightDataJson(state, fields, JsonHead{.model = true, .simActive = false}),
              R"({"model":"OF","KIAS":350.5})");
    // A stream message's head, in its order; "age" is null without an area.
    JsonHead head{.api = true,
                  .tick = 42,
                  .merged = true,
                  .state = Freshness::Frozen,
                  .ageMs = 2350,
                  .model = false,
                  .simActive = false};
    EXPECT_EQ(flightDataJson(state, {}, head),
              R"({"api":1,"tick":42,"merged":true,"state":"frozen","age":2350})");
    // Head members left at their defaults disappear, here "api" and "merged". The age does not:
    // once a state is given, "age" is written as well, as null when there is no value for it.
    head = JsonHead{.tick = 7, .state = Freshness::Inactive, .model = false, .simActive = true};
    EXPECT_EQ(flightDataJson(state, {}, head),
              R"({"tick":7,"state":"inactive","age":null,"simActive":false})");
}

class WholeDocument : public testing::TestWithParam<MemoryModel> {};

TEST_P(WholeDocument, ReadsBackBitForBit) {
    // The seed sets both the record's values and, by being odd or even, simActive, so forty rounds
    // cover both states with twenty records each.
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        FlightDataState state;
        state.setMemoryModel(GetParam());
        state.setSimActive(seed % 2 == 0);
        state.record(GetParam()) = awkwardRecord(seed);
        const QByteArray json = flightDataJson(state);
        const RawJson document = RawJsonReader::parse(json.toStdString());
        // The expected values come from the state's own current record, so this also checks that
        // the model set above selects the record that was filled.
        expectWholeDocument(document, state.currentRecord(), GetParam(), seed % 2 == 0);
        // Stops at the first seed that fails, since the later ones would only bury its messages.
        if (testing::Test::HasFailure())
            return;
    }
}

// Each instance is named by its model's code, so a failing run shows the model instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Models, WholeDocument,
                         testing::Values(MemoryModel::OF, MemoryModel::BMS2, MemoryModel::AF),
                         [](const auto& info) { return std::string(modelCode(info.param)); });

TEST(FieldList, NamesTypesAndLengthsPerModel) {
    const RawJson list = RawJsonReader::parse(fieldListJson().toStdString());
    ASSERT_EQ(list.keys(), (std::vector<std::string>{"OF", "BMS2", "AF"}));
    EXPECT_EQ(list.find("OF")->items.size(), 81u);
    EXPECT_EQ(list.find("BMS2")->items.size(), 84u);
    // Folds one entry into "name:type:length" so that a single comparison covers all three. The
    // parsed strings hold wide characters and are narrowed one by one, which suits the plain ASCII
    // of names and types.
    auto entry = [&](const char* model, std::size_t i) {
        const RawJson& e = list.find(model)->items[i];
        const auto& name = e.find("name")->string;
        const auto& type = e.find("type")->string;
        return std::string(name.begin(), name.end()) + ":" + std::string(type.begin(), type.end()) +
               ":" + e.find("length")->number;
    };
    EXPECT_EQ(entry("OF", 0), "ShipNorth:single:1");
    bool sawBearing = false;
    for (std::size_t i = 0; i < 84; ++i) {
        // The length belongs to the model as well: Bearing has 21 slots here but 41 in the OF
        // layout.
        if (entry("BMS2", i) == "Bearing:singleArray:21")
            sawBearing = true;
        EXPECT_NE(entry("BMS2", i), "RWRObjectSpare:singleArray:21");
    }
    EXPECT_TRUE(sawBearing);
    bool sawText = false;
    for (std::size_t i = 0; i < 81; ++i)
        sawText = sawText || entry("AF", i) == "DEDLines:text:130";
    EXPECT_TRUE(sawText);
}

// ---- stream query -------------------------------------------------------------------------

struct QueryCase {
    // The query as it stands after the question mark, percent escapes included.
    const char* query;
    const char* error; // nullptr: accepted
};

class StreamQuery : public testing::TestWithParam<QueryCase> {};

TEST_P(StreamQuery, AcceptsOrGivesTheReason) {
    const auto parsed = parseStreamQuery(QString::fromUtf8(GetParam().query));
    if (GetParam().error == nullptr) {
        EXPECT_TRUE(parsed.ok()) << parsed.reason().toStdString();
    } else {
        ASSERT_FALSE(parsed.ok());
        EXPECT_TRUE(parsed.reason().contains(QString::fromUtf8(GetParam().error)))
            << parsed.reason().toStdString();
    }
}

// An empty query is accepted, unlike an empty "fields=". The comma may come percent-encoded, and a
// doubled comma is reported as a field with an empty name. A name wrong only in case earns a
// suggestion, in "deadband" too. The rate must be plain digits from 1 to 1000, so "+5", "3.5" and
// a number too long for an integer all get the range message. A lone "&" separates two empty
// options, and an option without "=" has no value.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamQuery,
    testing::Values(
        QueryCase{"", nullptr}, QueryCase{"fields=KIAS", nullptr},
        QueryCase{"fields=KIAS,Bearing,DEDLines&hz=30", nullptr}, QueryCase{"hz=1000", nullptr},
        QueryCase{"fields=KIAS%2CMach", nullptr},
        QueryCase{"fields=Nope", "unknown field \"Nope\""},
        QueryCase{"fields=KIAS,,Mach", "unknown field \"\""},
        QueryCase{"fields=", "\"fields\" is empty"},
        QueryCase{"fields=kias", "unknown field \"kias\" (did you mean KIAS?)"},
        QueryCase{"fields=KIAS,shipnorth", "unknown field \"shipnorth\" (did you mean ShipNorth?)"},
        QueryCase{"fields=KIAS&deadband=kias:1",
                  "unknown field \"kias\" in \"deadband\" (did you mean KIAS?)"},
        QueryCase{"fields=Nope", "\"Nope\" (GET /api/fields lists them)"},
        QueryCase{"hz=0", "from 1 to 1000"}, QueryCase{"hz=1001", "from 1 to 1000"},
        QueryCase{"hz=-5", "from 1 to 1000"}, QueryCase{"hz=3.5", "from 1 to 1000"},
        QueryCase{"hz=+5", "from 1 to 1000"},
        QueryCase{"hz=99999999999999999999", "from 1 to 1000"}, QueryCase{"hz", "has no value"},
        QueryCase{"x=1", "unknown option \"x\""}, QueryCase{"hz=5&hz=6", "given twice"},
        QueryCase{"fields=KIAS&fields=Mach", "given twice"}, QueryCase{"&", "has no value"}));

TEST(StreamQuery, FieldsAndRate) {
    const auto parsed = parseStreamQuery(QStringLiteral("fields=Mach,KIAS,Mach&hz=30"));
    ASSERT_TRUE(parsed.ok());
    const StreamOptions& options = *parsed;
    // Mach is named twice but counts once: the fields form a set, so neither repeats nor the order
    // of the query survive.
    EXPECT_EQ(options.fields.count(), 2u);
    EXPECT_TRUE(
        options.fields.test(static_cast<std::size_t>(&fieldNamed("KIAS") - kRecordFields.data())));
    EXPECT_EQ(options.hz, 30);
    // Without a "fields" option the stream carries every field, not none.
    EXPECT_EQ(parseStreamQuery({})->fields, allFields());
}

// ---- --web endpoint -----------------------------------------------------------------------

struct EndpointCase {
    const char* text;
    const char* address; // nullptr: refused
    // Wider than a 16-bit port, because reading the text accepts ports that cannot be opened, such
    // as 70000.
    qint64 port;
};

class WebEndpointText : public testing::TestWithParam<EndpointCase> {};

TEST_P(WebEndpointText, Reads) {
    const auto parsed = parseWebEndpoint(QString::fromUtf8(GetParam().text));
    if (GetParam().address == nullptr) {
        EXPECT_FALSE(parsed.ok());
        // A refusal needs a reason that does not itself begin with an option's dashes; its wording
        // is otherwise left open.
        EXPECT_FALSE(parsed.reason().startsWith(QLatin1String("--")))
            << parsed.reason().toStdString();
        return;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.reason().toStdString();
    const WebEndpoint& endpoint = parsed.value();
    const QString address = QString::fromUtf8(GetParam().address);
    // The "*" of the table is a mark for every interface and not an address QHostAddress could
    // read, so it is translated here.
    EXPECT_EQ(endpoint.address, address == QLatin1String("*") ? QHostAddress(QHostAddress::Any)
                                                              : QHostAddress(address));
    EXPECT_EQ(endpoint.port, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WebEndpointText,
    testing::Values(EndpointCase{"8080", "*", 8080},
                    EndpointCase{"127.0.0.1:8080", "127.0.0.1", 8080},
                    EndpointCase{"[::1]:81", "::1", 81},
                    EndpointCase{"localhost:0", "127.0.0.1", 0},
                    EndpointCase{"0.0.0.0:70000", "0.0.0.0", 70000},
                    EndpointCase{"123456789012", "*", 999999999}, EndpointCase{"", nullptr, 0},
                    EndpointCase{"http", nullptr, 0}, EndpointCase{"::1:80", nullptr, 0},
                    EndpointCase{"host.example:80", nullptr, 0},
                    EndpointCase{"127.0.0.1:", nullptr, 0}, EndpointCase{"-1", nullptr, 0}));

TEST(WebEndpointText, PortRangeIsCheckedWhenOpening) {
    EXPECT_TRUE(isPortInRange(0));
    EXPECT_TRUE(isPortInRange(65535));
    EXPECT_FALSE(isPortInRange(65536));
}

TEST(WebUrl, NamesTheHostForEveryInterface) {
    EXPECT_EQ(webUrl(QHostAddress(QStringLiteral("127.0.0.1")), 8080),
              QStringLiteral("http://127.0.0.1:8080/"));
    // An IPv6 address goes back into brackets, so its colons are not mistaken for the one before
    // the port.
    EXPECT_EQ(webUrl(QHostAddress(QStringLiteral("::1")), 81), QStringLiteral("http://[::1]:81/"));
    // The wildcard address is for listening, not a host to open in a browser. Which name replaces
    // it may depend on the machine, so only its absence is checked.
    EXPECT_FALSE(webUrl(QHostAddress(QHostAddress::Any), 81).contains(QLatin1String("0.0.0.0")));
}

} // namespace
