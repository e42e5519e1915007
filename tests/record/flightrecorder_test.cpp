// The recorder driven tick by tick with a clock of the test's own: a file per appearance of
// the area, parts by size, nothing lost at stop().
#include "formats/recordingreader.h"
#include "recorder/flightrecorder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>

namespace zavrix {
namespace {

std::vector<recording::Sample> samplesIn(const QString& path,
                                         std::vector<recording::Damage>* damage = nullptr) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray bytes = file.readAll();
    recording::SampleReader reader(
        std::as_bytes(std::span(bytes.constData(), static_cast<std::size_t>(bytes.size()))));
    std::vector<recording::Sample> samples;
    while (const recording::Sample* sample = reader.next())
        samples.push_back(*sample);
    if (damage)
        *damage = reader.damage();
    return samples;
}

struct Rig {
    QTemporaryDir folder;
    FlightDataState state;
    std::int64_t nowNs = 0;
    QDateTime wall = QDateTime(QDate(2027, 1, 3), QTime(8, 55, 14));
    QStringList said;
    std::unique_ptr<FlightRecorder> recorder;
    std::uint64_t tick = 0;

    explicit Rig(std::uint64_t maxSize = 0) {
        recorder = std::make_unique<FlightRecorder>(
            state, RecordingPlace{folder.path(), {}, maxSize},
            [this](const QString& line) { said << line; },
            [this](const QString& line) { said << line; }, [this] { return nowNs; },
            [this] { return wall; });
    }
    // One tick 20 ms after the last, the record's KIAS set to the tick's number.
    void tickOnce(Freshness freshness = Freshness::Active) {
        nowNs += 20'000'000;
        ++tick;
        state.record(state.memoryModel()).KIAS = static_cast<float>(tick);
        recorder->changed(tick, freshness);
    }
    QStringList files() const {
        return QDir(folder.path()).entryList({QStringLiteral("*.zrec")}, QDir::Files, QDir::Name);
    }
};

TEST(FlightRecorder, EachAppearanceOfTheAreaIsAFlightOfItsOwn) {
    Rig rig;
    rig.tickOnce(Freshness::Inactive); // no area yet: nothing is recorded
    EXPECT_TRUE(rig.files().isEmpty());
    rig.state.setSimActive(true);
    for (int i = 0; i < 120; ++i)
        rig.tickOnce();
    // The simulator quits: the flight ends with that state.
    rig.state.setAreaNameGone(true);
    rig.tickOnce(Freshness::Inactive);
    ASSERT_EQ(rig.files(), QStringList{QStringLiteral("flight-2027-01-03T08-55-14.zrec")});
    // It comes back within the same second: a second file beside the first.
    rig.state.setAreaNameGone(false);
    for (int i = 0; i < 10; ++i)
        rig.tickOnce();
    rig.state.setMemoryModel(MemoryModel::BMS2);
    for (int i = 0; i < 10; ++i)
        rig.tickOnce();
    rig.recorder->stop();
    ASSERT_EQ(rig.files(), (QStringList{QStringLiteral("flight-2027-01-03T08-55-14-2.zrec"),
                                        QStringLiteral("flight-2027-01-03T08-55-14.zrec")}));

    const auto first = samplesIn(rig.folder.filePath(rig.files()[1]));
    ASSERT_EQ(first.size(), 121u);
    EXPECT_EQ(first.front().tick, 2u);
    EXPECT_EQ(first.back().state, Freshness::Inactive);
    const auto second = samplesIn(rig.folder.filePath(rig.files()[0]));
    ASSERT_EQ(second.size(), 20u);
    EXPECT_EQ(second.front().timeUs, 0);
    EXPECT_EQ(second.back().model, MemoryModel::BMS2);
    EXPECT_EQ(second.back().record.size(), static_cast<qsizetype>(kBms2Size));
}

TEST(FlightRecorder, APartFollowsOnceTheFileWouldPassItsSize) {
    Rig rig(kMinRecordPartSize);
    rig.state.setSimActive(true);
    std::uint64_t ticks = 0;
    // Texts of random bytes every tick, which do not compress, so the file grows fast.
    std::mt19937 random(3);
    for (; ticks < 600; ++ticks) {
        for (RecordText* text : {&rig.state.record(MemoryModel::OF).DEDLines,
                                 &rig.state.record(MemoryModel::OF).PFLLines}) {
            for (char& c : *text)
                c = static_cast<char>(random());
        }
        rig.tickOnce();
    }
    rig.recorder->stop();
    const QStringList files = rig.files();
    ASSERT_GE(files.size(), 2);
    EXPECT_TRUE(files.contains(QStringLiteral("flight-2027-01-03T08-55-14-part2.zrec")));
    std::size_t all = 0;
    for (const QString& name : files) {
        EXPECT_LE(QFile(rig.folder.filePath(name)).size(), static_cast<qint64>(kMinRecordPartSize));
        std::vector<recording::Damage> damage;
        all += samplesIn(rig.folder.filePath(name), &damage).size();
        EXPECT_TRUE(damage.empty());
    }
    EXPECT_EQ(all, ticks);
}

} // namespace
} // namespace zavrix
