/*
 * Keeps one automation object's values and serves its property reads, writes, fills and array
 * reads. A fill takes the current memory model's record from the shared state, copies its fields
 * by a plan derived from kMembers into a scratch storage, and then replaces the object's own
 * storage with it. Reads and writes of stored properties touch only that storage, through the slot
 * in the member's row, so they see nothing new from the simulator until the next fill. Before any
 * fill or write, numbers are 0 and texts empty. Singles stay raw 32-bit patterns throughout.
 */
#include "automation/clsflightdata.h"

#include "common/overloaded.h"

#include "flightdata/recordfields.h"

#include <QLoggingCategory>

#include <bit>
#include <vector>

Q_LOGGING_CATEGORY(lcObject, "zavrix.automation.object", QtWarningMsg)

namespace zavrix {
namespace {

// The source named in the failures the class raises itself.
const QString kClassSource = QStringLiteral("Zavrix");

// Each stored property takes the record field of its own name; the record table knows which
// layouts carry it, so the second-engine values read 0 under "OF" and "AF".
struct FillStep {
    const MemberInfo* property;
    const RecordField* field;
};

// Pairs each stored property with its record field once, on the first call, so later fills need no
// lookups by name. The steps hold pointers, so the member and field tables must stay in place for
// the whole run.
const std::vector<FillStep>& fillPlan() {
    static const std::vector<FillStep> plan = [] {
        std::vector<FillStep> steps;
        for (const auto& member : kMembers) {
            // Methods and live properties own no storage slot; their default slot 0 would
            // overwrite another member's value.
            if (!member.isStored())
                continue;
            const RecordField* field = findField(member.name);
            Q_ASSERT_X(field, "fillPlan", "a stored property without a record field");
            steps.push_back({&member, field});
        }
        return steps;
    }();
    return plan;
}

// Finds the record array behind a reader, with the lookups cached after the first call. The
// enumerator's value is the index, so the enumerators must run from 0 without gaps.
const RecordField& recordArray(RwrReader reader) {
    static const std::array<const RecordField*, kRwrReaderCount> arrays = [] {
        std::array<const RecordField*, kRwrReaderCount> fields{};
        for (std::size_t i = 0; i < kRwrReaderCount; ++i)
            fields[i] = findField(readerMember(static_cast<RwrReader>(i)).name);
        return fields;
    }();
    return *arrays[static_cast<std::size_t>(reader)];
}

FailureError typeMismatch(const MemberInfo& property) {
    return FailureError(
        Failure{QStringLiteral("Type mismatch: %1 takes a %2")
                    .arg(QLatin1String(property.name), QLatin1String(typeWord(*property.type))),
                automationerr::TypeMismatch,
                kClassSource,
                {},
                0});
}

} // namespace

// Integer has no alternative in PropertyValue, as it is only the type of the readers' index, so no
// value ever matches it.
bool holdsType(const PropertyValue& value, ValueType type) {
    switch (type) {
    case ValueType::Single:
        return std::holds_alternative<SingleBits>(value);
    case ValueType::Long:
        return std::holds_alternative<std::int32_t>(value);
    case ValueType::Boolean:
        return std::holds_alternative<bool>(value);
    case ValueType::Text:
        return std::holds_alternative<QString>(value);
    case ValueType::RecordText:
        return std::holds_alternative<QByteArray>(value);
    case ValueType::Integer:
        return false;
    }
    return false;
}

ClsFlightData::ClsFlightData(const FlightDataState& state, ErrorReporter& reporter)
    : m_state(state)
    , m_reporter(reporter) {}

// Live sources answer from the shared state or a constant and return early; only stored properties
// go on to the second switch, where the type decides between the number and text storage.
PropertyValue ClsFlightData::get(const MemberInfo& property) const {
    Q_ASSERT(property.isProperty());
    switch (property.source) {
    case PropertySource::SimActive:
        return m_state.simActive();
    case PropertySource::MemoryModel: {
        const std::string_view code = m_state.memoryModelCode();
        // The size is passed along because a string_view need not end in a NUL.
        return QString::fromLatin1(code.data(), static_cast<qsizetype>(code.size()));
    }
    case PropertySource::ClassDescription:
        return QStringLiteral("FlightData");
    case PropertySource::Stored:
        break;
    }
    switch (*property.type) {
    case ValueType::Single:
        return SingleBits{m_storage.numbers[property.slot]};
    case ValueType::Long:
        // Longs share the unsigned slots with singles; the cast restores the sign, so 0xFFFFFFFF
        // reads as -1.
        return static_cast<std::int32_t>(m_storage.numbers[property.slot]);
    case ValueType::RecordText:
        return m_storage.texts[property.slot];
    default:
        break;
    }
    Q_UNREACHABLE();
    return {};
}

// Both checks come before the test for a stored property, so a value of the wrong type is refused
// even where a valid write would be ignored.
void ClsFlightData::put(const MemberInfo& property, const PropertyValue& value) {
    Q_ASSERT(property.isProperty());
    if (!holdsType(value, *property.type))
        throw typeMismatch(property);
    // The limit itself is allowed: 65536 bytes pass, 65537 throw.
    if (const auto* text = std::get_if<QByteArray>(&value);
        text && text->size() > kMaxWrittenTextBytes) {
        throw FailureError(Failure{QStringLiteral("Out of string space: %1 holds at most %2 "
                                                  "bytes, not %3")
                                       .arg(QLatin1String(property.name))
                                       .arg(kMaxWrittenTextBytes)
                                       .arg(text->size()),
                                   automationerr::OutOfStringSpace,
                                   kClassSource,
                                   {},
                                   0});
    }
    if (!property.isStored())
        return;
    // The type check above has settled which alternative arrives. The empty Boolean and text
    // handlers exist because std::visit must cover every alternative.
    std::visit(Overloaded{
                   [&](SingleBits single) { m_storage.numbers[property.slot] = single.bits; },
                   [&](std::int32_t number) {
                       m_storage.numbers[property.slot] = static_cast<std::uint32_t>(number);
                   },
                   [&](const QByteArray& text) { m_storage.texts[property.slot] = text; },
                   [](bool) {},
                   [](const QString&) {},
               },
               value);
}

void ClsFlightData::FillFlightData() {
    try {
        // Fill a copy and swap it in only when complete: a failure part-way leaves the object
        // with one whole earlier snapshot rather than a mix of two that the client, told the
        // call succeeded, could not detect.
        Storage next = m_storage;
        fillInto(next);
        m_storage = std::move(next);
    } catch (...) {
        // Must run inside the catch block, while the exception is still the current one.
        const Failure failure = failureFromCurrentException(kClassSource);
        try {
            m_reporter.show(reports::fillFlightData(failure));
        } catch (...) {
            qCWarning(lcObject) << "the FillFlightData error report could not be shown";
        }
    }
}

void ClsFlightData::fillInto(Storage& next) {
    // The model is read once, so that layout, record and array set all belong to the same one.
    const MemoryModel model = m_state.memoryModel();
    const RecordLayout layout = layoutOf(model);
    const FlightRecord& record = m_state.record(model);

    for (const FillStep& step : fillPlan()) {
        const std::size_t slot = step.property->slot;
        if (!hasField(layout, *step.field)) {
            // next starts as a copy of the old values, so without this a number filled under
            // another model would linger.
            next.numbers[slot] = 0;
            continue;
        }
        std::visit(Overloaded{
                       [&](float FlightRecord::*member) {
                           // Copies the bit pattern, not the numeric value: 1.0f is stored as
                           // 0x3F800000.
                           next.numbers[slot] = std::bit_cast<std::uint32_t>(record.*member);
                       },
                       [&](std::int32_t FlightRecord::*member) {
                           next.numbers[slot] = static_cast<std::uint32_t>(record.*member);
                       },
                       [&](RecordText FlightRecord::*member) {
                           if (m_injectedFailure) {
                               const Failure failure = *m_injectedFailure;
                               // Cleared before the throw, so only one fill fails and the next
                               // works normally.
                               m_injectedFailure.reset();
                               throw FailureError(failure);
                           }
                           // All 130 characters, the NULs after the text included.
                           const RecordText& text = record.*member;
                           // The explicit size keeps the copy from stopping at the first NUL.
                           next.texts[slot] = QByteArray(text.data(), text.size());
                       },
                       [](RwrLongs FlightRecord::*) {},
                       [](RwrSingles FlightRecord::*) {},
                   },
                   step.field->member);
    }

    // Every element of the model's arrays, the last one included; the other models' sets keep
    // what they hold.
    RwrSet& set = next.rwrSets[static_cast<std::size_t>(model)];
    // Elements from slotCount on are never written and stay 0.
    const std::size_t slotCount = rwrSlots(layout);
    for (std::size_t r = 0; r < kRwrReaderCount; ++r) {
        const auto* member =
            std::get_if<RwrSingles FlightRecord::*>(&recordArray(static_cast<RwrReader>(r)).member);
        Q_ASSERT(member);
        const RwrSingles& source = record.**member;
        for (std::size_t i = 0; i < slotCount; ++i)
            set[r][i] = std::bit_cast<std::uint32_t>(source[i]);
    }
}

// Uses the model current at the call, not the one of the last fill. After a model change the
// reader therefore sees the new model's set, which is all zeros until a fill has run under that
// model.
SingleBits ClsFlightData::readRwr(RwrReader reader, std::int16_t mnElement) const {
    const MemoryModel model = m_state.memoryModel();
    const auto slotCount = static_cast<int>(rwrSlots(model));
    // With 21 slots, 0 and 20 are accepted while -1 and 21 throw. The negative test must precede
    // the cast to size_t below, which would turn -1 into a huge index.
    if (mnElement < 0 || mnElement >= slotCount)
        throw FailureError(Failure{QStringLiteral("Subscript out of range"),
                                   errnum::SubscriptOutOfRange,
                                   kClassSource,
                                   {},
                                   0});
    const RwrSet& set = m_storage.rwrSets[static_cast<std::size_t>(model)];
    return SingleBits{set[static_cast<std::size_t>(reader)][static_cast<std::size_t>(mnElement)]};
}

} // namespace zavrix
