/*
 * Compares the member table with a second, hand-written list of the same interface, so a change to
 * one without the other fails. Ids, names, types and parameters are checked row by row. Further
 * tests check what depends on the table: lookup by id, the numbering of operations and the
 * introspection XML. Position matters throughout, because the table holds the properties first and
 * the methods after them, and operation numbers follow from a member's index. Adding or moving a
 * member therefore means changing the lists here and the literal numbers 81, 162 and 168 together.
 */
#include "automation/introspection.h"
#include "automation/membertable.h"

#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zavrix {
namespace {

// One expected property, kept as plain strings so that the list does not depend on the enums of
// the table it checks.
struct PublishedProperty {
    // Ids fall by one from row to row, from 0x68030050 to 0x68030000, which makes 0x50 + 1 = 81
    // rows.
    std::uint32_t id;
    const char* name;
    const char* type;
    const char* writeParameter;
};

// The class's published interface, row by row in member-id order.
const PublishedProperty kPublishedProperties[] = {
    {0x68030050, "ShipNorth", "single", "vfSingle"},
    {0x6803004f, "ShipEast", "single", "vfSingle"},
    {0x6803004e, "ShipDown", "single", "vfSingle"},
    {0x6803004d, "ShipNorthRate", "single", "vfSingle"},
    {0x6803004c, "ShipEastRate", "single", "vfSingle"},
    {0x6803004b, "ShipDownRate", "single", "vfSingle"},
    {0x6803004a, "Alpha", "single", "vfSingle"},
    {0x68030049, "Beta", "single", "vfSingle"},
    {0x68030048, "Gamma", "single", "vfSingle"},
    {0x68030047, "Pitch", "single", "vfSingle"},
    {0x68030046, "Roll", "single", "vfSingle"},
    {0x68030045, "Yaw", "single", "vfSingle"},
    {0x68030044, "Mach", "single", "vfSingle"},
    {0x68030043, "KIAS", "single", "vfSingle"},
    {0x68030042, "VT", "single", "vfSingle"},
    {0x68030041, "GS", "single", "vfSingle"},
    {0x68030040, "WindOffset", "single", "vfSingle"},
    {0x6803003f, "NozzlePos", "single", "vfSingle"},
    {0x6803003e, "NozzlePos2", "single", "vfSingle"},
    {0x6803003d, "InternalFuel", "single", "vfSingle"},
    {0x6803003c, "ExternalFuel", "single", "vfSingle"},
    {0x6803003b, "FuelFlow", "single", "vfSingle"},
    {0x6803003a, "RPM", "single", "vfSingle"},
    {0x68030039, "RPM2", "single", "vfSingle"},
    {0x68030038, "FTIT", "single", "vfSingle"},
    {0x68030037, "FTIT2", "single", "vfSingle"},
    {0x68030036, "GearPos", "single", "vfSingle"},
    {0x68030035, "SpeedBrake", "single", "vfSingle"},
    {0x68030034, "EPUFuel", "single", "vfSingle"},
    {0x68030033, "OilPressure", "single", "vfSingle"},
    {0x68030032, "OilPressure2", "single", "vfSingle"},
    {0x68030031, "LightBits", "long", "vnLong"},
    {0x68030030, "HeadPitch", "single", "vfSingle"},
    {0x6803002f, "HeadRoll", "single", "vfSingle"},
    {0x6803002e, "HeadYaw", "single", "vfSingle"},
    {0x6803002d, "LightBits2", "long", "vnLong"},
    {0x6803002c, "LightBits3", "long", "vnLong"},
    {0x6803002b, "ChaffCount", "single", "vfSingle"},
    {0x6803002a, "FlareCount", "single", "vfSingle"},
    {0x68030029, "NoseGearPos", "single", "vfSingle"},
    {0x68030028, "LeftGearPos", "single", "vfSingle"},
    {0x68030027, "RightGearPos", "single", "vfSingle"},
    {0x68030026, "AdiIlsHorPos", "single", "vfSingle"},
    {0x68030025, "AdiIlsVerPos", "single", "vfSingle"},
    {0x68030024, "CourseState", "long", "vnLong"},
    {0x68030023, "HeadingState", "long", "vnLong"},
    {0x68030022, "TotalStates", "long", "vnLong"},
    {0x68030021, "CourseDeviation", "single", "vfSingle"},
    {0x68030020, "DesiredCourse", "single", "vfSingle"},
    {0x6803001f, "DistanceToBeacon", "single", "vfSingle"},
    {0x6803001e, "BearingToBeacon", "single", "vfSingle"},
    {0x6803001d, "CurrentHeading", "single", "vfSingle"},
    {0x6803001c, "DesiredHeading", "single", "vfSingle"},
    {0x6803001b, "DeviationLimit", "single", "vfSingle"},
    {0x6803001a, "HalfDeviationLimit", "single", "vfSingle"},
    {0x68030019, "LocalizerCourse", "single", "vfSingle"},
    {0x68030018, "AirBaseX", "single", "vfSingle"},
    {0x68030017, "AirBaseY", "single", "vfSingle"},
    {0x68030016, "TotalValues", "single", "vfSingle"},
    {0x68030015, "TrimPitch", "single", "vfSingle"},
    {0x68030014, "TrimRoll", "single", "vfSingle"},
    {0x68030013, "TrimYaw", "single", "vfSingle"},
    {0x68030012, "HSIBits", "long", "vnLong"},
    {0x68030011, "DEDLines", "text", "vsString"},
    {0x68030010, "Invert", "text", "vsString"},
    {0x6803000f, "PFLLines", "text", "vsString"},
    {0x6803000e, "PFLInvert", "text", "vsString"},
    {0x6803000d, "Zavrixy", "Boolean", "vbBoolean"},
    {0x6803000c, "FalconVersion", "text", "vsString"},
    {0x6803000b, "UFCTChan", "long", "vfLong"},
    {0x6803000a, "AUXTChan", "long", "vfLong"},
    {0x68030009, "RWRObjectCount", "long", "vnLong"},
    {0x68030008, "FWDFuel", "single", "vfSingle"},
    {0x68030007, "AFTFuel", "single", "vfSingle"},
    {0x68030006, "Total", "single", "vfSingle"},
    {0x68030005, "LightBitsSet", "long", "vfLong"},
    {0x68030004, "LightBits2Set", "long", "vfLong"},
    {0x68030003, "LightBits3Set", "long", "vfLong"},
    {0x68030002, "HSISet", "long", "vfLong"},
    {0x68030001, "VersionNum", "long", "vfLong"},
    {0x68030000, "ClassDescription", "text", "vsText"},
};

// One expected method. Its ids rise with the rows, from 0x60030051 to 0x60030056, unlike those of
// the properties.
struct PublishedMethod {
    std::uint32_t id;
    const char* name;
    const char* parameter; // "" when none
};

const PublishedMethod kPublishedMethods[] = {
    {0x60030051, "FillFlightData", ""},           {0x60030052, "Bearing", "mnElement"},
    {0x60030053, "MissileActivity", "mnElement"}, {0x60030054, "MissileLaunch", "mnElement"},
    {0x60030055, "Selected", "mnElement"},        {0x60030056, "Lethality", "mnElement"},
};

// Texts that may carry NULs travel as bytes; every other type has one D-Bus type.
std::string expectedSignature(const PublishedProperty& p) {
    // The name has to decide first, because the list calls these four text just like the others:
    // DEDLines gives ay, while FalconVersion gives s.
    const std::set<std::string> recordTexts{"DEDLines", "Invert", "PFLLines", "PFLInvert"};
    if (recordTexts.count(p.name))
        return "ay";
    // Copied into a std::string so that == compares characters and not pointers.
    const std::string type = p.type;
    // Any word other than single, long or Boolean ends up as s, so a new type word needs its own
    // branch here.
    return type == "single" ? "d" : type == "long" ? "i" : type == "Boolean" ? "b" : "s";
}

TEST(MemberTable, PropertiesMatchThePublishedInterface) {
    // Must hold before the loop, which indexes both lists with the same i.
    ASSERT_EQ(std::size(kPublishedProperties), kPropertyCount);
    for (std::size_t i = 0; i < kPropertyCount; ++i) {
        const PublishedProperty& expected = kPublishedProperties[i];
        const MemberInfo& member = kMembers[i];
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(member.kind, MemberKind::Property);
        EXPECT_EQ(member.id, expected.id);
        EXPECT_EQ(member.name, expected.name);
        // Stops the test when there is no type, since the next lines dereference it.
        ASSERT_TRUE(member.type);
        EXPECT_EQ(typeWord(*member.type), expected.type);
        EXPECT_EQ(dbusSignature(*member.type), expectedSignature(expected));
        EXPECT_EQ(member.parameter, expected.writeParameter);
        // Compares addresses: the lookup must return the entry in kMembers itself, not an equal
        // copy.
        EXPECT_EQ(memberById(expected.id), &member);
    }
}

TEST(MemberTable, MethodsMatchThePublishedInterface) {
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        const PublishedMethod& expected = kPublishedMethods[i];
        // Methods start right after the last property, so the method at i = 0 is kMembers[81].
        const MemberInfo& member = kMembers[kPropertyCount + i];
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(member.kind, MemberKind::Method);
        EXPECT_EQ(member.id, expected.id);
        EXPECT_EQ(member.name, expected.name);
        EXPECT_EQ(member.parameter, expected.parameter);
        // Separates the five methods that take an element index from FillFlightData, which has
        // neither a parameter nor a result.
        const bool isReader = std::string(expected.parameter) == "mnElement";
        // An empty optional compares unequal to any value, so for FillFlightData both sides are
        // false here and in the next check.
        EXPECT_EQ(member.parameterType == ValueType::Integer, isReader);
        EXPECT_EQ(member.type == ValueType::Single, isReader);
        EXPECT_EQ(memberById(expected.id), &member);
    }
    // These four ids lie directly above and below the two ranges, so a lookup that is off by one
    // at either end returns a member and fails.
    EXPECT_EQ(memberById(0x68030051), nullptr);
    EXPECT_EQ(memberById(0x6802ffff), nullptr);
    EXPECT_EQ(memberById(0x60030050), nullptr);
    EXPECT_EQ(memberById(0x60030057), nullptr);
}

