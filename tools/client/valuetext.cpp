/*
 * Renders values received over the panel link as text for the output. panelValueText looks up the
 * field's type and checks the byte count before it decodes, so the helpers that read four bytes at
 * a time stay within the span. What doesn't fit its type goes through hexBytes instead.
 */
#include "valuetext.h"

#include "flightdata/recordfields.h"
#include "flightdata/valuewatch.h"
#include "formats/numbertext.h"
#include "formats/panelwire.h"

#include <bit>
#include <cstdio>

namespace zavrix {
namespace {

// Assembles the bytes lowest first, whatever the host's byte order: 01 02 00 00 gives 513. The
// caller must provide four readable bytes.
std::uint32_t readLE32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// The same four bytes serve both types: 00 00 80 3F is 1 as a single and 1065353216 as a long.
std::string numberText(bool single, const std::uint8_t* p) {
    char text[kNumberWriteRoom];
    const std::uint32_t bits = readLE32(p);
    const char* end = single ? writeSingle(text, std::bit_cast<float>(bits))
                             : writeLong(text, static_cast<std::int32_t>(bits));
    return std::string(text, static_cast<std::size_t>(end - text));
}

} // namespace

std::string quotedText(std::string_view bytes) {
    std::string out = "\"";
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xE9 would be sign-extended and print as ffffffe9,
        // overrunning the two digits that hex has room for.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\0':
            out += "\\0";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (byte >= 0x20 && byte < 0x7f) {
                out += c;
            } else {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", byte);
                out += hex;
            }
        }
    }
    return out + "\"";
}

std::string hexBytes(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Two digits and a separator per byte.
    out.reserve(bytes.size() * 3);
    for (const std::uint8_t byte : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", byte);
        if (!out.empty())
            out += ' ';
        out += hex;
    }
    return out;
}

std::string panelValueText(std::uint8_t field, std::uint8_t part,
                           std::span<const std::uint8_t> bytes) {
    // Tested before the field id, so even an unknown field without bytes reads "absent".
    if (bytes.empty())
        return "absent";
    const auto unexpected = [&] {
        return "unexpected " + std::to_string(bytes.size()) + " bytes: " + hexBytes(bytes);
    };
    if (field >= kRecordFields.size())
        return unexpected();
    const FieldType type = kRecordFields[field].type;
    const bool whole = part == panelwire::kWholeField;
    switch (type) {
    case FieldType::Single:
    case FieldType::Long:
        return bytes.size() == 4 ? numberText(type == FieldType::Single, bytes.data())
                                 : unexpected();
    case FieldType::Text:
        if (bytes.size() != (whole ? kTextLength : kTextLineLength))
            return unexpected();
        return quotedText(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    case FieldType::LongArray:
    case FieldType::SingleArray: {
        // A whole array may have any number of slots, since its length is not fixed here: 12 bytes
        // give three numbers. A single slot must be exactly four bytes.
        if (bytes.size() % 4 != 0 || (!whole && bytes.size() != 4))
            return unexpected();
        std::string out;
        for (std::size_t at = 0; at < bytes.size(); at += 4) {
            if (at > 0)
                out += '/';
            out += numberText(type == FieldType::SingleArray, bytes.data() + at);
        }
        return out;
    }
    }
    // Reached only by a type that no case handles, as each case returns.
    return unexpected();
}

} // namespace zavrix
