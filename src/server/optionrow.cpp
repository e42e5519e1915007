/*
 * Turns the text of start options into values: a switch's word into a bool, a comma-separated list
 * into one apply call an item, with a fault coming back as a reason.
 */
#include "server/optionrow.h"

#include <QStringList>

namespace zavrix {

QString quotedValue(const QString& value) {
    return QLatin1Char('"') + value + QLatin1Char('"');
}

Parsed<bool> readSwitch(const QString& value) {
    if (value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
        value == QLatin1String("1"))
        return true;
    if (value.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 ||
        value == QLatin1String("0"))
        return false;
    return Parsed<bool>::failure(
        QStringLiteral("must be true or false, not %1").arg(quotedValue(value)));
}

Checked forEachListItem(const QString& value,
                        const std::function<Checked(const QString& item)>& apply) {
    // split keeps empty parts, so "a,,b" hands apply an empty second item, and an empty value
    // hands it one empty item; refusing those is up to apply.
    for (const QString& item : value.split(QLatin1Char(','))) {
        if (const Checked checked = apply(item.trimmed()); !checked)
            return checked;
    }
    return accepted();
}

} // namespace zavrix
