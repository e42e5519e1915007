/*
 * Turns the comma-separated list a person types into the entries of a board's subscription, and a
 * field and part back into a printable name. parseSubscriptionList hands each trimmed piece to
 * parseEntry, which checks it against the record's field table. The first failure ends the parse
 * with its reason, so a caller gets the complete list or a message. In both directions a field's
 * id is its position in kRecordFields.
 */
#include "subscriptionlist.h"

#include "common/nearestname.h"
#include "flightdata/recordfields.h"
#include "flightdata/valuewatch.h"

#include <QRegularExpression>

#include <cmath>

namespace zavrix {
namespace {

using panelwire::SubscribedValue;

// Built from pointer and length, so the table's name needs no terminating NUL.
QString nameOf(const RecordField& field) {
    return QString::fromLatin1(field.name.data(), static_cast<qsizetype>(field.name.size()));
}

// Checks name, part, deadband and rate in that order. Whatever is left out or empty keeps
// SubscribedValue's default, so "RPM::30" sets only the rate.
Parsed<SubscribedValue> parseEntry(const QString& entry) {
    using Result = Parsed<SubscribedValue>;
    // Deadband and rate match anything but a colon, so a malformed number still gets its own
    // message below. A third colon fails the whole pattern.
    static const QRegularExpression pattern(
        QStringLiteral("^([A-Za-z0-9_]+)(?:\\[([0-9]+)\\])?(?::([^:]*)(?::([^:]*))?)?$"));
    const QRegularExpressionMatch match = pattern.match(entry);
    if (!match.hasMatch())
        return Result::failure(
            QStringLiteral("\"%1\" is not FIELD[:DEADBAND[:RATE]] (FIELD may end in [SLOT] "
                           "or [LINE])")
                .arg(entry));
    const QString name = match.captured(1);
    const RecordField* field = findField(name.toStdString());
    if (!field) {
        QStringList known;
        for (const RecordField& candidate : kRecordFields)
            known += nameOf(candidate);
        const QString near = nearestName(name, known);
        return Result::failure(
            QStringLiteral("no field is called %1%2")
                .arg(name,
                     near.isEmpty() ? QString() : QStringLiteral("; did you mean %1?").arg(near)));
    }
    SubscribedValue value;
    // The pointer's distance from the table's start is the id, so reordering the table changes the
    // ids sent.
    value.field = static_cast<std::uint8_t>(field - kRecordFields.data());
    if (match.hasCaptured(2)) {
        const bool text = field->type == FieldType::Text;
        if (!text && !isArray(field->type))
            return Result::failure(
                QStringLiteral("%1 is a single value: it has no slots or lines").arg(name));
        bool ok = false;
        const uint part = match.captured(2).toUInt(&ok);
        const uint limit = text ? kTextLines : kMaxRwrSlots;
        // toUInt also clears ok on overflow, so a huge index is refused here rather than cut down
        // by the cast below. DEDLines[4] passes, DEDLines[5] does not.
        if (!ok || part >= limit)
            return Result::failure(text ? QStringLiteral("%1 has the lines 0 to %2, not %3")
                                              .arg(name)
                                              .arg(limit - 1)
                                              .arg(match.captured(2))
                                        : QStringLiteral("%1 has the slots 0 to %2 (0 to %3 "
                                                         "under BMS2), not %4")
                                              .arg(name)
                                              .arg(limit - 1)
                                              .arg(kBms2RwrSlots - 1)
                                              .arg(match.captured(2)));
        value.part = static_cast<std::uint8_t>(part);
    }
    const QString deadband = match.captured(3);
    if (!deadband.isEmpty()) {
        bool ok = false;
        // QString reads numbers in the C locale, whatever the process's locale says.
        const float parsed = deadband.toFloat(&ok);
        // toFloat accepts "nan" and "inf", and a NaN would slip past the < 0 test, hence isfinite.
        if (!ok || !std::isfinite(parsed) || parsed < 0)
            return Result::failure(
                QStringLiteral("the deadband of %1 must be a number of 0 or more, not \"%2\"")
                    .arg(name, deadband));
        const bool singles =
            field->type == FieldType::Single || field->type == FieldType::SingleArray;
        // An explicit 0 is allowed for other types, so "LightBits:0:10" can still set a rate.
        if (parsed != 0 && !singles)
            return Result::failure(
                QStringLiteral("a deadband counts for singles only, and %1 is not one").arg(name));
        value.deadband = parsed;
    }
    const QString rate = match.captured(4);
    if (!rate.isEmpty()) {
        bool ok = false;
        const uint parsed = rate.toUInt(&ok);
        // Without the upper limit the cast to one byte would turn 256 into 0, which means no
        // limit.
        if (!ok || parsed > 255)
            return Result::failure(
                QStringLiteral("the rate of %1 must be 0 to 255 values a second, not \"%2\"")
                    .arg(name, rate));
        value.maxHz = static_cast<std::uint8_t>(parsed);
    }
    return value;
}

} // namespace

Parsed<std::vector<SubscribedValue>> parseSubscriptionList(const QString& text) {
    using Result = Parsed<std::vector<SubscribedValue>>;
    std::vector<SubscribedValue> values;
    // split keeps empty pieces, so an empty text, a doubled comma or a trailing one fails in
    // parseEntry. Repeated fields are kept as separate entries.
    for (const QString& entry : text.split(QLatin1Char(','))) {
        const Parsed<SubscribedValue> value = parseEntry(entry.trimmed());
        if (!value)
            return Result::failure(value.reason());
        values.push_back(*value);
    }
    if (values.size() > panelwire::kMaxSubscription)
        return Result::failure(QStringLiteral("a board follows at most %1 values, not %2")
                                   .arg(panelwire::kMaxSubscription)
                                   .arg(values.size()));
    return values;
}

// An id beyond the table still gets a name, made from its number, instead of an out-of-range read.
QString subscribedName(std::uint8_t field, std::uint8_t part) {
    const QString name = field < kRecordFields.size() ? nameOf(kRecordFields[field])
                                                      : QStringLiteral("field%1").arg(field);
    return part == panelwire::kWholeField ? name : QStringLiteral("%1[%2]").arg(name).arg(part);
}

} // namespace zavrix
