#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace zavrix {

// Fields over time, each in a lane of its own with its own scale. NaN and infinite values
// leave gaps. The drawing is laid out once (picture()) and then painted into an image with
// QPainter (PNG) or written out as SVG text, so both show the same axes, labels and lines.
class FieldPlot {
public:
    explicit FieldPlot(QStringList names);

    void add(std::size_t lane, std::int64_t timeUs, double value);

    // The laid-out drawing, in pixels from the top left.
    struct Text {
        QRect box;
        int alignment; // Qt::Alignment flags within box
        QString text;
    };
    struct Step {
        bool move; // a move to the point, else a line to it
        double x, y;
    };
    struct Lane {
        QRect frame;
        QColor colour;
        std::vector<Step> path; // empty when the field has no finite value
    };
    struct Picture {
        int width = 0, height = 0;
        std::vector<Lane> lanes;
        std::vector<QLine> ticks; // the time axis's marks
        std::vector<Text> texts;  // names, scales and times
    };
    // At least 320 pixels wide; lanes of laneHeight pixels.
    Picture picture(int width = 1600, int laneHeight = 160) const;

    QImage render(int width = 1600, int laneHeight = 160) const;
    // A standalone SVG 1.1 document of the same picture.
    QByteArray svg(int width = 1600, int laneHeight = 160) const;

private:
    struct Point {
        double seconds;
        double value;
    };
    QStringList m_names;
    std::vector<std::vector<Point>> m_lanes;
};

} // namespace zavrix
