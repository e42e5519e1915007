#pragma once

#include <QRect>

namespace zavrix {

// The window is designed in twips (1/1440 inch); at 96 dpi a pixel is 15 twips.
inline constexpr int kTwipsPerPixel = 15;

constexpr int px(int twips) {
    return (twips + kTwipsPerPixel / 2) / kTwipsPerPixel;
}
constexpr QRect twipRect(int left, int top, int width, int height) {
    return QRect(px(left), px(top), px(width), px(height));
}

} // namespace zavrix
