/*
 * Checks the flight data object, the conversion of its values to and from the bus, and the
 * registry that holds such objects for their owners. The object reads a FlightDataState shared
 * with the tests: a fill copies the record of the current memory model into the object, and later
 * reads answer from that copy. Three live properties instead follow the state at each read. The
 * RWR arrays are kept as one set per model, and the model current at the read picks the set and
 * its bounds. A failed fill goes to the reporter, while bad writes and indexes throw FailureError
 * to the caller.
 */
#include "automation/busvalues.h"
#include "automation/clsflightdata.h"
#include "automation/objectregistry.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <bit>

namespace zavrix {
namespace {

using testing::bitsOf;
using testing::distinctRecord;
using testing::RecordingReporter;

const MemberInfo& prop(std::string_view name) {
    const MemberInfo* member = propertyByName(name);
    EXPECT_NE(member, nullptr) << name;
    return *member;
}

// Compares singles by their bits rather than as floats, so -0 differs from 0 and a NaN equals
// itself. The property must be of type Single, or std::get throws.
std::uint32_t singleOf(const ClsFlightData& object, std::string_view name) {
    return std::get<SingleBits>(object.get(prop(name))).bits;
}

// FillTest pairs this array by position with its own array of record members, so a change of order
// here must be made there too.
constexpr RwrReader kReaders[] = {RwrReader::Bearing, RwrReader::MissileActivity,
                                  RwrReader::MissileLaunch, RwrReader::Selected,
                                  RwrReader::Lethality};

class ClsFlightDataTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so state and reporter exist before object is given
    // them. googletest makes a new fixture for each test, so nothing carries over.
    FlightDataState state;
    RecordingReporter reporter;
    ClsFlightData object{state, reporter};
};

TEST_F(ClsFlightDataTest, NewObjectHoldsZerosEmptyTextsAndLiveState) {
    state.setSimActive(true);
    state.setMemoryModel(MemoryModel::BMS2);
    for (const auto& member : kMembers) {
        if (!member.isProperty())
            continue;
        SCOPED_TRACE(std::string(member.name));
        const PropertyValue value = object.get(member);
        // The live properties are matched by name before the type checks, because their values
        // come from the state set above and not from a type's zero value.
        if (member.name == "Zavrixy")
            EXPECT_EQ(value, PropertyValue(true));
        else if (member.name == "FalconVersion")
            EXPECT_EQ(value, PropertyValue(QStringLiteral("BMS2")));
        else if (member.name == "ClassDescription")
            EXPECT_EQ(value, PropertyValue(QStringLiteral("FlightData")));
        else if (member.type == ValueType::Single)
            EXPECT_EQ(value, PropertyValue(SingleBits{0}));
        else if (member.type == ValueType::Long)
            EXPECT_EQ(value, PropertyValue(std::int32_t{0}));
        else
            EXPECT_EQ(value, PropertyValue(QByteArray()));
    }
    // Switching the model selects another set of arrays, so each model's slots are read under that
    // model, up to its own slot count.
    for (MemoryModel model : kAllMemoryModels) {
        state.setMemoryModel(model);
        for (RwrReader reader : kReaders) {
            for (int i = 0; i < static_cast<int>(rwrSlots(model)); ++i)
                EXPECT_EQ(object.readRwr(reader, static_cast<std::int16_t>(i)).bits, 0u);
        }
    }
}

TEST_F(ClsFlightDataTest, StoredPropertiesReadBackExactlyWhatWasWritten) {
    std::uint32_t n = 0;
    std::vector<PropertyValue> written;
    for (const auto& member : kMembers) {
        if (!member.isStored())
            continue;
        // Raised before use, so the first stored property gets 1. Each value is built from n, so a
        // put that lands in a neighbouring property shows up.
        ++n;
        PropertyValue value;
        // For example, LightBits is the 32nd stored property and gets 0x80000020, which is
        // -2147483616. DEDLines is the 64th and gets 6208 % 300 = 208 NULs, one x and 64 y, 273
        // bytes in all.
        if (member.type == ValueType::Single)
            value = SingleBits{testing::kAwkwardSingles[n % std::size(testing::kAwkwardSingles)] ^
                               (n << 8)};
        else if (member.type == ValueType::Long)
            value = static_cast<std::int32_t>(0x80000000u + n);
        else // lengths around the record's 130, far beyond it, and none at all
            value =
                QByteArray(static_cast<qsizetype>((n * 97) % 300), '\0') + "x" + QByteArray(n, 'y');
        object.put(member, value);
        written.push_back(value);
    }
    // All writes are finished before the first read, so a later put that disturbs an earlier
    // property is caught. Both loops walk kMembers with the same filter, which keeps written[i] in
    // step.
    std::size_t i = 0;
    for (const auto& member : kMembers) {
        if (member.isStored()) {
            EXPECT_EQ(object.get(member), written[i++]) << member.name;
        }
    }

    // The cases are an empty text, a lone NUL that must not become empty, one byte more than a
    // record text holds, and a text of exactly kMaxWrittenTextBytes whose end lies behind NULs.
    for (const QByteArray& text :
         {QByteArray(), QByteArray(1, '\0'), QByteArray(131, 'a'),
          QByteArray(ClsFlightData::kMaxWrittenTextBytes - 3, '\0') + "end"}) {
        object.put(prop("PFLInvert"), text);
        EXPECT_EQ(object.get(prop("PFLInvert")), PropertyValue(text));
    }
}

TEST_F(ClsFlightDataTest, LivePropertiesIgnoreWritesAndFollowTheServer) {
    state.setSimActive(true);
    // A write of the right type to a live property raises no error and is dropped.
    object.put(prop("Zavrixy"), false);
    EXPECT_EQ(object.get(prop("Zavrixy")), PropertyValue(true));

    object.put(prop("FalconVersion"), QStringLiteral("AF"));
    // No model has been set yet, so this is the model a new state starts with.
    EXPECT_EQ(object.get(prop("FalconVersion")), PropertyValue(QStringLiteral("OF")));
    state.setMemoryModel(MemoryModel::AF);
    EXPECT_EQ(object.get(prop("FalconVersion")), PropertyValue(QStringLiteral("AF")));

    object.put(prop("ClassDescription"), QStringLiteral("Other"));
    EXPECT_EQ(object.get(prop("ClassDescription")), PropertyValue(QStringLiteral("FlightData")));
}

TEST_F(ClsFlightDataTest, WriteOfTheWrongTypeIsRefusedAndChangesNothing) {
    object.put(prop("LightBits"), std::int32_t{5});
    try {
        // These are the bits of 1.0. A single is refused for a long property even when its value
        // is a whole number.
        object.put(prop("LightBits"), SingleBits{0x3f800000u});
        FAIL() << "no error";
    } catch (const FailureError& error) {
        EXPECT_EQ(error.failure().number, 13);
    }
    EXPECT_EQ(object.get(prop("LightBits")), PropertyValue(std::int32_t{5}));
    // The type is checked for live properties too, although a write of the right type would be
    // ignored. DEDLines takes a QByteArray, so a QString is refused as well.
    EXPECT_THROW(object.put(prop("Zavrixy"), QStringLiteral("true")), FailureError);
    EXPECT_THROW(object.put(prop("DEDLines"), QStringLiteral("text")), FailureError);
}

class FillTest : public ClsFlightDataTest, public ::testing::WithParamInterface<MemoryModel> {};

TEST_P(FillTest, CopiesTheCurrentModelsRecordWhole) {
    const MemoryModel model = GetParam();
    const RecordLayout layout = layoutOf(model);
    // Each model's copy holds different data, so a fill from the wrong copy shows.
    for (MemoryModel m : kAllMemoryModels)
        state.record(m) = distinctRecord(static_cast<std::uint32_t>(m) + 1);
    // The model must be set before the fill, because the fill copies the record of the model
    // current at that moment.
    state.setMemoryModel(model);
    state.setSimActive(false); // a fill does not look at it
    // These bits are 10.0. Under OF and AF the fill must replace them with zero, so a fill that
    // merely skipped the fields its record lacks would fail here.
    for (const char* name : {"NozzlePos2", "RPM2", "FTIT2", "OilPressure2"})
        object.put(prop(name), SingleBits{0x41200000u}); // the client's own values

    object.FillFlightData();

    const FlightRecord& record = state.record(model);
    for (const auto& member : kMembers) {
        if (!member.isStored())
            continue;
        SCOPED_TRACE(std::string(member.name));
        // Stored properties and record fields are tied together by name alone, so each stored
        // property needs a field spelled the same way.
        const RecordField* field = findField(member.name);
        ASSERT_NE(field, nullptr);
        const PropertyValue value = object.get(member);
        if (!hasField(layout, *field)) { // the second-engine values outside BMS2
            EXPECT_EQ(value, PropertyValue(SingleBits{0}));
        } else if (auto single = std::get_if<float FlightRecord::*>(&field->member)) {
            // This reads as record.*(*single): get_if yields a pointer to the member pointer, so
            // one star unwraps it and the other applies it to the record.
            EXPECT_EQ(value, PropertyValue(SingleBits{bitsOf(record.**single)}));
        } else if (auto number = std::get_if<std::int32_t FlightRecord::*>(&field->member)) {
            EXPECT_EQ(value, PropertyValue(record.**number));
        } else {
            const RecordText& text = record.*std::get<RecordText FlightRecord::*>(field->member);
            const QByteArray bytes = std::get<QByteArray>(value);
            // The length is the full field width even when the text holds a NUL early on.
            EXPECT_EQ(bytes.size(), 130);
            EXPECT_EQ(bytes, QByteArray(text.data(), 130));
            EXPECT_TRUE(bytes.contains("after NUL")); // kept past the first NUL
        }
    }
    // Both sides are booleans: the value must be zero exactly when the model is not BMS2. Unlike
    // the loop above, this does not rely on hasField, so a wrong layout table cannot hide itself.
    EXPECT_EQ(object.get(prop("NozzlePos2")) == PropertyValue(SingleBits{0}),
              model != MemoryModel::BMS2);

    const RwrSingles* arrays[] = {&record.Bearing, &record.MissileActivity, &record.MissileLaunch,
                                  &record.Selected, &record.Lethality};
    for (std::size_t r = 0; r < std::size(kReaders); ++r) {
        for (std::size_t i = 0; i < rwrSlots(model); ++i) // the last element included
            EXPECT_EQ(object.readRwr(kReaders[r], static_cast<std::int16_t>(i)).bits,
                      bitsOf((*arrays[r])[i]))
                << "reader " << r << " element " << i;
    }
    // The other models' sets were not touched.
    for (MemoryModel other : kAllMemoryModels) {
        if (other == model)
            continue;
        // readRwr follows the current model, so the switch is what exposes the other model's set.
        // Element 0 exists in all of them.
        state.setMemoryModel(other);
        EXPECT_EQ(object.readRwr(RwrReader::Lethality, 0).bits, 0u);
    }
    EXPECT_TRUE(reporter.reports.empty());
}

// The lambda turns the model code into the last part of the test name, as in
// Models/FillTest.CopiesTheCurrentModelsRecordWhole/BMS2. googletest accepts only unique
// alphanumeric names here.
INSTANTIATE_TEST_SUITE_P(Models, FillTest,
                         ::testing::Values(MemoryModel::OF, MemoryModel::BMS2, MemoryModel::AF),
                         [](const auto& info) { return std::string(modelCode(info.param)); });

struct ReaderBound {
    MemoryModel model;
    // Narrowed to int16_t before the call, so a case must lie between -32768 and 32767.
    int index;
    bool inRange;
};

// googletest finds this through the argument's namespace and shows a case as, say, BMS2[21]
// instead of as raw bytes.
void PrintTo(const ReaderBound& b, std::ostream* os) {
    *os << modelCode(b.model) << "[" << b.index << "]";
}

class ReaderBoundTest : public ClsFlightDataTest,
                        public ::testing::WithParamInterface<ReaderBound> {};

TEST_P(ReaderBoundTest, OutsideTheModelsBoundsIsSubscriptOutOfRange) {
    const ReaderBound bound = GetParam();
    state.setMemoryModel(bound.model);
    state.record(bound.model) = distinctRecord(9);
    object.FillFlightData();
    const auto index = static_cast<std::int16_t>(bound.index);
    // The five readers share the same bounds, so each case runs through all of them.
    for (RwrReader reader : kReaders) {
        if (bound.inRange) {
            EXPECT_NO_THROW(object.readRwr(reader, index));
            continue;
        }
        try {
            object.readRwr(reader, index);
            ADD_FAILURE() << "no error for index " << bound.index;
        } catch (const FailureError& error) {
            // The caller receives the number and the text of the error, and the reporter must stay
            // empty.
            EXPECT_EQ(error.failure().number, 9);
            EXPECT_EQ(error.failure().description, QStringLiteral("Subscript out of range"));
        }
    }
    EXPECT_TRUE(reporter.reports.empty()); // nothing on the server's screen
}

// The last valid element is 40 for OF and AF and 20 for BMS2. Index 40 under BMS2 would pass if
// the bounds of another model were used, and the int16_t extremes catch an index that wraps.
INSTANTIATE_TEST_SUITE_P(Bounds, ReaderBoundTest,
                         ::testing::Values(ReaderBound{MemoryModel::OF, 0, true},
                                           ReaderBound{MemoryModel::OF, 40, true},
                                           ReaderBound{MemoryModel::OF, 41, false},
                                           ReaderBound{MemoryModel::OF, -1, false},
                                           ReaderBound{MemoryModel::AF, 40, true},
                                           ReaderBound{MemoryModel::AF, 41, false},
                                           ReaderBound{MemoryModel::BMS2, 20, true},
                                           ReaderBound{MemoryModel::BMS2, 21, false},
                                           ReaderBound{MemoryModel::BMS2, 40, false},
                                           ReaderBound{MemoryModel::BMS2, -32768, false},
                                           ReaderBound{MemoryModel::OF, 32767, false}));

TEST_F(ClsFlightDataTest, ReadersUseTheSetOfTheModelCurrentAtTheRead) {
    state.record(MemoryModel::OF) = distinctRecord(1);
    state.record(MemoryModel::BMS2) = distinctRecord(2);
    object.FillFlightData(); // under "OF"
    // Remembered because the scalar properties exist once per object, whereas the arrays exist
    // once per model.
    const std::uint32_t ofShipNorth = singleOf(object, "ShipNorth");

    state.setMemoryModel(MemoryModel::BMS2);
    EXPECT_EQ(object.readRwr(RwrReader::Bearing, 20).bits, 0u); // never filled under BMS2
    EXPECT_EQ(singleOf(object, "ShipNorth"), ofShipNorth);      // scalars keep the OF fill
    // Element 40 was filled under OF, but the bounds are those of the model current now.
    EXPECT_THROW(object.readRwr(RwrReader::Bearing, 40), FailureError);

    object.FillFlightData();
    EXPECT_EQ(object.readRwr(RwrReader::Bearing, 20).bits,
              bitsOf(state.record(MemoryModel::BMS2).Bearing[20]));

    // Going back shows that the BMS2 fill left the OF set as it was.
    state.setMemoryModel(MemoryModel::OF);
    EXPECT_EQ(object.readRwr(RwrReader::Bearing, 40).bits,
              bitsOf(state.record(MemoryModel::OF).Bearing[40]));
    state.setMemoryModel(MemoryModel::AF); // same layout as OF, its own set
    EXPECT_EQ(object.readRwr(RwrReader::Bearing, 40).bits, 0u);
}

TEST_F(ClsFlightDataTest, ObjectsAreIndependent) {
    ClsFlightData other(state, reporter);
    state.record(MemoryModel::OF) = distinctRecord(3);
    // These bits are 100.0. The fill below overwrites them with the record's KIAS, which the last
    // check relies on.
    object.put(prop("KIAS"), SingleBits{0x42c80000u});
    object.FillFlightData();
    object.put(prop("DEDLines"), QByteArray("mine"));
    EXPECT_EQ(other.get(prop("KIAS")), PropertyValue(SingleBits{0}));
    EXPECT_EQ(other.get(prop("DEDLines")), PropertyValue(QByteArray()));
    EXPECT_EQ(other.readRwr(RwrReader::Selected, 40).bits, 0u);

    // Written after the fill, so storage shared between the objects would change the KIAS read
    // next.
    other.put(prop("KIAS"), SingleBits{1});
    EXPECT_EQ(singleOf(object, "KIAS"), bitsOf(state.record(MemoryModel::OF).KIAS));
}

TEST_F(ClsFlightDataTest, FailedFillIsReportedReturnsAndLeavesTheObjectWhole) {
    state.record(MemoryModel::OF) = distinctRecord(4);
    object.FillFlightData();
    // A copy, not a reference, because the next line replaces the record and the checks below need
    // the old values.
    const FlightRecord first = state.record(MemoryModel::OF);
    state.record(MemoryModel::OF) = distinctRecord(5);
    // The OF record has no RPM2, so a successful fill would set it to zero. Finding it unchanged
    // later proves that the failed fill did not even reset such fields.
    object.put(prop("RPM2"), SingleBits{0x3f800000u});

    const Failure failure{QStringLiteral("Out of memory"), 7, QStringLiteral("Zavrix"), {}, 0};
    // Applies to one fill only: the last fill in this test succeeds without anything being
    // switched off.
    object.failNextFillForTest(failure);
    EXPECT_NO_THROW(object.FillFlightData());

    // Stops the test when there is no report, since the next lines index the first one.
    ASSERT_EQ(reporter.reports.size(), 1u);
    EXPECT_EQ(reporter.reports[0], reports::fillFlightData(failure));
    EXPECT_EQ(reporter.reports[0].text,
              QStringLiteral("Out of memory\rGenerated by: FillFlightData\rSource: Zavrix(7)"));
    EXPECT_EQ(reporter.reports[0].title, QStringLiteral("Zavrix Error"));
    // Not a mix of two records: everything is as after the first fill (and the client's write).
    EXPECT_EQ(singleOf(object, "ShipNorth"), bitsOf(first.ShipNorth));
    EXPECT_EQ(object.get(prop("VersionNum")), PropertyValue(first.VersionNum));
    EXPECT_EQ(singleOf(object, "RPM2"), 0x3f800000u);
    EXPECT_EQ(object.readRwr(RwrReader::Bearing, 40).bits, bitsOf(first.Bearing[40]));

    object.FillFlightData(); // still usable
    EXPECT_EQ(singleOf(object, "ShipNorth"), bitsOf(state.record(MemoryModel::OF).ShipNorth));
    EXPECT_EQ(reporter.reports.size(), 1u);
}

TEST(BusValues, TypesAreStrictAndSinglesKeepTheirBits) {
    for (std::uint32_t bits : testing::kAwkwardSingles) {
        // A single travels as a double, which represents each finite single exactly.
        const QVariant wire = toBusValue(SingleBits{bits});
        ASSERT_EQ(wire.metaType().id(), QMetaType::Double);
        EXPECT_EQ(fromBusValue(wire, ValueType::Single), PropertyValue(SingleBits{bits}));
    }
    // The QVariant must hold the exact type: an int is no single, and a double, an unsigned or an
    // int is not converted even where the value 1 would survive.
    EXPECT_FALSE(fromBusValue(QVariant(1), ValueType::Single));
    EXPECT_FALSE(fromBusValue(QVariant(1.0), ValueType::Long));
    EXPECT_FALSE(fromBusValue(QVariant(1u), ValueType::Long));
    EXPECT_FALSE(fromBusValue(QVariant(1), ValueType::Boolean));
    EXPECT_FALSE(fromBusValue(QVariant(QByteArray("x")), ValueType::Text));
    EXPECT_FALSE(fromBusValue(QVariant(QStringLiteral("x")), ValueType::RecordText));
    // The length of 3 is given explicitly, since without it the QByteArray would end at the NUL
    // and hold only the a.
    EXPECT_EQ(fromBusValue(QVariant(QByteArray("a\0b", 3)), ValueType::RecordText),
              PropertyValue(QByteArray("a\0b", 3)));
    // An index must arrive as a 16-bit integer. An int is refused even when its value would fit.
    EXPECT_EQ(indexFromBus(QVariant::fromValue<short>(-1)), std::int16_t{-1});
    EXPECT_FALSE(indexFromBus(QVariant(1)));
}

TEST(ObjectRegistry, CapsEachOwnerAndNeverReusesIds) {
    // Declared before the registry and so destroyed after it, which keeps them alive for as long
    // as the objects it holds.
    FlightDataState state;
    RecordingReporter reporter;
    // At most 2 objects for each owner and 100 in total, so the third add for :1.5 is refused
    // while :1.6 still gets one.
    ObjectRegistry registry(2, 100);
    const auto make = [&] { return std::make_shared<ClsFlightData>(state, reporter); };
    const auto a1 = registry.add(QStringLiteral(":1.5"), make());
    const auto a2 = registry.add(QStringLiteral(":1.5"), make());
    EXPECT_FALSE(registry.add(QStringLiteral(":1.5"), make()));
    const auto b1 = registry.add(QStringLiteral(":1.6"), make());
    ASSERT_TRUE(a1 && a2 && b1);
    EXPECT_EQ(registry.count(), 3);

    // Frees one of the owner's two places, so the add that follows succeeds.
    EXPECT_TRUE(registry.remove(*a1));
    const auto a3 = registry.add(QStringLiteral(":1.5"), make());
    ASSERT_TRUE(a3);
    // Ids rise across all owners, so the new id is above that of :1.6 and the removed id finds
    // nothing instead of a newer object.
    EXPECT_GT(*a3, *b1);
    EXPECT_EQ(registry.find(*a1), nullptr);

    // Returns how many objects went: a2 and a3, since a1 was removed before.
    EXPECT_EQ(registry.removeOwner(QStringLiteral(":1.5")), 2);
    EXPECT_EQ(registry.count(), 1);
    EXPECT_EQ(registry.countOf(QStringLiteral(":1.5")), 0);
    EXPECT_NE(registry.find(*b1), nullptr);

    // One object is left, so a total of 2 admits one more. The add for :1.8 then fails although
    // that owner holds nothing.
    registry.setCapTotal(2);
    EXPECT_TRUE(registry.add(QStringLiteral(":1.7"), make()));
    EXPECT_TRUE(registry.isFull());
    EXPECT_FALSE(registry.add(QStringLiteral(":1.8"), make()))
        << "a new owner too stops at the total";
}

} // namespace
} // namespace zavrix
