/*
 * Compares a parsed document with the record behind it and makes records that are hard to carry
 * through text. expectWholeDocument checks the list of keys first, then passes each field of the
 * layout to expectFieldValue, which picks the check from the type of the field's member pointer.
 * awkwardRecord fills a record by walking the same field table, so a field added there is both
 * filled and compared. The helpers share no state and report through the test framework. An ASSERT
 * leaves only the helper or lambda it stands in, so a caller that must stop has to look at
 * HasFailure.
 */
#pragma once

// Checks a flight-data JSON document against the record it was made from, bit for bit.

#include "common/overloaded.h"
#include "flightdata/flightrecord.h"
#include "flightdata/recordfields.h"
#include "formats/numbertext.h"
#include "rawjson.h"

#include <gtest/gtest.h>

#include <bit>

namespace zavrix::test {

// A single as the document writes it: a number with "." or one of the frame's strings.
inline void expectSingle(const RawJson& value, float expected, const std::string& where) {
    // Collects the text from either form, so one parser and one comparison serve numbers and
    // strings alike.
    std::string text;
    if (value.kind == RawJson::Kind::Number) {
        text = value.number;
        // A bare "1" would read back to the right value, but the format promises a point in every
        // single, so it counts as a failure.
        EXPECT_NE(text.find('.'), std::string::npos) << where << ": " << text << " has no '.'";
    } else {
        ASSERT_EQ(value.kind, RawJson::Kind::String) << where;
        text.assign(value.string.begin(), value.string.end());
        // Checks the spelling before parsing, so that an ordinary number wrapped in quotes is not
        // accepted. The NaN form carries its bits, as in NaN(0x7fc00001).
        EXPECT_TRUE(text == "Infinity" || text == "-Infinity" || text.starts_with("NaN(0x"))
            << where << ": " << text;
    }
    const std::optional<float> parsed = parseSingle(text);
    // Must hold before the optional is dereferenced in the next check.
    ASSERT_TRUE(parsed.has_value()) << where << ": " << text;
    // Compares bits because a NaN is not equal even to itself, while -0.0 and 0.0 compare as
    // equal: a float comparison would fail on correct NaNs and miss a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*parsed), std::bit_cast<std::uint32_t>(expected))
        << where << ": " << text;
}

inline void expectLong(const RawJson& value, std::int32_t expected, const std::string& where) {
    // For other kinds the number text is empty, so the kind is settled before parsing.
    ASSERT_EQ(value.kind, RawJson::Kind::Number) << where;
    EXPECT_EQ(parseLong(value.number), expected) << where << ": " << value.number;
}

// A text is compared at its full fixed length, NULs included. Each byte goes through unsigned
// char, so 0xff is expected as code 255 and not as a negative char.
inline void expectText(const RawJson& value, const RecordText& expected, const std::string& where) {
    ASSERT_EQ(value.kind, RawJson::Kind::String) << where;
    ASSERT_EQ(value.string.size(), expected.size()) << where;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(value.string[i], static_cast<unsigned char>(expected[i]))
            << where << " byte " << i;
}

inline void expectFieldValue(const RawJson& value, const FlightRecord& record, RecordLayout layout,
                             const RecordField& field) {
    const std::string where(field.name);
    // The record's arrays can be longer than the layout uses, so only this many slots are expected
    // in the document and compared.
    const std::size_t slotCount = rwrSlots(layout);
    // Each type a field's member can have needs its own lambda here; std::visit does not compile
    // if one has no match.
    std::visit(Overloaded{
                   [&](float FlightRecord::*m) { expectSingle(value, record.*m, where); },
                   [&](std::int32_t FlightRecord::*m) { expectLong(value, record.*m, where); },
                   [&](RecordText FlightRecord::*m) { expectText(value, record.*m, where); },
                   [&](RwrLongs FlightRecord::*m) {
                       ASSERT_EQ(value.kind, RawJson::Kind::Array) << where;
                       // The size is asserted before the loop, which indexes the document's items
                       // up to slotCount.
                       ASSERT_EQ(value.items.size(), slotCount) << where;
                       for (std::size_t i = 0; i < slotCount; ++i)
                           expectLong(value.items[i], (record.*m)[i],
                                      where + "[" + std::to_string(i) + "]");
                   },
                   [&](RwrSingles FlightRecord::*m) {
                       ASSERT_EQ(value.kind, RawJson::Kind::Array) << where;
                       ASSERT_EQ(value.items.size(), slotCount) << where;
                       for (std::size_t i = 0; i < slotCount; ++i)
                           expectSingle(value.items[i], (record.*m)[i],
                                        where + "[" + std::to_string(i) + "]");
                   },
               },
               field.member);
}

// The whole document: its head (/api/flightdata's is "api"; a stream's first message's is
// "api", "tick", "state", "age"), model, simActive, then exactly the layout's fields in table
// order.
inline void expectWholeDocument(const RawJson& document, const FlightRecord& record,
                                MemoryModel model, bool simActive,
                                std::vector<std::string> head = {"api"}) {
    // On any other kind find would return null for every key, and the lines below dereference its
    // results.
    ASSERT_EQ(document.kind, RawJson::Kind::Object);
    // The caller's head comes first and must contain "api", because that entry is read below for
    // every document.
    std::vector<std::string> expectedKeys = std::move(head);
    expectedKeys.insert(expectedKeys.end(), {"model", "simActive"});
    const RecordLayout layout = layoutOf(model);
    for (const RecordField& field : kRecordFields)
        if (hasField(layout, field))
            expectedKeys.emplace_back(field.name);
    // Comparing the whole list catches missing, extra, repeated and misplaced keys at once. It
    // also guarantees that each find below returns an entry.
    ASSERT_EQ(document.keys(), expectedKeys);
    EXPECT_EQ(document.find("api")->number, "1");
    const std::string_view code = modelCode(model);
    EXPECT_EQ(document.find("model")->string, std::u32string(code.begin(), code.end()));
    EXPECT_EQ(document.find("simActive")->kind, RawJson::Kind::Bool);
    EXPECT_EQ(document.find("simActive")->boolean, simActive);
    for (const RecordField& field : kRecordFields)
        if (hasField(layout, field))
            expectFieldValue(*document.find(field.name), record, layout, field);
}

// A record whose every value is hard to carry: NaN payloads (quiet and signalling, both
// signs), infinities, -0, the extremes of a single and of a long, and texts holding NUL, CR,
// quotes, backslashes and bytes over 127. `seed` varies it.
inline FlightRecord awkwardRecord(std::uint32_t seed) {
    // Kept as integers because a float literal cannot express a chosen NaN payload.
    static constexpr std::uint32_t kSingleBits[] = {
        0x7fc00000, 0xffc00000, 0x7fc00001, 0x7f800001, 0xff812345, 0x7f800000,
        0xff800000, 0x80000000, 0x00000000, 0x00000001, 0x80000001, 0x007fffff,
        0x00800000, 0x7f7fffff, 0xff7fffff, 0x3f800000, 0x3dcccccd, 0x60ad78ec,
        0x4b800000, 0xc0200000, 0x47f1205a, 0x3727c5ac, 0x4b189680, 0x42c80000};
    static constexpr std::int32_t kLongs[] = {0, -1, 1, 2147483647, -2147483647 - 1, 13, 1001};
    FlightRecord record{};
    // A linear congruential generator run from the seed, so a failing record can be made again
    // from its seed alone. The low eight bits are dropped because they repeat quickly: multiplier
    // and increment are odd, so the lowest bit merely alternates. Each draw is therefore a 24-bit
    // number.
    std::uint32_t n = seed;
    auto next = [&n] {
        n = n * 1664525u + 1013904223u;
        return n >> 8;
    };
    for (const RecordField& field : kRecordFields) {
        std::visit(Overloaded{
                       [&](float FlightRecord::*m) {
                           record.*m =
                               std::bit_cast<float>(kSingleBits[next() % std::size(kSingleBits)]);
                       },
                       [&](std::int32_t FlightRecord::*m) {
                           record.*m = kLongs[next() % std::size(kLongs)];
                       },
                       [&](RecordText FlightRecord::*m) {
                           // Random bytes come first and the six fixed ones are written over them,
                           // so every text is certain to hold the awkward characters whatever the
                           // seed.
                           for (char& c : record.*m)
                               c = static_cast<char>(next() & 0xff);
                           (record.*m)[0] = '\0';
                           (record.*m)[1] = '\r';
                           (record.*m)[2] = '"';
                           (record.*m)[3] = '\\';
                           (record.*m)[4] = static_cast<char>(0xff);
                           (record.*m)[5] = static_cast<char>(0x80);
                       },
                       [&](RwrLongs FlightRecord::*m) {
                           // A draw has only 24 bits; the multiplication spreads it over all 32,
                           // wrapping as unsigned, so negative longs occur as well.
                           for (std::int32_t& v : record.*m)
                               v = static_cast<std::int32_t>(next() * 257u);
                       },
                       [&](RwrSingles FlightRecord::*m) {
                           // About one value in three comes from the table of special bits. The
                           // others are spread over the 32-bit range, so they can be any kind of
                           // single.
                           for (float& v : record.*m)
                               v = std::bit_cast<float>(
                                   next() % 3 == 0 ? kSingleBits[next() % std::size(kSingleBits)]
                                                   : next() * 511u);
                       },
                   },
                   field.member);
    }
    return record;
}

} // namespace zavrix::test
