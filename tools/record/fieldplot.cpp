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

QString valueText(double value) {
    char text[kNumberWriteRoom];
    return QString::fromLatin1(text, writeSingle(text, static_cast<float>(value)) - text);
}

} // namespace

FieldPlot::FieldPlot(QStringList names)
    : m_names(std::move(names))
    , m_lanes(static_cast<std::size_t>(m_names.size())) {}

void FieldPlot::add(std::size_t lane, std::int64_t timeUs, double value) {
    m_lanes[lane].push_back({static_cast<double>(timeUs) / 1e6, value});
}

QImage FieldPlot::render(int width, int laneHeight) const {
    width = std::max(width, 320);
    const int lanes = std::max<int>(1, static_cast<int>(m_lanes.size()));
    const int height = kTop + lanes * (laneHeight + kGap) + kBottom;
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    double first = std::numeric_limits<double>::infinity(), last = -first;
    for (const auto& lane : m_lanes) {
        if (!lane.empty()) {
            first = std::min(first, lane.front().seconds);
            last = std::max(last, lane.back().seconds);
        }
    }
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
        const QRect frame(kLeft, top, plotWidth, laneHeight);
        painter.setPen(QColor(0xbb, 0xbb, 0xbb));
        painter.drawRect(frame);

        double low = std::numeric_limits<double>::infinity(), high = -low;
        for (const Point& p : points) {
            if (std::isfinite(p.value)) {
                low = std::min(low, p.value);
                high = std::max(high, p.value);
            }
        }
        painter.setPen(Qt::black);
        painter.drawText(QRect(4, top, kLeft - 8, laneHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         m_names[static_cast<qsizetype>(l)]);
        if (!std::isfinite(low))
            continue;
        painter.drawText(QRect(4, top, kLeft - 8, 16), Qt::AlignRight, valueText(high));
        painter.drawText(QRect(4, top + laneHeight - 16, kLeft - 8, 16), Qt::AlignRight,
                         valueText(low));
        const double span = high > low ? high - low : 1.0;
        const auto yOf = [&](double value) {
            return top + laneHeight - 4 - (value - low) / span * (laneHeight - 8);
        };

        // One column of pixels holds the lowest and highest values that fall in it, so that an
        // hour of 50 Hz values draws as fast as a minute and no spike is lost.
        struct Column {
            double low, high, firstValue, lastValue;
            bool used = false;
        };
        std::vector<Column> columns(static_cast<std::size_t>(plotWidth) + 1);
        std::vector<bool> gapBefore(columns.size(), false);
        for (const Point& p : points) {
            const auto x = static_cast<std::size_t>(
                std::clamp(xOf(p.seconds) - kLeft, 0.0, static_cast<double>(plotWidth)));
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
        QPainterPath path;
        bool open = false;
        for (std::size_t x = 0; x < columns.size(); ++x) {
            if (gapBefore[x])
                open = false;
            const Column& column = columns[x];
            if (!column.used)
                continue;
            const double px = kLeft + static_cast<double>(x);
            if (open)
                path.lineTo(px, yOf(column.firstValue));
            else
                path.moveTo(px, yOf(column.firstValue));
            if (column.high > column.low) {
                path.moveTo(px, yOf(column.low));
                path.lineTo(px, yOf(column.high));
                path.moveTo(px, yOf(column.lastValue));
            }
            open = true;
        }
        painter.setPen(QPen(colours[l % std::size(colours)], 1.2));
        painter.drawPath(path);
    }

    // The time axis: seconds since the flight began.
    painter.setPen(Qt::black);
    const int axis = height - kBottom + 4;
    for (int i = 0; i <= 5; ++i) {
        const double seconds = first + (last - first) * i / 5;
        const int x = static_cast<int>(xOf(seconds));
        painter.drawLine(x, axis - 4, x, axis);
        painter.drawText(QRect(x - 60, axis + 2, 120, 16), Qt::AlignHCenter,
                         QString::number(seconds, 'f', 1) + QStringLiteral(" s"));
    }
    painter.end();
    return image;
}

} // namespace zavrix
