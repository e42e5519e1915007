// Frames under a German locale in the environment (decimal comma): the wire format must not
// follow it.
#include "formats/frameencoder.h"
#include "formats/numbertext.h"
#include "recordfixture.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <locale>

namespace zavrix {
namespace {

class GermanLocale : public testing::Test {
protected:
    void SetUp() override {
        // Take the locale the environment names, as a program does at start.
        if (std::setlocale(LC_ALL, "") == nullptr ||
            std::localeconv()->decimal_point != std::string(","))
            GTEST_SKIP() << "the environment's German locale is not installed";
        std::locale::global(std::locale(""));
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        char check[16];
        std::snprintf(check, sizeof check, "%.1f", 1.5);
        ASSERT_STREQ(check, "1,5");
    }
};

TEST_F(GermanLocale, FramesKeepTheDecimalPoint) {
    for (const MemoryModel model : kAllMemoryModels) {
        const bool bms2 = model == MemoryModel::BMS2;
        EXPECT_EQ(frameBytes(test::fixtureRecord(), layoutOf(model), false),
                  test::joinFrame(test::fixtureValues(bms2, false)));
    }
    for (const auto& [value, text] :
         {std::pair{1.5f, "1.5"}, std::pair{-1234.25f, "-1234.25"}, std::pair{1e-7f, "1e-07"}}) {
        char buffer[kNumberWriteRoom];
        EXPECT_EQ(std::string(buffer, writeSingle(buffer, value)), text);
        EXPECT_EQ(parseSingle(text), value);
    }
}

} // namespace
} // namespace zavrix

// Exit code 77 tells CTest the test was skipped (no German locale could be made), rather than
// passing it silently.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (result == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0)
        return 77;
    return result;
}