TEST(MemberTable, OnlyThreePropertiesReportServerState) {
    std::vector<std::string> live;
    for (const auto& member : kMembers) {
        if (member.isProperty() && !member.isStored())
            live.emplace_back(member.name);
    }
    // Comparing whole vectors also fixes the number and the table order of the live properties, so
    // a newly added one fails until it is listed here.
    EXPECT_EQ(live, (std::vector<std::string>{"Zavrixy", "FalconVersion", "ClassDescription"}));
}

TEST(MemberTable, OperationOrderIsPutThenGetPerPropertyThenMethods) {
    const auto& ops = operations();
    // 81 properties with two operations each and 6 methods with one each: 162 + 6 = 168.
    ASSERT_EQ(ops.size(), 168u);
    for (std::size_t i = 0; i < kPropertyCount; ++i) {
        // For example, LightBits at index 31 has its put at 62 and its get at 63.
        EXPECT_EQ(ops[2 * i].member, &kMembers[i]);
        EXPECT_EQ(ops[2 * i].kind, OperationKind::Put);
        EXPECT_EQ(ops[2 * i + 1].member, &kMembers[i]);
        EXPECT_EQ(ops[2 * i + 1].kind, OperationKind::Get);
    }
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        // The first 162 operations belong to the properties, so FillFlightData is operation 162
        // and Lethality is 167.
        EXPECT_EQ(ops[162 + i].member->name, kPublishedMethods[i].name);
        EXPECT_EQ(ops[162 + i].kind, OperationKind::Call);
    }
    // operationIndex must be the exact inverse of the list: looking up the member and kind at
    // position i gives i again.
    for (std::size_t i = 0; i < ops.size(); ++i)
        EXPECT_EQ(operationIndex(*ops[i].member, ops[i].kind), i);
}

