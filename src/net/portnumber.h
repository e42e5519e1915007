#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace zavrix {

// The port number a text of the Port box gives: the decimal number at its start (blanks before
// it, an optional sign, digits, an optional "." and fraction digits), rounded to the nearest
// whole number with a half going to the even neighbour. Anything after the number is ignored.
// nullopt when the text does not begin with a number. Magnitudes saturate far beyond any port,
// so no text can overflow.
std::optional<qint64> portNumberFromText(QStringView text);

} // namespace zavrix
