/*
 * Reads a leading decimal number in one pass over blanks, sign, whole digits and fraction, and
 * rounds on the digits themselves, without floating point. The sign is applied last, so rounding
 * works on the magnitude.
 */
#include "net/portnumber.h"

namespace zavrix {
namespace {

// Capping at 2^40 after every digit keeps whole * 10 + 9 far inside qint64, however many digits
// follow.
constexpr qint64 kSaturation = qint64{1} << 40;

bool isDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

} // namespace

std::optional<qint64> portNumberFromText(QStringView text) {
    qsizetype pos = 0;
    while (pos < text.size() && (text[pos] == QLatin1Char(' ') || text[pos] == QLatin1Char('\t')))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == QLatin1Char('+') || text[pos] == QLatin1Char('-'))) {
        negative = text[pos] == QLatin1Char('-');
        ++pos;
    }

    bool anyDigit = false;
    qint64 whole = 0;
    for (; pos < text.size() && isDigit(text[pos]); ++pos) {
        anyDigit = true;
        whole = std::min(kSaturation, whole * 10 + (text[pos].unicode() - '0'));
    }

    // Round by the fraction: above a half up, below down, exactly a half to the even neighbour.
    int firstFractionDigit = -1;
    bool nonZeroAfterFirst = false;
    if (pos < text.size() && text[pos] == QLatin1Char('.')) {
        for (++pos; pos < text.size() && isDigit(text[pos]); ++pos) {
            anyDigit = true;
            const int digit = text[pos].unicode() - '0';
            if (firstFractionDigit < 0)
                firstFractionDigit = digit;
            else if (digit != 0)
                nonZeroAfterFirst = true;
        }
    }
    // A lone sign or "." ends here, while "5." and ".5" both count as numbers.
    if (!anyDigit)
        return std::nullopt;

    // 2.5 stays 2 and 3.5 becomes 4, but 2.501 becomes 3 because a non-zero digit follows the 5.
    const bool roundUp = firstFractionDigit > 5 ||
                         (firstFractionDigit == 5 && (nonZeroAfterFirst || whole % 2 != 0));
    if (roundUp)
        ++whole;
    return negative ? -whole : whole;
}

} // namespace zavrix
