#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zavrix {

// The value types of the class's members, by their automation names.
enum class ValueType {
    Single,     // 32-bit IEEE 754; D-Bus "d", widened and narrowed bit for bit
    Long,       // 32-bit signed; D-Bus "i"
    Integer,    // 16-bit signed, only the readers' index; D-Bus "n"
    Boolean,    // D-Bus "b"
    Text,       // D-Bus "s"
    RecordText, // text that may hold NUL characters, one byte per character; D-Bus "ay"
};

enum class MemberKind { Property, Method };

// Where a property's value comes from.
enum class PropertySource {
    Stored,           // the object's own storage
    SimActive,        // live: whether the simulator's area is open; writes are ignored
    MemoryModel,      // live: the current memory-model code; writes are ignored
    ClassDescription, // the constant "FlightData"; writes are ignored
};

// The five indexed RWR readers, in member-table order.
enum class RwrReader { Bearing, MissileActivity, MissileLaunch, Selected, Lethality };
inline constexpr std::size_t kRwrReaderCount = 5;

enum class MethodAction { FillFlightData, ReadRwr };

struct MemberInfo {
    std::string_view name;
    std::uint32_t id;
    MemberKind kind;
    // Property: its type. Method: the result type, or nothing.
    std::optional<ValueType> type;
    // Property: the write's value parameter. Method: its one parameter, if any.
    std::string_view parameter;
    std::optional<ValueType> parameterType;
    PropertySource source = PropertySource::Stored;
    // Stored properties: index into the object's numeric or text storage.
    std::size_t slot = 0;
    MethodAction action = MethodAction::FillFlightData;
    RwrReader reader = RwrReader::Bearing;

    constexpr bool isProperty() const { return kind == MemberKind::Property; }
    constexpr bool isStored() const { return isProperty() && source == PropertySource::Stored; }
};

inline constexpr std::size_t kPropertyCount = 81;
inline constexpr std::size_t kMethodCount = 6;
inline constexpr std::size_t kMemberCount = kPropertyCount + kMethodCount;
inline constexpr std::size_t kStoredNumberCount = 74; // singles and longs with storage
inline constexpr std::size_t kStoredTextCount = 4;    // DEDLines, Invert, PFLLines, PFLInvert

// The one description of the class: the 81 properties in member-id order (0x68030050 down to
// 0x68030000), then the six methods (0x60030051 to 0x60030056). Introspection, the by-id
// dispatch, the operation order and the object storage are all derived from it.
extern const std::array<MemberInfo, kMemberCount> kMembers;

const MemberInfo* memberById(std::uint32_t id);
const MemberInfo* memberByName(std::string_view name);
const MemberInfo* propertyByName(std::string_view name);
const MemberInfo& readerMember(RwrReader reader);

// The early-bound operation order: for each property its write then its read, then the six
// methods; 168 in all. Slot i of the interface's own table follows IUnknown's three and
// IDispatch's four operations.
enum class OperationKind { Put, Get, Call };
struct Operation {
    const MemberInfo* member;
    OperationKind kind;
};
inline constexpr std::size_t kOperationCount = 2 * kPropertyCount + kMethodCount;
const std::array<Operation, kOperationCount>& operations();
// The operation index of a member's put, get or call; nullopt when the member has no such one.
std::optional<std::size_t> operationIndex(const MemberInfo& member, OperationKind kind);

// "single", "long", "integer", "Boolean", "text"
std::string_view typeWord(ValueType type);
// The D-Bus signature of a value of this type.
std::string_view dbusSignature(ValueType type);

} // namespace zavrix
