#include "announce/qrcode.h"

#include <qrencode.h>

#include <memory>

namespace zavrix {

std::optional<QrMatrix> encodeQr(const QByteArray& text) {
    if (text.isEmpty())
        return std::nullopt;
    // QRcode_encodeData takes the bytes as they are (8-bit mode) and needs no terminating NUL.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code)
        return std::nullopt;
    QrMatrix matrix;
    matrix.size = code->width;
    matrix.dark.resize(static_cast<std::size_t>(code->width * code->width));
    for (std::size_t i = 0; i < matrix.dark.size(); ++i)
        matrix.dark[i] = (code->data[i] & 0x1) != 0; // bit 0: dark module
    return matrix;
}

QString qrTerminalText(const QrMatrix& matrix) {
    // Light is drawn, dark left blank: on a dark terminal the blanks are the dark modules.
    const int from = -kQrQuietZone;
    const int to = matrix.size + kQrQuietZone;
    QString text;
    for (int y = from; y < to; y += 2) {
        for (int x = from; x < to; ++x) {
            const bool upperLight = !matrix.at(x, y);
            const bool lowerLight = y + 1 < to && !matrix.at(x, y + 1);
            if (upperLight && lowerLight)
                text += QChar(0x2588); // full block
            else if (upperLight)
                text += QChar(0x2580); // upper half block
            else if (lowerLight)
                text += QChar(0x2584); // lower half block
            else
                text += QLatin1Char(' ');
        }
        text += QLatin1Char('\n');
    }
    return text;
}

std::vector<QByteArray> qrRows(const QrMatrix& matrix) {
    std::vector<QByteArray> rows;
    for (int y = 0; y < matrix.size; ++y) {
        QByteArray row(matrix.size, '0');
        for (int x = 0; x < matrix.size; ++x)
            if (matrix.at(x, y))
                row[x] = '1';
        rows.push_back(row);
    }
    return rows;
}

} // namespace zavrix
