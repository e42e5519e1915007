/*
 * Stores timed values lane by lane, lays them out in pixel coordinates, and draws that layout with
 * QPainter or as SVG text. add() just keeps the points; render() and svg() both call picture()
 * afresh, so later points show up in the next drawing. Geometry belongs in picture(), while text
 * size and outlines are handled separately in the two outputs and have to be kept alike by hand.
 * Points must be added to a lane in time order, since the layout takes a lane's first and last
 * point as its time range.
 */
#include "fieldplot.h"

#include "formats/numbertext.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zavrix {
namespace {

constexpr int kLeft = 110, kRight = 20, kTop = 16, kBottom = 36, kGap = 14; // pixels

const QColor kFrameColour(0xbb, 0xbb, 0xbb);
constexpr double kLineWidth = 1.2; // pixels
constexpr int kFontPixels = 12;    // the SVG's text size, near QPainter's default 9 pt font

QString valueText(double value) {
    char text[kNumberWriteRoom];
    return QString::fromLatin1(text, writeSingle(text, static_cast<float>(value)) - text);
}

// A coordinate for the SVG: two decimals, a point whatever the locale (QByteArray::number
// never uses one), no trailing zeros.
QByteArray number(double value) {
    QByteArray text = QByteArray::number(value, 'f', 2);
    // The point stops this loop, so zeros of the whole part stay: 100.00 becomes "100." here and
    // "100" below, while 12.50 becomes 12.5.
    while (text.endsWith('0'))
        text.chop(1);
    if (text.endsWith('.'))
        text.chop(1);
    // A tiny negative such as -0.001 comes out as -0.00 and is cut to -0, hence the last case.
    return text == "-0" ? QByteArray("0") : text;
}

// Text as XML character data; a character XML 1.0 cannot hold at all becomes U+FFFD.
QByteArray escaped(const QString& text) {
    QByteArray out;
    // UCS-4 yields whole code points; in UTF-16 a character above U+FFFF would show up as two
    // surrogates, which the range test below turns away.
    for (const char32_t c : text.toUcs4()) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default: {
            const bool allowed = c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) ||
                                 (c >= 0xe000 && c <= 0xfffd) || (c >= 0x10000 && c <= 0x10ffff);
            out += QString::fromUcs4(allowed ? &c : U"\ufffd", 1).toUtf8();
        }
        }
    }
    return out;
}

} // namespace

// Lane i belongs to name i. m_lanes takes its size from m_names, which is declared first and so
// already set, whereas the parameter has been moved from by then.
FieldPlot::FieldPlot(QStringList names)
    : m_names(std::move(names))
    , m_lanes(static_cast<std::size_t>(m_names.size())) {}

// lane is an index into the constructor's names and is not range-checked. NaN and infinite values
// are stored as well, since picture() needs their times to break the line there.
void FieldPlot::add(std::size_t lane, std::int64_t timeUs, double value) {
    m_lanes[lane].push_back({static_cast<double>(timeUs) / 1e6, value});
}

