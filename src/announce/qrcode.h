#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace zavrix {

// A QR code's modules, row by row, without the quiet zone.
struct QrMatrix {
    int size = 0; // modules per side
    std::vector<bool> dark;
    bool at(int x, int y) const {
        return x >= 0 && y >= 0 && x < size && y < size &&
               dark[static_cast<std::size_t>(y * size + x)];
    }
};

// The modules for text (a URL), at error correction level M, which a phone still reads off a
// screen at an angle; nullopt when the text does not fit a QR code.
std::optional<QrMatrix> encodeQr(const QByteArray& text);

// Modules a reader wants blank around the code.
inline constexpr int kQrQuietZone = 4;

// The code for a terminal: two modules a character (upper and lower half blocks), dark modules
// as blanks on a light frame of the quiet zone, so that it reads on a dark terminal; one line a
// pair of rows, each ended by "\n".
QString qrTerminalText(const QrMatrix& matrix);

// The rows as text for a JSON answer: one string a row, "1" dark and "0" light.
std::vector<QByteArray> qrRows(const QrMatrix& matrix);

} // namespace zavrix
