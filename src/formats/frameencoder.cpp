/*
 * Turns one flight record into the text frame, driven by a table rather than by code per field.
 * The table of a layout gives each element's kind and its byte offset in the record; encodeFrame
 * walks it in order and formats or copies every value from the record's raw bytes into the
 * caller's buffer. A field the layout lacks still takes its place as "0", so a value keeps its
 * index under either layout.
 */
#include "formats/frameencoder.h"

#include <cstring>
#include <stdexcept>
#include <variant>

namespace zavrix {
namespace {

using Table = std::array<FrameElement, FrameFields::kElementCount>;

// Measures the distance on a real object, because member pointers of different types could not
// share one table column while a plain offset can.
template <class Member> std::size_t offsetIn(Member FlightRecord::*member) {
    static const FlightRecord probe{};
    return static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                                    reinterpret_cast<const char*>(&probe));
}

ElementKind kindOf(FieldType type) {
    switch (type) {
    case FieldType::Single:
        return ElementKind::Single;
    case FieldType::Long:
        return ElementKind::Long;
    case FieldType::Text:
        return ElementKind::Text;
    case FieldType::LongArray:
        return ElementKind::LongList;
    case FieldType::SingleArray:
        return ElementKind::SingleList;
    }
    return ElementKind::Zero;
}

// Every record field in record order except RWRObjectSpare, which no frame carries; a field
// the layout lacks becomes a zero element; the flag comes last.
Table buildTable(RecordLayout layout) {
    Table table{};
    std::size_t index = 0;
    for (const auto& field : kRecordFields) {
        if (field.name == "RWRObjectSpare")
            continue;
        // Checked before the write, so an added record field ends in an exception and not in a
        // write past the table.
        if (index >= table.size())
            throw std::logic_error("record has more fields than the frame has elements");
        const std::size_t offset =
            std::visit([](auto member) { return offsetIn(member); }, field.member);
        table[index++] = hasField(layout, field)
                             ? FrameElement{field.name, kindOf(field.type), offset}
                             : FrameElement{field.name, ElementKind::Zero, 0};
    }
    // Exactly one element must be left, the last, for the flag: 84 fields in elements 0 to 83,
    // SimActive in 84.
    if (index != table.size() - 1)
        throw std::logic_error("record fields do not fill the frame");
    table[index] = FrameElement{"SimActive", ElementKind::Flag, 0};
    return table;
}

// Copies the bytes instead of casting the pointer, which keeps clear of the alignment and aliasing
// rules.
template <class T> T load(const char* record, std::size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

} // namespace

// The first call builds both tables, whichever layout it asks for; the references stay valid
// afterwards.
const Table& frameElements(RecordLayout layout) {
    static const Table openFalcon = buildTable(RecordLayout::OpenFalcon);
    static const Table bms2 = buildTable(RecordLayout::Bms2);
    return layout == RecordLayout::Bms2 ? bms2 : openFalcon;
}

void encodeFrame(const FlightRecord& record, RecordLayout layout, bool simActive,
                 FrameFields& fields) {
    const Table& table = frameElements(layout);
    const std::size_t listLength = frameListLength(layout);
    const char* base = reinterpret_cast<const char*>(&record);
    char* out = fields.begin();
    for (int index = 0; index < FrameFields::kElementCount; ++index) {
        const FrameElement& element = table[static_cast<std::size_t>(index)];
        fields.markElement(index, out);
        *out++ = '\r';
        switch (element.kind) {
        case ElementKind::Single:
            // The writer may leave stray bytes behind the end it returns. The next separator or CR
            // overwrites them, so elements must be written strictly front to back.
            out = writeSingle(out, load<float>(base, element.recordOffset));
            break;
        case ElementKind::Long:
            out = writeLong(out, load<std::int32_t>(base, element.recordOffset));
            break;
        case ElementKind::Text:
            // Copied raw at full length, NULs and CRs included, so a reader has to count these
            // bytes instead of looking for a CR.
            std::memcpy(out, base + element.recordOffset, kTextLength);
            out += kTextLength;
            break;
        case ElementKind::Zero:
            *out++ = '0';
            break;
        case ElementKind::Flag:
            *out++ = simActive ? '1' : '0';
            break;
        case ElementKind::SingleList:
            for (std::size_t slot = 0; slot < listLength; ++slot) {
                if (slot != 0)
                    *out++ = '/';
                // Slots are four bytes wide: slot 3 lies 12 bytes after the array's start.
                out = writeSingle(out, load<float>(base, element.recordOffset + 4 * slot));
            }
            break;
        case ElementKind::LongList:
            for (std::size_t slot = 0; slot < listLength; ++slot) {
                if (slot != 0)
                    *out++ = '/';
                out = writeLong(out, load<std::int32_t>(base, element.recordOffset + 4 * slot));
            }
            break;
        }
    }
    // This extra mark gives the last element its end; without it element(84) would have no bound.
    fields.markElement(FrameFields::kElementCount, out);
    *out++ = '\r';
    fields.finish(out);
}

std::string frameBytes(const FlightRecord& record, RecordLayout layout, bool simActive) {
    FrameFields fields;
    encodeFrame(record, layout, simActive, fields);
    return std::string(fields.frame());
}

} // namespace zavrix
