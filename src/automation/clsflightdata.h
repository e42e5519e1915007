#pragma once

#include "automation/automationerror.h"
#include "automation/membertable.h"
#include "automation/singlebits.h"

#include "common/errorreport.h"
#include "common/failure.h"
#include "flightdata/flightdatastate.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

namespace zavrix {

// A property's value, one alternative per value type: single (as its bits), long, Boolean,
// text, and record text (bytes, one per character, NULs allowed).
using PropertyValue = std::variant<SingleBits, std::int32_t, bool, QString, QByteArray>;

// Which alternative of PropertyValue a type uses.
bool holdsType(const PropertyValue& value, ValueType type);

// The automation class clsFlightData: one object's storage and the behaviour of its 81
// properties and six methods, independent of how calls reach it. Every member is addressed
// through its row of kMembers.
class ClsFlightData {
public:
    // state and reporter belong to the program and outlive every object.
    ClsFlightData(const FlightDataState& state, ErrorReporter& reporter);

    // A property read. Stored properties return exactly what was last written or filled;
    // Zavrixy, FalconVersion and ClassDescription report the server's state at this moment.
    PropertyValue get(const MemberInfo& property) const;
    // Bytes a written record text may hold. The simulator's texts are 130 bytes; this is
    // generous, and keeps one client from parking megabytes in every object.
    static constexpr qsizetype kMaxWrittenTextBytes = 64 * 1024;

    // A property write. Throws FailureError (type mismatch, 13) when the value's type is not
    // the property's, and (out of string space, 14) for a text over kMaxWrittenTextBytes.
    // Writes to the three live properties are accepted and ignored.
    void put(const MemberInfo& property, const PropertyValue& value);

    // Copies the current memory model's record copy into this object. Never throws: a failure
    // is shown through the error reporter and the object keeps its previous values.
    void FillFlightData();

    // The element mnElement of a reader's array in the set of the current memory model.
    // Throws FailureError (subscript out of range, 9) outside 0..40 ("OF", "AF") or 0..20
    // ("BMS2").
    SingleBits readRwr(RwrReader reader, std::int16_t mnElement) const;

    // Test seam: the next FillFlightData fails with this failure while it makes the texts.
    void failNextFillForTest(Failure failure) { m_injectedFailure = std::move(failure); }

private:
    using RwrArray = std::array<std::uint32_t, kMaxRwrSlots>;
    using RwrSet = std::array<RwrArray, kRwrReaderCount>;

    struct Storage {
        std::array<std::uint32_t, kStoredNumberCount> numbers{}; // single bits or long
        std::array<QByteArray, kStoredTextCount> texts;
        std::array<RwrSet, kAllMemoryModels.size()> rwrSets{}; // one per memory model
    };

    void fillInto(Storage& next);

    const FlightDataState& m_state;
    ErrorReporter& m_reporter;
    Storage m_storage;
    std::optional<Failure> m_injectedFailure;
};

} // namespace zavrix
