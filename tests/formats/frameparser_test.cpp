/*
 * Checks that parseFrame cuts bytes back into the values joined into them, finds where the frame
 * ends, and tells a cut-off frame from a malformed one.
 */
#include "formats/frameencoder.h"
#include "formats/frameparser.h"
#include "recordfixture.h"

#include <gtest/gtest.h>

namespace zavrix {
namespace {

TEST(FrameParser, SplitsTheGoldenFrameEvenWithCarriageReturnsInTexts) {
    for (const RecordLayout layout : {RecordLayout::OpenFalcon, RecordLayout::Bms2}) {
        const std::vector<std::string> expected =
            test::fixtureValues(layout == RecordLayout::Bms2, false);
        const std::string frame = test::joinFrame(expected) + "\rtrailing";
        const ParsedFrame parsed = parseFrame(frame);
        ASSERT_EQ(parsed.status, ParsedFrame::Status::Complete);
        // The appended \r and the 8 letters after it make 9 bytes; size must stop at the last
        // value and leave them out.
        EXPECT_EQ(parsed.size, frame.size() - 9);
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(parsed.values[i], expected[i]) << i;
    }
}

TEST(FrameParser, EveryPrefixIsIncomplete) {
    const std::string frame = frameBytes(test::fixtureRecord(), RecordLayout::Bms2, true);
    // Starts at 0, so empty input is incomplete too, and stops one byte short of the whole frame.
    for (std::size_t size = 0; size < frame.size(); ++size)
        ASSERT_EQ(parseFrame(std::string_view(frame).substr(0, size)).status,
                  ParsedFrame::Status::Incomplete)
            << size;
}

TEST(FrameParser, RejectsWhatIsNoFrame) {
    std::string missingCr = frameBytes(FlightRecord{}, RecordLayout::OpenFalcon, false);
    missingCr.front() = 'x';
    std::string emptyValue = frameBytes(FlightRecord{}, RecordLayout::OpenFalcon, false);
    // Two \r in a row have nothing between them, which makes the first value empty.
    emptyValue.insert(0, "\r");
    for (const std::string& bytes : {missingCr, emptyValue, std::string(5000, '7')})
        EXPECT_EQ(parseFrame(bytes).status, ParsedFrame::Status::Malformed);
}

} // namespace
} // namespace zavrix
