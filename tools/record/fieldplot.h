#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace zavrix {

// Fields over time, each in a lane of its own with its own scale, drawn with QPainter into an
// image. NaN and infinite values leave gaps.
class FieldPlot {
public:
    explicit FieldPlot(QStringList names);

    void add(std::size_t lane, std::int64_t timeUs, double value);
    // At least 320 pixels wide; lanes of laneHeight pixels.
    QImage render(int width = 1600, int laneHeight = 160) const;

private:
    struct Point {
        double seconds;
        double value;
    };
    QStringList m_names;
    std::vector<std::vector<Point>> m_lanes;
};

} // namespace zavrix
