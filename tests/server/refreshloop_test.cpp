// The refresh loop on a real shared-memory area, without a window: its interval, and the
// shutdown after the fifth failed tick, which stops every channel before the process ends.

#include "fakechannel.h"
#include "flightdata/posixsharedmemory.h"
#include "flightdata/recordfields.h"
#include "recordingreporter.h"
#include "server/channelset.h"
#include "server/exitcodes.h"
#include "server/refreshloop.h"
#include "testarea.h"
#include "textlist.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

using namespace zavrix;

namespace {

const Failure kBadCopy{QStringLiteral("Bad copy"), 5, {}, {}, 0};

// A loop whose way out is the program's: the channels stop, then the "process" ends.
struct Harness {
    Harness()
        : areaName(test::uniqueAreaName())
        , source(areaName)
        , link(state, source, reporter)
        , channels(reporter, {})
        , loop(link, reporter, channels.exitThrough([this](int code) {
            *log << QStringLiteral("end");
            exitCodes.push_back(code);
        })) {
        channels.add(std::make_unique<test::FakeChannel>(QStringLiteral("tcp"), log));
        channels.add(std::make_unique<test::FakeChannel>(QStringLiteral("web"), log));
        channels.startAll();
        log->clear();
    }

    std::string areaName;
    FlightDataState state;
    PosixSharedMemory source;
    test::RecordingReporter reporter;
    SharedMemoryLink link;
    std::shared_ptr<QStringList> log = std::make_shared<QStringList>();
    std::vector<int> exitCodes;
    ChannelSet channels;
    RefreshLoop loop;
};

TEST(RefreshLoop, TheFifthFailedTickShutsDownAndStopsTheChannels) {
    Harness h;
    test::TestArea area(h.areaName, kOpenFalconSize);
    h.loop.start();
    h.loop.tmrF4Dat()->stop(); // ticks are driven by hand
    h.loop.tmrF4Dat_Timer(0);  // opens the area
    ASSERT_TRUE(h.link.holdsView());
    for (int failure = 1; failure <= 5; ++failure) {
        h.loop.tmrF4Dat_Timer(0); // a good tick between failures lowers nothing
        h.link.failNextTickForTest(kBadCopy);
        h.loop.tmrF4Dat_Timer(0);
        EXPECT_EQ(h.exitCodes.empty(), failure < 5) << failure;
    }
    EXPECT_EQ(h.exitCodes, std::vector<int>{exitcode::FailureShutdown});
    EXPECT_EQ(h.reporter.reports.size(), 5u);
    EXPECT_FALSE(h.link.holdsView());
    EXPECT_FALSE(h.loop.tmrF4Dat()->isActive());
    EXPECT_EQ(*h.log, test::textList({"stop web", "gone web", "stop tcp", "gone tcp", "end"}));
    // Nothing ticks or ends twice once the shutdown has run.
    h.loop.tmrF4Dat_Timer(0);
    h.loop.ShutdownServer(exitcode::Normal);
    EXPECT_EQ(h.exitCodes.size(), 1u);
}

// The terminate button, the close box and SIGTERM all shut down this way.
TEST(RefreshLoop, ShutdownStopsTheTimerTheAreaAndTheChannels) {
    Harness h;
    test::TestArea area(h.areaName, kOpenFalconSize);
    h.loop.start();
    h.loop.tmrF4Dat_Timer(0);
    ASSERT_TRUE(h.link.holdsView());
    h.loop.ShutdownServer(exitcode::Normal);
    EXPECT_EQ(h.exitCodes, std::vector<int>{exitcode::Normal});
    EXPECT_FALSE(h.loop.tmrF4Dat()->isActive());
    EXPECT_FALSE(h.link.holdsView());
    EXPECT_EQ(*h.log, test::textList({"stop web", "gone web", "stop tcp", "gone tcp", "end"}));
    EXPECT_TRUE(h.reporter.reports.empty());
}

class RefreshLoopInterval : public testing::TestWithParam<int> {};

// The slider's value is the interval of the ticks from then on, at both ends of its range.
TEST_P(RefreshLoopInterval, IsWhatTheSliderSet) {
    Harness h;
    h.loop.setInterval(250);
    h.loop.start();
    EXPECT_TRUE(h.loop.tmrF4Dat()->isActive());
    h.loop.setInterval(GetParam());
    EXPECT_EQ(h.loop.interval(), GetParam());
    EXPECT_EQ(h.loop.tmrF4Dat()->interval(), GetParam());
    EXPECT_EQ(h.loop.tmrF4Dat()->timerType(), Qt::PreciseTimer);
    EXPECT_EQ(h.loop.tmrF4Dat()->objectName(), QStringLiteral("tmrF4Dat"));
}

INSTANTIATE_TEST_SUITE_P(Slider, RefreshLoopInterval, testing::Values(1, 250, 500));

} // namespace

int main(int argc, char** argv) {
    // The timer needs the thread's event dispatcher.
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
