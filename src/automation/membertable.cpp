/*
 * Holds the table of the class's members and answers lookups in it by id, name, reader and
 * operation. Row position carries much of the meaning: storage slots, member ids and operation
 * numbers follow from it, so several lookups are arithmetic and not searches. The table is
 * completed at compile time, and static assertions stop the build when its ids or slot counts no
 * longer fit the header's constants. Lookups return pointers or references into constant data,
 * valid for the whole run of the program.
 */
#include "automation/membertable.h"

namespace zavrix {
namespace {

// Short names that keep the type column of the table narrow; they are local to this source.
constexpr auto S = ValueType::Single;
constexpr auto L = ValueType::Long;
constexpr auto B = ValueType::Boolean;
constexpr auto T = ValueType::Text;
constexpr auto RT = ValueType::RecordText;
constexpr auto N = ValueType::Integer;

// The type is entered twice, as the property's own and as that of the value a write takes, so the
// two cannot differ. slot stays 0 until withSlots runs.
constexpr MemberInfo property(std::string_view name, std::uint32_t id, ValueType type,
                              std::string_view parameter,
                              PropertySource source = PropertySource::Stored) {
    MemberInfo member{name, id, MemberKind::Property, type, parameter, type};
    member.source = source;
    return member;
}

// With neither a result nor a parameter type, the row tells readers of the table that the call
// takes and returns nothing.
constexpr MemberInfo fillMethod(std::string_view name, std::uint32_t id) {
    MemberInfo member{name, id, MemberKind::Method, std::nullopt, {}, std::nullopt};
    member.action = MethodAction::FillFlightData;
    return member;
}

// The readers share one signature, a 16-bit index in and a single out; reader is what tells their
// rows apart at a call.
constexpr MemberInfo readerMethod(std::string_view name, std::uint32_t id, RwrReader reader) {
    MemberInfo member{name, id, MemberKind::Method, S, "mnElement", N};
    member.action = MethodAction::ReadRwr;
    member.reader = reader;
    return member;
}

// Names are turned into strings by the preprocessor, so the rows can list bare identifiers. LIVE
// also puts PropertySource:: in front of its last argument.
#define PROP(name, id, type, parameter) property(#name, id, type, #parameter)
#define LIVE(name, id, type, parameter, source)                                                    \
    property(#name, id, type, #parameter, PropertySource::source)

// Storage slots are handed out in table order: numbers and texts each count from 0.
constexpr std::array<MemberInfo, kMemberCount>
withSlots(std::array<MemberInfo, kMemberCount> members) {
    std::size_t numbers = 0;
    std::size_t texts = 0;
    for (auto& member : members) {
        // Live properties and methods use up no slot and keep 0, so slot means something only
        // after an isStored check.
        if (!member.isStored())
            continue;
        // The two counters run independently. DEDLines, in row 63, gets text slot 0, and UFCTChan,
        // in row 69, gets number slot 63, because four texts and two live properties stand before
        // it.
        member.slot = member.type == RT ? texts++ : numbers++;
    }
    return members;
}

} // namespace

// Declared extern in the header, so it is one object for the whole program.
constexpr std::array<MemberInfo, kMemberCount> kMembers = withSlots({{
    PROP(ShipNorth, 0x68030050, S, vfSingle),
    PROP(ShipEast, 0x6803004f, S, vfSingle),
    PROP(ShipDown, 0x6803004e, S, vfSingle),
    PROP(ShipNorthRate, 0x6803004d, S, vfSingle),
    PROP(ShipEastRate, 0x6803004c, S, vfSingle),
    PROP(ShipDownRate, 0x6803004b, S, vfSingle),
    PROP(Alpha, 0x6803004a, S, vfSingle),
    PROP(Beta, 0x68030049, S, vfSingle),
    PROP(Gamma, 0x68030048, S, vfSingle),
    PROP(Pitch, 0x68030047, S, vfSingle),
    PROP(Roll, 0x68030046, S, vfSingle),
    PROP(Yaw, 0x68030045, S, vfSingle),
    PROP(Mach, 0x68030044, S, vfSingle),
    PROP(KIAS, 0x68030043, S, vfSingle),
    PROP(VT, 0x68030042, S, vfSingle),
    PROP(GS, 0x68030041, S, vfSingle),
    PROP(WindOffset, 0x68030040, S, vfSingle),
    PROP(NozzlePos, 0x6803003f, S, vfSingle),
    PROP(NozzlePos2, 0x6803003e, S, vfSingle),
    PROP(InternalFuel, 0x6803003d, S, vfSingle),
    PROP(ExternalFuel, 0x6803003c, S, vfSingle),
    PROP(FuelFlow, 0x6803003b, S, vfSingle),
    PROP(RPM, 0x6803003a, S, vfSingle),
    PROP(RPM2, 0x68030039, S, vfSingle),
    PROP(FTIT, 0x68030038, S, vfSingle),
    PROP(FTIT2, 0x68030037, S, vfSingle),
    PROP(GearPos, 0x68030036, S, vfSingle),
    PROP(SpeedBrake, 0x68030035, S, vfSingle),
    PROP(EPUFuel, 0x68030034, S, vfSingle),
    PROP(OilPressure, 0x68030033, S, vfSingle),
    PROP(OilPressure2, 0x68030032, S, vfSingle),
    PROP(LightBits, 0x68030031, L, vnLong),
    PROP(HeadPitch, 0x68030030, S, vfSingle),
    PROP(HeadRoll, 0x6803002f, S, vfSingle),
    PROP(HeadYaw, 0x6803002e, S, vfSingle),
    PROP(LightBits2, 0x6803002d, L, vnLong),
    PROP(LightBits3, 0x6803002c, L, vnLong),
    PROP(ChaffCount, 0x6803002b, S, vfSingle),
    PROP(FlareCount, 0x6803002a, S, vfSingle),
    PROP(NoseGearPos, 0x68030029, S, vfSingle),
    PROP(LeftGearPos, 0x68030028, S, vfSingle),
    PROP(RightGearPos, 0x68030027, S, vfSingle),
    PROP(AdiIlsHorPos, 0x68030026, S, vfSingle),
    PROP(AdiIlsVerPos, 0x68030025, S, vfSingle),
    PROP(CourseState, 0x68030024, L, vnLong),
    PROP(HeadingState, 0x68030023, L, vnLong),
    PROP(TotalStates, 0x68030022, L, vnLong),
    PROP(CourseDeviation, 0x68030021, S, vfSingle),
    PROP(DesiredCourse, 0x68030020, S, vfSingle),
    PROP(DistanceToBeacon, 0x6803001f, S, vfSingle),
    PROP(BearingToBeacon, 0x6803001e, S, vfSingle),
    PROP(CurrentHeading, 0x6803001d, S, vfSingle),
    PROP(DesiredHeading, 0x6803001c, S, vfSingle),
    PROP(DeviationLimit, 0x6803001b, S, vfSingle),
    PROP(HalfDeviationLimit, 0x6803001a, S, vfSingle),
    PROP(LocalizerCourse, 0x68030019, S, vfSingle),
    PROP(AirBaseX, 0x68030018, S, vfSingle),
    PROP(AirBaseY, 0x68030017, S, vfSingle),
    PROP(TotalValues, 0x68030016, S, vfSingle),
    PROP(TrimPitch, 0x68030015, S, vfSingle),
    PROP(TrimRoll, 0x68030014, S, vfSingle),
    PROP(TrimYaw, 0x68030013, S, vfSingle),
    PROP(HSIBits, 0x68030012, L, vnLong),
    PROP(DEDLines, 0x68030011, RT, vsString),
    PROP(Invert, 0x68030010, RT, vsString),
    PROP(PFLLines, 0x6803000f, RT, vsString),
    PROP(PFLInvert, 0x6803000e, RT, vsString),
    LIVE(Zavrixy, 0x6803000d, B, vbBoolean, SimActive),
    LIVE(FalconVersion, 0x6803000c, T, vsString, MemoryModel),
    PROP(UFCTChan, 0x6803000b, L, vfLong),
    PROP(AUXTChan, 0x6803000a, L, vfLong),
    PROP(RWRObjectCount, 0x68030009, L, vnLong),
    PROP(FWDFuel, 0x68030008, S, vfSingle),
    PROP(AFTFuel, 0x68030007, S, vfSingle),
    PROP(Total, 0x68030006, S, vfSingle),
    PROP(LightBitsSet, 0x68030005, L, vfLong),
    PROP(LightBits2Set, 0x68030004, L, vfLong),
    PROP(LightBits3Set, 0x68030003, L, vfLong),
    PROP(HSISet, 0x68030002, L, vfLong),
    PROP(VersionNum, 0x68030001, L, vfLong),
    LIVE(ClassDescription, 0x68030000, T, vsText, ClassDescription),
    fillMethod("FillFlightData", 0x60030051),
    readerMethod("Bearing", 0x60030052, RwrReader::Bearing),
    readerMethod("MissileActivity", 0x60030053, RwrReader::MissileActivity),
    readerMethod("MissileLaunch", 0x60030054, RwrReader::MissileLaunch),
    readerMethod("Selected", 0x60030055, RwrReader::Selected),
    readerMethod("Lethality", 0x60030056, RwrReader::Lethality),
}});

#undef PROP
#undef LIVE

namespace {

// Counts record texts when text is true, and stored singles and longs when it is false.
constexpr std::size_t countStored(bool text) {
    std::size_t count = 0;
    for (const auto& member : kMembers)
        count += member.isStored() && ((member.type == RT) == text) ? 1 : 0;
    return count;
}
// ClsFlightData sizes its arrays by these constants, and slots count up from 0 without gaps, so
// equal counts keep each slot inside its array. The 81 properties less 3 live ones make 74 numbers
// and 4 texts.
static_assert(countStored(false) == kStoredNumberCount);
static_assert(countStored(true) == kStoredTextCount);

// Proves the arithmetic memberById relies on: property ids fall by one per row, down to 0x68030000
// in row 80, and method ids rise by one from row 81. A row inserted or swapped without fitting ids
// fails the build.
constexpr bool idsFollowTheirRows() {
    for (std::size_t i = 0; i < kPropertyCount; ++i) {
        if (kMembers[i].kind != MemberKind::Property || kMembers[i].id != 0x68030050u - i)
            return false;
    }
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        const auto& member = kMembers[kPropertyCount + i];
        if (member.kind != MemberKind::Method || member.id != 0x60030051u + i)
            return false;
    }
    return true;
}
static_assert(idsFollowTheirRows());

// Properties add two entries and methods one, which fills the array exactly: 2 * 81 + 6 = 168.
// operationIndex computes the same positions by formula, so a change of order here has to be made
// there too.
std::array<Operation, kOperationCount> buildOperations() {
    std::array<Operation, kOperationCount> ops{};
    std::size_t next = 0;
    for (const auto& member : kMembers) {
        if (member.isProperty()) {
            ops[next++] = {&member, OperationKind::Put};
            ops[next++] = {&member, OperationKind::Get};
        } else {
            ops[next++] = {&member, OperationKind::Call};
        }
    }
    return ops;
}

} // namespace

// Both ranges are tested before the subtraction, which is unsigned and would wrap for an id
// outside them. 0x6803004f gives row 1 and 0x60030052 gives row 82, Bearing; an id in neither
// range gives null.
const MemberInfo* memberById(std::uint32_t id) {
    // Properties count down from 0x68030050, methods up from 0x60030051.
    if (id <= 0x68030050u && id >= 0x68030050u - (kPropertyCount - 1))
        return &kMembers[0x68030050u - id];
    if (id >= 0x60030051u && id < 0x60030051u + kMethodCount)
        return &kMembers[kPropertyCount + (id - 0x60030051u)];
    return nullptr;
}

// Compares names exactly, case included, row by row, and gives null when none matches.
const MemberInfo* memberByName(std::string_view name) {
    for (const auto& member : kMembers) {
        if (member.name == name)
            return &member;
    }
    return nullptr;
}

// A method's name counts as unknown here, so "Bearing" gives null although memberByName finds it.
const MemberInfo* propertyByName(std::string_view name) {
    const MemberInfo* member = memberByName(name);
    return member && member->isProperty() ? member : nullptr;
}

const MemberInfo& readerMember(RwrReader reader) {
    // The 1 skips FillFlightData, the first method: Selected has the value 3 and lands in row 81 +
    // 1 + 3 = 85. The order of RwrReader must therefore match the last five rows, which the id
    // check does not test.
    return kMembers[kPropertyCount + 1 + static_cast<std::size_t>(reader)];
}

const std::array<Operation, kOperationCount>& operations() {
    static const std::array<Operation, kOperationCount> ops = buildOperations();
    return ops;
}

std::optional<std::size_t> operationIndex(const MemberInfo& member, OperationKind kind) {
    // The row comes from the address, so member must be an element of kMembers itself; a copy of a
    // row would give a meaningless distance.
    const auto row = static_cast<std::size_t>(&member - kMembers.data());
    if (member.isProperty()) {
        if (kind == OperationKind::Call)
            return std::nullopt;
        // Alpha, in row 6, has its put at 12 and its get at 13.
        return 2 * row + (kind == OperationKind::Get ? 1 : 0);
    }
    if (kind != OperationKind::Call)
        return std::nullopt;
    // Lethality, in row 86, gets 162 + 5 = 167, the last index.
    return 2 * kPropertyCount + (row - kPropertyCount);
}

// Both text types give the same word, so the word alone does not tell how a value travels;
// dbusSignature does. A value outside the enum gives an empty view.
std::string_view typeWord(ValueType type) {
    switch (type) {
    case ValueType::Single:
        return "single";
    case ValueType::Long:
        return "long";
    case ValueType::Integer:
        return "integer";
    case ValueType::Boolean:
        return "Boolean";
    case ValueType::Text:
    case ValueType::RecordText:
        return "text";
    }
    return {};
}

// The signatures have to agree with the variants that are actually sent, since introspection
// announces them to clients. Record text is a byte array because a D-Bus string cannot contain NUL
// characters.
std::string_view dbusSignature(ValueType type) {
    switch (type) {
    case ValueType::Single:
        return "d";
    case ValueType::Long:
        return "i";
    case ValueType::Integer:
        return "n";
    case ValueType::Boolean:
        return "b";
    case ValueType::Text:
        return "s";
    case ValueType::RecordText:
        return "ay";
    }
    return {};
}

} // namespace zavrix
