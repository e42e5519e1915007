#include "flightdata/recordfields.h"
#include "formats/recording.h"
#include "formats/recordingfilesource.h"
#include "formats/recordingreader.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <fcntl.h>
#include <unistd.h>

namespace zavrix {
namespace {

using namespace recording;

std::span<const std::byte> bytesOf(const QByteArray& bytes) {
    return std::as_bytes(std::span(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// A flight of random records whose bytes change a little from tick to tick, as a real one's
// do, with the awkward values planted: a NaN with a payload, -0, texts holding NUL and bytes
// over 127. Every so often the model changes.
std::vector<Sample> randomFlight(std::uint32_t seed, std::size_t ticks,
                                 std::vector<MemoryModel> models) {
    std::mt19937 random(seed);
    std::vector<Sample> flight;
    std::size_t modelIndex = 0;
    QByteArray record;
    for (std::size_t i = 0; i < ticks; ++i) {
        if (i % 97 == 0)
            modelIndex = (modelIndex + (i == 0 ? 0 : 1)) % models.size();
        const MemoryModel model = models[modelIndex];
        const auto size = static_cast<qsizetype>(recordSize(model));
        if (record.size() != size) {
            record.resize(size);
            for (char& b : record)
                b = static_cast<char>(random() & 0xff);
            const std::uint32_t nan = 0x7fa00001u, negativeZero = 0x80000000u;
            std::memcpy(record.data(), &nan, 4);
            std::memcpy(record.data() + 4, &negativeZero, 4);
            const std::size_t ded = *fieldOffset(layoutOf(model), "DEDLines");
            std::memcpy(record.data() + ded, "U\0\xff\x80\r", 5);
        }
        for (int change = static_cast<int>(random() % 6); change > 0; --change)
            record[static_cast<qsizetype>(random() % static_cast<std::uint32_t>(size))] =
                static_cast<char>(random() & 0xff);
        Sample sample;
        sample.timeUs =
            static_cast<std::int64_t>(i) * 20'000 + static_cast<std::int64_t>(random() % 500);
        sample.tick = i * 2 + 1;
        sample.model = model;
        sample.state = i % 50 == 49 ? Freshness::Frozen : Freshness::Active;
        sample.record = record;
        flight.push_back(sample);
    }
    return flight;
}

struct File {
    QByteArray bytes;
    std::vector<std::uint64_t> chunkStarts; // offsets of the chunk headers
};

File write(const std::vector<Sample>& flight) {
    File file{encodeFileHeader({kVersion, 1, 1'799'000'000'000'000}), {}};
    ChunkEncoder encoder;
    const auto flush = [&] {
        file.chunkStarts.push_back(static_cast<std::uint64_t>(file.bytes.size()));
        file.bytes += encoder.takeChunk();
    };
    for (const Sample& sample : flight) {
        if (encoder.due(sample.timeUs))
            flush();
        encoder.add(sample);
    }
    flush();
    return file;
}

struct Read {
    std::vector<Sample> samples;
    std::vector<std::string> damage;
};

Read read(const QByteArray& bytes) {
    Read result;
    ChunkScanner scanner(bytesOf(bytes));
    while (const auto chunk = scanner.next()) {
        auto samples = decodeChunk(*chunk);
        if (!samples) {
            result.damage.push_back(samples.reason());
            continue;
        }
        result.samples.insert(result.samples.end(), samples->begin(), samples->end());
    }
    for (const Damage& damage : scanner.damage())
        result.damage.push_back(damage.what);
    return result;
}

TEST(Recording, RandomFlightsReplayToTheSameSamplesUnderEveryModel) {
    const std::vector<std::vector<MemoryModel>> choices{
        {MemoryModel::OF},
        {MemoryModel::BMS2},
        {MemoryModel::AF},
        {MemoryModel::OF, MemoryModel::BMS2, MemoryModel::AF}};
    std::uint32_t seed = 1;
    for (const auto& models : choices) {
        const std::vector<Sample> flight = randomFlight(seed++, 400, models);
        const File file = write(flight);
        ASSERT_GT(file.chunkStarts.size(), 5u);
        const Read back = read(file.bytes);
        EXPECT_TRUE(back.damage.empty()) << back.damage.front();
        ASSERT_EQ(back.samples.size(), flight.size());
        for (std::size_t i = 0; i < flight.size(); ++i)
            ASSERT_EQ(back.samples[i], flight[i]) << "sample " << i;
    }
}

TEST(Recording, TheHeaderSaysWhenAndWhichPart) {
    const FileHeader header{kVersion, 3, -12345};
    const QByteArray bytes = encodeFileHeader(header);
    ASSERT_EQ(bytes.size(), static_cast<qsizetype>(kFileHeaderSize));
    const auto back = readFileHeader(bytesOf(bytes));
    ASSERT_TRUE(back) << back.reason();
    EXPECT_EQ(*back, header);
}

// What is left readable after damage: the samples of every chunk before it (and after it,
// once a chunk header holds together again), and one clear sentence.
TEST(Recording, DamageLosesOnlyTheDamagedChunks) {
    const std::vector<Sample> flight = randomFlight(7, 300, {MemoryModel::OF});
    const File file = write(flight);
    const std::size_t chunks = file.chunkStarts.size();
    ASSERT_GE(chunks, 4u);
    // How many samples the chunks before chunk k hold.
    std::vector<std::size_t> before{0};
    for (std::size_t k = 0; k < chunks; ++k) {
        const qsizetype end =
            k + 1 < chunks ? static_cast<qsizetype>(file.chunkStarts[k + 1]) : file.bytes.size();
        ChunkScanner scanner(bytesOf(file.bytes.left(end)));
        std::size_t count = 0;
        while (const auto chunk = scanner.next())
            count += chunk->entries;
        before.push_back(count);
    }

    // Cut at every chunk boundary, and in the middle of every chunk and of its header.
    for (std::size_t k = 0; k < chunks; ++k) {
        const auto start = static_cast<qsizetype>(file.chunkStarts[k]);
        const qsizetype end =
            k + 1 < chunks ? static_cast<qsizetype>(file.chunkStarts[k + 1]) : file.bytes.size();
        const Read atBoundary = read(file.bytes.left(start));
        EXPECT_TRUE(atBoundary.damage.empty()) << k;
        EXPECT_EQ(atBoundary.samples.size(), before[k]) << k;
        for (const qsizetype cut : {start + 3, start + 20, (start + end) / 2, end - 1}) {
            const Read torn = read(file.bytes.left(cut));
            ASSERT_EQ(torn.damage.size(), 1u) << k << " cut at " << cut;
            EXPECT_NE(torn.damage[0].find("cut off"), std::string::npos) << torn.damage[0];
            ASSERT_EQ(torn.samples.size(), before[k]) << k << " cut at " << cut;
            for (std::size_t i = 0; i < torn.samples.size(); ++i)
                ASSERT_EQ(torn.samples[i], flight[i]);
        }
    }

    // A byte flipped in the second chunk's payload, then in its header: that chunk alone is
    // lost.
    const auto second = static_cast<qsizetype>(file.chunkStarts[1]);
    for (const qsizetype at : {second + 40, second + 5}) {
        QByteArray flipped = file.bytes;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
        const Read back = read(flipped);
        ASSERT_EQ(back.damage.size(), 1u) << at;
        EXPECT_NE(back.damage[0].find("check value"), std::string::npos) << back.damage[0];
        EXPECT_EQ(back.samples.size(), flight.size() - (before[2] - before[1])) << at;
        for (std::size_t i = 0; i < before[1]; ++i)
            ASSERT_EQ(back.samples[i], flight[i]);
    }
}

// A chunk header that holds together but declares a length never written: past the end, or
// far above what a chunk may hold. The length is never used as a size.
TEST(Recording, ALengthPastTheEndOrHugeIsDamage) {
    const std::vector<Sample> flight = randomFlight(9, 200, {MemoryModel::BMS2});
    const File file = write(flight);
    const auto last = static_cast<qsizetype>(file.chunkStarts.back());
    const std::size_t beforeLast = read(file.bytes.left(last)).samples.size();
    struct Case {
        std::uint32_t payload;
        const char* said;
    };
    for (const Case& c : {Case{static_cast<std::uint32_t>(file.bytes.size()), "cut off"},
                          Case{0xfffffff0u, "more than a chunk may hold"},
                          Case{kMaxChunkPayload + 1, "more than a chunk may hold"}}) {
        QByteArray bytes = file.bytes;
        std::memcpy(bytes.data() + last + 4, &c.payload, 4);
        const std::uint32_t crc = crc32(bytesOf(bytes).subspan(static_cast<std::size_t>(last), 28));
        std::memcpy(bytes.data() + last + 28, &crc, 4);
        const Read back = read(bytes);
        ASSERT_EQ(back.damage.size(), 1u) << c.payload;
        EXPECT_NE(back.damage[0].find(c.said), std::string::npos) << back.damage[0];
        EXPECT_EQ(back.samples.size(), beforeLast);
    }
}

// Junk of every length between two chunks, full of false chunk magic, the next chunk header
// also across the edge of the window the scan looks through: everything after it is found.
TEST(Recording, JunkBetweenChunksIsSkippedToTheNextChunk) {
    const std::vector<Sample> flight = randomFlight(13, 200, {MemoryModel::AF});
    const File file = write(flight);
    const auto second = static_cast<qsizetype>(file.chunkStarts[1]);
    for (const qsizetype junk : {1, 65533, 65534, 65535, 200'000}) {
        QByteArray bytes = file.bytes;
        bytes.insert(second, QByteArray("ZCHK").repeated(junk / 4 + 1).left(junk));
        const Read back = read(bytes);
        ASSERT_EQ(back.damage.size(), 1u) << junk;
        EXPECT_NE(back.damage[0].find(std::to_string(junk) + (junk == 1 ? " byte" : " bytes") +
                                      " skipped"),
                  std::string::npos)
            << back.damage[0];
        EXPECT_EQ(back.samples, flight) << junk;
    }
}

// Another program cuts the file short while it is read (a mapped file would fault on the
// bytes that are gone): the reader finds the recording cut off where it now ends.
TEST(Recording, AFileCutShortWhileReadIsDamageNotACrash) {
    const std::vector<Sample> flight = randomFlight(11, 2000, {MemoryModel::OF});
    const File file = write(flight);
    ASSERT_GT(file.chunkStarts.size(), 10u);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("flight.zrec"));
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    ASSERT_EQ(out.write(file.bytes), file.bytes.size());
    out.close();

    FileSource source;
    ASSERT_TRUE(source.open(path.toStdString())) << source.error();
    SampleReader reader(source);
    ASSERT_NE(reader.next(), nullptr);
    // Cut inside the third chunk's header, far from the end of the file as it was opened.
    const std::uint64_t cut = file.chunkStarts[2] + 10;
    const int writer = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::ftruncate(writer, static_cast<off_t>(cut)), 0);
    ::close(writer);
    std::size_t samples = 1;
    while (reader.next())
        ++samples;
    const std::size_t firstTwo = read(file.bytes.left(static_cast<qsizetype>(cut))).samples.size();
    EXPECT_EQ(samples, firstTwo);
    const std::vector<Damage> damage = reader.damage();
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0].offset, file.chunkStarts[2]);
    EXPECT_NE(damage[0].what.find("cut off"), std::string::npos) << damage[0].what;
    EXPECT_EQ(reader.progress(), 1.0);
}

TEST(Recording, AFileThatIsNoRecordingSaysWhy) {
    const QByteArray header = encodeFileHeader({});
    QByteArray newer = header;
    newer[8] = 3;
    QByteArray damagedHeader = header;
    damagedHeader[20] = static_cast<char>(damagedHeader[20] ^ 1);
    struct Case {
        QByteArray bytes;
        const char* said;
    };
    for (const Case& c :
         {Case{QByteArray(), "the file is empty"}, Case{header.left(5), "ends inside its header"},
          Case{header.left(20), "ends inside its header"},
          Case{QByteArray("KIAS=250\n"), "not a Zavrix recording"},
          Case{newer, "recording version 3; this program reads versions 1 to 2"},
          Case{damagedHeader, "file header is damaged"}}) {
        const Read back = read(c.bytes);
        ASSERT_EQ(back.damage.size(), 1u) << c.said;
        EXPECT_NE(back.damage[0].find(c.said), std::string::npos) << back.damage[0];
        EXPECT_TRUE(back.samples.empty());
    }
    // A header and nothing else is a flight without ticks, not damage.
    EXPECT_TRUE(read(header).damage.empty());
}

// The samples of a file version 1 wrote (below): two chunks, a model change, a frozen tick.
Sample versionOneSample(int i) {
    Sample s;
    s.model = i < 6 ? MemoryModel::OF : MemoryModel::BMS2;
    s.timeUs = i * 20'000 + 3;
    s.tick = static_cast<std::uint64_t>(i) + 1;
    s.state = i == 4 ? Freshness::Frozen : Freshness::Active;
    s.record = QByteArray(static_cast<qsizetype>(recordSize(s.model)), '\0');
    for (int k = 0; k <= i; ++k)
        s.record[(k * 131 + i * 7) % s.record.size()] = static_cast<char>(0x41 + i + k);
    return s;
}

// Written by the version 1 encoder: versionOneSample(0 to 9), a chunk closed after the fifth,
// part 2 of a flight started at 1'799'000'000'000'000 us.
const char* const kVersionOneFile =
    "895a5245430d0a1a01002000020000000070f3532e6406000000000037d1ce67"
    "5a43484b970000007d080000050000000300000000000000dcb2f0e1256c4dcd"
    "28b52ffd607d076d040042861420a0298d01ffff3f1cdac53f19800b06f7bfed"
    "eeeea8d88c7b34dedf78932d530a0f3f84c3c76890b9170b02462724d7f02dcc"
    "27b8dc8a03934d2672cb17305c8a01d1b1a953ee64e126dd13723815a9b9e719"
    "005b050081411408105560ab2e6a452cb81a9501b0759435a65a83ea0900f528"
    "03c050a8c6808aa0d7f8bc00781808e472f009781803435a43484b040100002c"
    "0e000005000000a386010000000000dbe333477c40dc3628b52ffd602c0dd507"
    "00228c262c5055d21890e8ae43af26e19d6c7b76a6c80c9399860622ad3542f6"
    "06d02752b880a7ad0ab76111ddc89629051afec064f8b361e5ab63e5c6efc526"
    "e5b7686173539cd060c004e12a7f381c5f2e32357e2c5638f9284ac8dc121f2c"
    "10e058b7f1b5a2f145a12f08caef6464f28bd0afa1f92421cc77d05f905c1190"
    "c865d05590c003ee20e6a82993e05047659b4cc9480c2f843c04f08e8f033220"
    "709392e76d14014681a30e300a1c758051e0a8038c06a22eb3082da3e3008145"
    "15200b2caa0059e05107c808f45e4611c769c45262a950536c095dbdef536684"
    "73355940c8bb4b3b36caf1639f622fc55e8a7d8abd14bb917010b4";

// Files of both versions read to the same samples: version 1's from the file above, version
// 2's written now.
TEST(Recording, EveryVersionReadsToItsSamples) {
    std::vector<Sample> flight;
    for (int i = 0; i < 10; ++i)
        flight.push_back(versionOneSample(i));
    const QByteArray versionOne = QByteArray::fromHex(kVersionOneFile);
    const File versionTwo = write(flight);
    struct Case {
        const char* what;
        QByteArray bytes;
        std::uint16_t version;
    };
    for (const Case& c :
         {Case{"version 1", versionOne, 1}, Case{"version 2", versionTwo.bytes, 2}}) {
        ChunkScanner scanner(bytesOf(c.bytes));
        ASSERT_TRUE(scanner.header()) << c.what;
        EXPECT_EQ(scanner.header()->version, c.version);
        const Read back = read(c.bytes);
        EXPECT_TRUE(back.damage.empty()) << c.what << ": " << back.damage.front();
        EXPECT_EQ(back.samples, flight) << c.what;
    }
    const FileHeader header = *readFileHeader(bytesOf(versionOne));
    EXPECT_EQ(header.part, 2u);
    EXPECT_EQ(header.startUnixUs, 1'799'000'000'000'000);
    // Cut short inside its last chunk, the old file loses that chunk only.
    const Read torn = read(versionOne.left(versionOne.size() - 3));
    ASSERT_EQ(torn.damage.size(), 1u);
    EXPECT_EQ(torn.samples.size(), 5u);
}

// Actions between ticks come back in their places with every field; the records around them
// are not touched, and a chunk may begin with one.
TEST(Recording, ActionsRoundTripAmongTheSamples) {
    const std::vector<Sample> flight = randomFlight(17, 150, {MemoryModel::OF, MemoryModel::BMS2});
    std::vector<Action> actions;
    File file{encodeFileHeader({}), {}};
    ChunkEncoder encoder;
    // Per sample: the actions recorded just before it.
    std::vector<std::vector<Action>> before(flight.size() + 1);
    for (std::size_t i = 0; i < flight.size(); ++i) {
        if (encoder.due(flight[i].timeUs))
            file.bytes += encoder.takeChunk();
        for (std::size_t k = 0; k < i % 3; ++k) {
            Action action;
            action.timeUs = flight[i].timeUs - 5 + static_cast<std::int64_t>(k);
            action.source = k == 0 ? QStringLiteral("bus::1.42") : QStringLiteral("panel:Überbox");
            action.action = i % 2 ? QStringLiteral("SimICPTILS") : QStringLiteral("key:Ctrl+F1");
            action.kind = static_cast<Action::Kind>(i % 3);
            action.accepted = k == 1;
            action.reason = action.accepted ? QString() : QStringLiteral("no bridge is connected");
            encoder.addAction(action);
            before[i].push_back(action);
        }
        encoder.add(flight[i]);
    }
    Action last{flight.back().timeUs + 7,
                QStringLiteral("web"),
                QStringLiteral("SimICPCNI"),
                Action::Kind::Up,
                true,
                {}};
    file.bytes += encoder.takeChunk();
    encoder.addAction(last); // alone in a chunk of its own, after every sample
    file.bytes += encoder.takeChunk();
    before[flight.size()].push_back(last);

    SampleReader reader(bytesOf(file.bytes));
    for (std::size_t i = 0; i <= flight.size(); ++i) {
        const Sample* sample = reader.next();
        if (i < flight.size()) {
            ASSERT_NE(sample, nullptr) << i;
            EXPECT_EQ(*sample, flight[i]) << i;
        } else {
            EXPECT_EQ(sample, nullptr);
        }
        EXPECT_EQ(reader.actions(), before[i]) << i;
    }
    EXPECT_TRUE(reader.damage().empty());
}

TEST(Recording, Crc32IsTheZipOne) {
    const QByteArray text("123456789");
    EXPECT_EQ(crc32(bytesOf(text)), 0xcbf43926u);
}

} // namespace
} // namespace zavrix