// What the bus shows a client is generated from the table: every member in order, with its
// id, its D-Bus type, its write parameter and its operation numbers.
TEST(MemberTable, IntrospectionCarriesEveryMemberWithItsId) {
    // The generated XML is read back with a parser, so the test depends on its elements and
    // attributes and not on its spacing.
    QXmlStreamReader xml(objectIntrospection());
    struct Seen {
        std::string element, name, type;
        std::map<std::string, std::string> annotations;
        std::vector<std::string> args;
    };
    std::vector<Seen> members;
    // Set anew at each interface element, so members of other interfaces in the same document are
    // left out.
    bool inClassInterface = false;
    while (!xml.atEnd()) {
        xml.readNext();
        // Elements arrive in document order, so an annotation or arg belongs to the member pushed
        // last. This is why back() is used and why nesting needs no tracking.
        if (xml.isStartElement()) {
            const auto name = xml.name().toString().toStdString();
            // Reads from the element the parser is on now, and gives an empty string when the
            // attribute is absent, as for the type of a method.
            const auto attr = [&](const char* a) {
                return xml.attributes().value(QLatin1String(a)).toString().toStdString();
            };
            if (name == "interface")
                inClassInterface = attr("name") == "Zavrix._clsFlightData";
            else if (inClassInterface && (name == "property" || name == "method"))
                members.push_back({name, attr("name"), attr("type"), {}, {}});
            else if (inClassInterface && name == "annotation" && !members.empty())
                members.back().annotations[attr("name")] = attr("value");
            else if (inClassInterface && name == "arg")
                members.back().args.push_back(attr("name") + ":" + attr("type") + ":" +
                                              attr("direction"));
        }
    }
    // atEnd() is also true after a parse error, so the loop can stop early on malformed XML. This
    // tells that case from a complete document.
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    // Guards the indexing below, which reaches up to members[kMemberCount + 1].
    ASSERT_EQ(members.size(), kMemberCount + 2); // plus Release and Invoke
    for (std::size_t i = 0; i < kMemberCount; ++i) {
        const MemberInfo& m = kMembers[i];
        const Seen& seen = members[i];
        SCOPED_TRACE(std::string(m.name));
        EXPECT_EQ(seen.name, m.name);
        // Needs 11 characters: 0x, eight digits and the closing NUL. The padding matters because
        // the annotation is compared as text.
        char id[16];
        std::snprintf(id, sizeof id, "0x%08x", m.id);
        // at() throws when the annotation is absent, which fails the test, whereas operator[]
        // would insert an empty entry.
        EXPECT_EQ(seen.annotations.at("Zavrix.MemberId"), id);
        if (m.isProperty()) {
            EXPECT_EQ(seen.element, "property");
            EXPECT_EQ(seen.type, dbusSignature(*m.type));
            EXPECT_EQ(seen.annotations.at("Zavrix.WriteParameter"), m.parameter);
            // The last property, at i = 80, has put 160 and get 161, so the methods continue at
            // 162 without a gap.
            EXPECT_EQ(seen.annotations.at("Zavrix.PutOperation"), std::to_string(2 * i));
            EXPECT_EQ(seen.annotations.at("Zavrix.GetOperation"), std::to_string(2 * i + 1));
        } else {
            EXPECT_EQ(seen.element, "method");
            // i counts all members, so the 81 properties are taken off again: Bearing at i = 82
            // gives 163.
            EXPECT_EQ(seen.annotations.at("Zavrix.Operation"), std::to_string(162 + i - 81));
            // Each arg is joined as name:type:direction. In D-Bus terms n is a 16-bit integer and
            // d a double, the type that carries singles.
            if (m.parameterType)
                EXPECT_EQ(seen.args, (std::vector<std::string>{"mnElement:n:in", "result:d:out"}));
            else
                EXPECT_TRUE(seen.args.empty());
        }
    }
    // The two members that are not in the table must come after all of those that are, or the
    // positions checked above would shift.
    EXPECT_EQ(members[kMemberCount].name, "Release");
    EXPECT_EQ(members[kMemberCount + 1].name, "Invoke");
    // The signatures are an unsigned 32-bit id, a byte for the kind, an array of variants for the
    // arguments and one variant as the result.
    EXPECT_EQ(
        members[kMemberCount + 1].args,
        (std::vector<std::string>{"memberId:u:in", "kind:y:in", "args:av:in", "result:v:out"}));
}

} // namespace
} // namespace zavrix