FieldPlot::Picture FieldPlot::picture(int width, int laneHeight) const {
    Picture picture;
    width = std::max(width, 320);
    // Three lanes of 160 pixels give a height of 16 + 3 * 174 + 36 = 574. Without a lane, room for
    // one is still kept.
    const int lanes = std::max<int>(1, static_cast<int>(m_lanes.size()));
    picture.width = width;
    picture.height = kTop + lanes * (laneHeight + kGap) + kBottom;

    double first = std::numeric_limits<double>::infinity(), last = -first;
    for (const auto& lane : m_lanes) {
        if (!lane.empty()) {
            first = std::min(first, lane.front().seconds);
            last = std::max(last, lane.back().seconds);
        }
    }
    // Catches both no points at all (infinity, -infinity) and a single moment, where xOf would
    // divide by zero. Points at 5 s alone give an axis from 5 to 6, no points one from 0 to 1.
    if (!(last > first)) {
        first = std::isfinite(first) ? first : 0;
        last = first + 1;
    }
    const int plotWidth = width - kLeft - kRight;
    const auto xOf = [&](double seconds) {
        return kLeft + (seconds - first) / (last - first) * plotWidth;
    };

    const QColor colours[] = {QColor(0x1f, 0x77, 0xb4), QColor(0xd6, 0x27, 0x28),
                              QColor(0x2c, 0xa0, 0x2c), QColor(0x94, 0x67, 0xbd),
                              QColor(0xff, 0x7f, 0x0e), QColor(0x8c, 0x56, 0x4b)};
    for (std::size_t l = 0; l < m_lanes.size(); ++l) {
        const auto& points = m_lanes[l];
        const int top = kTop + static_cast<int>(l) * (laneHeight + kGap);
        Lane lane{QRect(kLeft, top, plotWidth, laneHeight), colours[l % std::size(colours)], {}};

        double low = std::numeric_limits<double>::infinity(), high = -low;
        for (const Point& p : points) {
            // NaN and infinities stay out of the scale, which an infinite value would make
            // useless. low remains infinite when the lane has no finite value, which is tested
            // below.
            if (std::isfinite(p.value)) {
                low = std::min(low, p.value);
                high = std::max(high, p.value);
            }
        }
        picture.texts.push_back({QRect(4, top, kLeft - 8, laneHeight),
                                 Qt::AlignLeft | Qt::AlignVCenter,
                                 m_names[static_cast<qsizetype>(l)]});
        if (!std::isfinite(low)) {
            picture.lanes.push_back(std::move(lane));
            continue;
        }
        picture.texts.push_back(
            {QRect(4, top, kLeft - 8, 16), Qt::AlignRight | Qt::AlignTop, valueText(high)});
        picture.texts.push_back({QRect(4, top + laneHeight - 16, kLeft - 8, 16),
                                 Qt::AlignRight | Qt::AlignTop, valueText(low)});
        // A constant field has no span; dividing by 1 instead puts its line at the bottom of the
        // lane.
        const double span = high > low ? high - low : 1.0;
        // Pixels grow downwards, so the value is subtracted, and 4 pixels stay free at both edges:
        // in a lane of 160, low lands at top + 156 and high at top + 4.
        const auto yOf = [&](double value) {
            return top + laneHeight - 4 - (value - low) / span * (laneHeight - 8);
        };

        // One column of pixels holds the lowest and highest values that fall in it, so that an
        // hour of 50 Hz values draws as fast as a minute and no spike is lost.
        struct Column {
            double low, high, firstValue, lastValue;
            bool used = false;
        };
        // The extra column takes the last moment, whose offset is exactly plotWidth.
        std::vector<Column> columns(static_cast<std::size_t>(plotWidth) + 1);
        std::vector<bool> gapBefore(columns.size(), false);
        for (const Point& p : points) {
            const auto x = static_cast<std::size_t>(
                std::clamp(xOf(p.seconds) - kLeft, 0.0, static_cast<double>(plotWidth)));
            // The break goes before the whole column, so it is only as exact as one pixel; finite
            // values in the same column are still drawn.
            if (!std::isfinite(p.value)) {
                gapBefore[x] = true;
                continue;
            }
            Column& column = columns[x];
            if (!column.used) {
                column = {p.value, p.value, p.value, p.value, true};
            } else {
                column.low = std::min(column.low, p.value);
                column.high = std::max(column.high, p.value);
                column.lastValue = p.value;
            }
        }
        bool open = false;
        for (std::size_t x = 0; x < columns.size(); ++x) {
            if (gapBefore[x])
                open = false;
            const Column& column = columns[x];
            // Columns without values are passed over with the line left open, so samples spaced
            // wider than a pixel are still joined. A gap in an empty column has already closed it
            // above.
            if (!column.used)
                continue;
            const double px = kLeft + static_cast<double>(x);
            lane.path.push_back({!open, px, yOf(column.firstValue)});
            // A column with values 5, 9, 2, 6 is reached at 5, gets an upright stroke from 2 to 9,
            // and the line goes on from 6. Moving to the last value makes the line to the next
            // column start where the data left off.
            if (column.high > column.low) {
                lane.path.push_back({true, px, yOf(column.low)});
                lane.path.push_back({false, px, yOf(column.high)});
                lane.path.push_back({true, px, yOf(column.lastValue)});
            }
            open = true;
        }
        picture.lanes.push_back(std::move(lane));
    }

    // The time axis: seconds since the flight began.
    const int axis = picture.height - kBottom + 4;
    // Six marks split the range into five equal parts, both ends included: 0 to 50 s gives 0, 10,
    // 20, 30, 40 and 50.
    for (int i = 0; i <= 5; ++i) {
        const double seconds = first + (last - first) * i / 5;
        const int x = static_cast<int>(xOf(seconds));
        picture.ticks.emplace_back(x, axis - 4, x, axis);
        picture.texts.push_back({QRect(x - 60, axis + 2, 120, 16), Qt::AlignHCenter | Qt::AlignTop,
                                 QString::number(seconds, 'f', 1) + QStringLiteral(" s")});
    }
    return picture;
}

