/*
 * Checks the exact bytes of an encoded frame: 85 elements, each a carriage return followed by its
 * value, and one more carriage return at the end. Expected frames come from a fixture or are built
 * by hand, so an error in the encoder is not repeated in the expectation. The remaining tests
 * cover reuse of the buffer, the table that names each element, and the size limit.
 */
#include "formats/frameencoder.h"
#include "recordfixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zavrix {
namespace {

class GoldenFrame : public testing::TestWithParam<MemoryModel> {};

// OF and AF get the same expected values; only BMS2 differs.
TEST_P(GoldenFrame, MatchesTheFixtureByteForByte) {
    const MemoryModel model = GetParam();
    const bool bms2 = model == MemoryModel::BMS2;
    const std::vector<std::string> expected = test::fixtureValues(bms2, true);
    // Stops here on a wrong count, before the loop below indexes the list.
    ASSERT_EQ(expected.size(), 85u);

    FrameFields fields;
    encodeFrame(test::fixtureRecord(), layoutOf(model), true, fields);
    EXPECT_EQ(fields.frame(), test::joinFrame(expected));
    // Comparing the elements one by one as well names the index that differs, which the
    // whole-frame comparison does not.
    for (int i = 0; i < FrameFields::kElementCount; ++i)
        EXPECT_EQ(fields.element(i), '\r' + expected[static_cast<std::size_t>(i)])
            << "element " << i;
}

INSTANTIATE_TEST_SUITE_P(FrameEncoder, GoldenFrame,
                         testing::Values(MemoryModel::OF, MemoryModel::BMS2, MemoryModel::AF),
                         [](const auto& info) { return std::string(modelCode(info.param)); });

// Nothing copied yet: numbers "0", texts 130 NULs, full-length lists of "0", flag "0".
TEST(FrameEncoder, ZeroStateFrame) {
    for (const RecordLayout layout : {RecordLayout::OpenFalcon, RecordLayout::Bms2}) {
        // One fewer than the record's slots, 21 and 41: the last slot is not sent in the lists.
        const std::size_t entries = layout == RecordLayout::Bms2 ? 20 : 40;
        std::string frame;
        for (int i = 0; i < 85; ++i) {
            frame += '\r';
            // The NULs are part of the frame, so its length must come from the string and not from
            // a terminator. For OpenFalcon the total is 85 + 1 carriage returns, 4 × 130 text
            // bytes, 6 lists of 79 characters and 75 single zeros: 1155 bytes.
            if (i >= 63 && i <= 66)
                frame += std::string(130, '\0');
            else if (i >= 70 && i <= 75)
                for (std::size_t entry = 0; entry < entries; ++entry)
                    frame += entry ? "/0" : "0";
            else
                frame += '0';
        }
        frame += '\r';
        EXPECT_EQ(frameBytes(FlightRecord{}, layout, false), frame);
    }
}

// A frame overwrites every element: a short frame after a long one keeps nothing of it.
TEST(FrameEncoder, ReusedFieldsKeepNothingOfTheLastFrame) {
    FrameFields fields;
    encodeFrame(test::fixtureRecord(), RecordLayout::OpenFalcon, true, fields);
    // Goes from the fuller layout to the shorter one, so leftover list entries or text would show
    // up.
    encodeFrame(FlightRecord{}, RecordLayout::Bms2, false, fields);
    EXPECT_EQ(fields.frame(), frameBytes(FlightRecord{}, RecordLayout::Bms2, false));
}

TEST(FrameEncoder, ElementTable) {
    for (const RecordLayout layout : {RecordLayout::OpenFalcon, RecordLayout::Bms2}) {
        const auto& elements = frameElements(layout);
        EXPECT_EQ(elements[84].kind, ElementKind::Flag);
        EXPECT_EQ(elements[84].name, "SimActive");
        EXPECT_TRUE(std::none_of(elements.begin(), elements.end(),
                                 [](const auto& e) { return e.name == "RWRObjectSpare"; }));
        // These elements are a fixed zero in OpenFalcon but keep their place and name there, so
        // the later indices are the same in both layouts.
        for (const int index : {18, 23, 25, 30}) {
            EXPECT_EQ(elements[index].kind == ElementKind::Zero, layout == RecordLayout::OpenFalcon)
                << index;
        }
        EXPECT_EQ(elements[18].name, "NozzlePos2");
        EXPECT_EQ(elements[70].kind, ElementKind::LongList);
        EXPECT_EQ(elements[75].name, "Lethality");
        EXPECT_EQ(elements[83].name, "VersionNum");
    }
    EXPECT_EQ(frameListLength(RecordLayout::OpenFalcon), 40u);
    EXPECT_EQ(frameListLength(RecordLayout::Bms2), 20u);
}

// The longest possible frame fits the fixed buffer.
TEST(FrameEncoder, LongestFrameFits) {
    FlightRecord record;
    // Sign, eight digits, point and exponent.
    const float longest = -1.1754942e-38f; // 14 characters
    for (const RecordField& field : kRecordFields) {
        std::visit(
            [&](auto member) {
                // The field table holds member pointers of several types, so the branch is chosen
                // at compile time. Texts match none and stay NUL, which already takes their full
                // 130 bytes.
                auto& value = record.*member;
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, float>)
                    value = longest;
                else if constexpr (std::is_same_v<T, RwrSingles>)
                    value.fill(std::bit_cast<float>(0xffffffffu)); // "NaN(0xffffffff)"
                else if constexpr (std::is_same_v<T, std::int32_t>)
                    value = INT32_MIN;
                else if constexpr (std::is_same_v<T, RwrLongs>)
                    value.fill(INT32_MIN);
            },
            field.member);
    }
    const std::string frame = frameBytes(record, RecordLayout::OpenFalcon, true);
    EXPECT_LE(frame.size(), FrameFields::kMaxFrameBytes);
    // Guards the test itself: if the fill above did nothing, a zero frame of 1155 bytes would pass
    // the upper limit.
    EXPECT_GT(frame.size(), 4000u);
}

} // namespace
} // namespace zavrix
