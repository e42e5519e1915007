// The plot of zavrix-record export --plot: the SVG written from the same picture as the PNG.
#include "fieldplot.h"
#include "flightdata/recordfields.h"
#include "formats/recording.h"

#include <QFile>
#include <QImage>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace zavrix {
namespace {

// Checks a plot by reading the written SVG back instead of comparing it with a stored picture.
// readSvg reduces a document to its size, its texts and the number of points and line starts of
// each path, and both tests judge that summary. The first test fills a FieldPlot in memory with
// values whose results can be worked out by hand. The second writes a small recording, runs the
// export program on it once per output file, and holds the SVG against the PNG.
struct SvgSeen {
    QString error;
    QString version;
    int width = 0, height = 0;
    std::vector<int> pathPoints; // per path, its points
    std::vector<int> pathMoves;  // per path, where a line starts anew
    QStringList texts;
};

// Looks at start elements only and returns whatever was found, so a caller must check error before
// it relies on the counts. Elements other than svg, path and text are passed over.
SvgSeen readSvg(const QByteArray& svg) {
    SvgSeen seen;
    QXmlStreamReader xml(svg);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto attributes = xml.attributes();
        if (xml.name() == QLatin1String("svg")) {
            seen.version = attributes.value(QLatin1String("version")).toString();
            seen.width = attributes.value(QLatin1String("width")).toInt();
            seen.height = attributes.value(QLatin1String("height")).toInt();
        } else if (xml.name() == QLatin1String("path")) {
            const QString d = attributes.value(QLatin1String("d")).toString();
            int points = 0, moves = 0;
            for (const QString& step : d.split(QLatin1Char(' '))) {
                if (step.startsWith(QLatin1Char('M')) || step.startsWith(QLatin1Char('L'))) {
                    ++points;
                    moves += step.startsWith(QLatin1Char('M'));
                    bool ok = false;
                    step.mid(1).toDouble(&ok);
                    if (!ok)
                        seen.error = QStringLiteral("not a number: ") + step;
                }
            }
            seen.pathPoints.push_back(points);
            seen.pathMoves.push_back(moves);
        } else if (xml.name() == QLatin1String("text")) {
            seen.texts << xml.readElementText();
        }
    }
    // The loop also ends at the first parse error, so without this check a broken document would
    // pass for a short one.
    if (xml.hasError())
        seen.error = xml.errorString();
    return seen;
}

// Lanes of a few points, each in a pixel column of its own: every point is one of the path's.
// A NaN breaks a line; a lane of NaN only has no path; names are text, escaped.
TEST(FieldPlot, TheSvgIsXmlWithOnePathPerFieldAndEveryPoint) {
    QLocale::setDefault(QLocale(QLocale::German)); // a decimal comma, were it used
    FieldPlot plot(
        {QStringLiteral("KIAS"), QStringLiteral("Pitch <&> \"x\""), QStringLiteral("Nothing")});
    for (int i = 0; i < 50; ++i) {
        const std::int64_t timeUs = i * 200'000;
        plot.add(0, timeUs, 250.0 + 0.25 * i);
        // The gap at i = 20 leaves 49 of the 50 points and makes the line start twice, which the
        // counts below expect.
        plot.add(1, timeUs, i == 20 ? std::nan("") : std::sin(i / 5.0));
        plot.add(2, timeUs, std::nan(""));
    }
    const SvgSeen seen = readSvg(plot.svg());
    // Put back before the first ASSERT, which would leave the test at once and hand the German
    // locale to later tests.
    QLocale::setDefault(QLocale::c());
    ASSERT_TRUE(seen.error.isEmpty()) << seen.error.toStdString();
    EXPECT_EQ(seen.version, QStringLiteral("1.1"));
    // Two entries for three fields: the lane of NaN only adds none, though its name still appears
    // among the texts.
    EXPECT_EQ(seen.pathPoints, (std::vector<int>{50, 49}));
    EXPECT_EQ(seen.pathMoves, (std::vector<int>{1, 2}));
    EXPECT_TRUE(seen.texts.contains(QStringLiteral("Pitch <&> \"x\"")));
    EXPECT_TRUE(seen.texts.contains(QStringLiteral("Nothing")));
    // The last sample has i = 49: 250 + 0.25 * 49 = 262.25, at 49 * 0.2 s = 9.8 s.
    EXPECT_TRUE(seen.texts.contains(QStringLiteral("262.25"))); // KIAS's top
    EXPECT_TRUE(seen.texts.contains(QStringLiteral("9.8 s")));  // the axis's end
}

// The program: --output FILE.svg and FILE.png from one recording, anything else refused.
TEST(FieldPlot, ExportPlotsToSvgAndPng) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString recordingPath = folder.filePath(QStringLiteral("flight.zrec"));
    {
        // The file is built in a block of its own, so that QFile closes and flushes it before the
        // tool opens it.
        QByteArray bytes = recording::encodeFileHeader({});
        recording::ChunkEncoder encoder;
        recording::Sample sample;
        sample.record = QByteArray(static_cast<qsizetype>(recordSize(MemoryModel::OF)), '\0');
        for (int i = 0; i < 30; ++i) {
            sample.tick = static_cast<std::uint64_t>(i + 1);
            sample.timeUs = i * 100'000;
            const float kias = 200.0f + static_cast<float>(i);
            // Only KIAS is set. Pitch keeps the zero bytes of the record, so it plots as a flat
            // line that still has all 30 points.
            std::memcpy(sample.record.data() + *fieldOffset(RecordLayout::OpenFalcon, "KIAS"),
                        &kias, 4);
            encoder.add(sample);
        }
        bytes += encoder.takeChunk();
        QFile file(recordingPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    const auto run = [&](const QString& output) {
        QProcess tool;
        tool.start(QStringLiteral(ZAVRIX_RECORD_PROGRAM),
                   {QStringLiteral("export"), recordingPath, QStringLiteral("--plot"),
                    QStringLiteral("KIAS,Pitch"), QStringLiteral("--output"), output});
        // A tool that does not start or takes over a minute gives -1, which matches none of the
        // exit codes expected below.
        if (!tool.waitForFinished(60000))
            return -1;
        return tool.exitCode();
    };
    const QString svgPath = folder.filePath(QStringLiteral("plot.svg"));
    // The upper-case suffix is deliberate: the format must be found whatever the case of the
    // letters.
    const QString pngPath = folder.filePath(QStringLiteral("plot.PNG"));
    ASSERT_EQ(run(svgPath), 0);
    ASSERT_EQ(run(pngPath), 0);
    QFile svgFile(svgPath);
    ASSERT_TRUE(svgFile.open(QIODevice::ReadOnly));
    const SvgSeen seen = readSvg(svgFile.readAll());
    ASSERT_TRUE(seen.error.isEmpty()) << seen.error.toStdString();
    EXPECT_EQ(seen.pathPoints, (std::vector<int>{30, 30}));
    const QImage png(pngPath);
    ASSERT_FALSE(png.isNull());
    EXPECT_EQ(png.width(), seen.width);
    EXPECT_EQ(png.height(), seen.height);
    EXPECT_EQ(run(folder.filePath(QStringLiteral("plot.pdf"))), 2);
}

} // namespace
} // namespace zavrix