QImage FieldPlot::render(int width, int laneHeight) const {
    const Picture drawn = picture(width, laneHeight);
    QImage image(drawn.width, drawn.height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const Lane& lane : drawn.lanes) {
        painter.setPen(kFrameColour);
        painter.drawRect(lane.frame);
        QPainterPath path;
        for (const Step& step : lane.path) {
            if (step.move)
                path.moveTo(step.x, step.y);
            else
                path.lineTo(step.x, step.y);
        }
        painter.setPen(QPen(lane.colour, kLineWidth));
        painter.drawPath(path);
    }
    painter.setPen(Qt::black);
    for (const QLine& tick : drawn.ticks)
        painter.drawLine(tick);
    for (const Text& text : drawn.texts)
        painter.drawText(text.box, text.alignment, text.text);
    painter.end();
    return image;
}

QByteArray FieldPlot::svg(int width, int laneHeight) const {
    const Picture drawn = picture(width, laneHeight);
    QByteArray out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
           QByteArray::number(drawn.width) + "\" height=\"" + QByteArray::number(drawn.height) +
           "\" viewBox=\"0 0 " + QByteArray::number(drawn.width) + ' ' +
           QByteArray::number(drawn.height) + "\">\n";
    out += "<rect x=\"0\" y=\"0\" width=\"" + QByteArray::number(drawn.width) + "\" height=\"" +
           QByteArray::number(drawn.height) + "\" fill=\"#ffffff\"/>\n";
    for (const Lane& lane : drawn.lanes) {
        // QPainter draws a 1-pixel outline on the pixel grid; the half pixel puts SVG's there.
        out += "<rect x=\"" + QByteArray::number(lane.frame.x()) + ".5\" y=\"" +
               QByteArray::number(lane.frame.y()) + ".5\" width=\"" +
               QByteArray::number(lane.frame.width()) + "\" height=\"" +
               QByteArray::number(lane.frame.height()) + "\" fill=\"none\" stroke=\"" +
               kFrameColour.name().toLatin1() + "\"/>\n";
        if (lane.path.empty())
            continue;
        out += "<path fill=\"none\" stroke=\"" + lane.colour.name().toLatin1() +
               "\" stroke-width=\"" + number(kLineWidth) + "\" d=\"";
        for (std::size_t i = 0; i < lane.path.size(); ++i) {
            const Step& step = lane.path[i];
            if (i > 0)
                out += ' ';
            // Coordinates are absolute: a move to 110, 99.5 followed by a line to 111, 98 reads
            // "M110 99.5 L111 98".
            out += (step.move ? 'M' : 'L') + number(step.x) + ' ' + number(step.y);
        }
        out += "\"/>\n";
    }
    // Just x gets the half pixel: an upright line one pixel wide centred there fills one pixel
    // column, and its ends already lie on the grid.
    for (const QLine& tick : drawn.ticks)
        out += "<line x1=\"" + QByteArray::number(tick.x1()) + ".5\" y1=\"" +
               QByteArray::number(tick.y1()) + "\" x2=\"" + QByteArray::number(tick.x2()) +
               ".5\" y2=\"" + QByteArray::number(tick.y2()) + "\" stroke=\"#000000\"/>\n";
    out += "<g font-family=\"sans-serif\" font-size=\"" + QByteArray::number(kFontPixels) +
           "\" fill=\"#000000\">\n";
    for (const Text& text : drawn.texts) {
        // SVG 1.1 places text by its baseline: the box's alignment becomes an anchor and a
        // baseline a font's ascent (about 0.8 of its size) below the line's top.
        const QRect& box = text.box;
        const char* anchor = "start";
        int x = box.left();
        if (text.alignment & Qt::AlignRight) {
            anchor = "end";
            // QRect::right() is left + width - 1, one pixel short of the edge wanted here.
            x = box.left() + box.width();
        } else if (text.alignment & Qt::AlignHCenter) {
            anchor = "middle";
            x = box.left() + box.width() / 2;
        }
        // For a lane of 160 pixels at top 16 the name's line starts at 16 + 148 / 2 = 90, and its
        // baseline lies at 99.6.
        const double lineTop = text.alignment & Qt::AlignVCenter
                                   ? box.top() + (box.height() - kFontPixels) / 2.0
                                   : box.top();
        out += "<text x=\"" + QByteArray::number(x) + "\" y=\"" +
               number(lineTop + kFontPixels * 0.8) + "\" text-anchor=\"" + anchor + "\">" +
               escaped(text.text) + "</text>\n";
    }
    out += "</g>\n</svg>\n";
    return out;
}

} // namespace zavrix
