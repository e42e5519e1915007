/*
 * Turns setting text for deadbands and rates into limits keyed by field index, and expands those
 * limits into one entry per value to watch. Both parsers split the text, resolve names against
 * kRecordFields and give up at the first bad setting, so a failure carries a reason and no partial
 * limits. Reasons start with a verb, leaving the subject to whoever shows them. The expansion
 * reads the limits as they stand, so merges have to come before it.
 */
#include "mqtt/valuelimits.h"

#include "common/nearestname.h"

#include <QStringList>

#include <cmath>

namespace zavrix {
namespace {

QString quoted(const QString& value) {
    return QLatin1Char('"') + value + QLatin1Char('"');
}

QStringList fieldNames() {
    QStringList names;
    for (const RecordField& field : kRecordFields)
        names << QString::fromLatin1(field.name.data(), static_cast<qsizetype>(field.name.size()));
    return names;
}

// The field's index in kRecordFields, or why the name is none.
Parsed<int> fieldIndex(const QString& name) {
    const RecordField* field = findField(name.toStdString());
    // The subtraction yields an index only if findField points at an entry of kRecordFields
    // itself, not at a copy.
    if (field)
        return static_cast<int>(field - kRecordFields.data());
    const QString near = nearestName(name, fieldNames());
    return Parsed<int>::failure(
        QStringLiteral("names no field: %1%2")
            .arg(quoted(name),
                 near.isEmpty() ? QString() : QStringLiteral(" (did you mean %1?)").arg(near)));
}

struct Setting {
    QString field; // empty: none given
    QString value;
};

// Splits "A=1,B=2" into its settings; a setting without "=" has no field.
Parsed<std::vector<Setting>> settingsOf(const QString& text) {
    std::vector<Setting> settings;
    // Empty parts are kept, so a trailing comma as in "KIAS=1," and an empty text both end in the
    // failure below.
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QString item = part.trimmed();
        if (item.isEmpty())
            return Parsed<std::vector<Setting>>::failure(
                QStringLiteral("has an empty setting in %1").arg(quoted(text)));
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        if (equals < 0)
            settings.push_back({{}, item});
        else
            settings.push_back({item.left(equals).trimmed(), item.mid(equals + 1).trimmed()});
    }
    return settings;
}

Parsed<int> hertz(const QString& text) {
    bool ok = false;
    const int hz = text.toInt(&ok);
    // toInt refuses "2.5", an empty text and numbers too large for an int. Zero is refused here
    // because rateHz uses it for no limit.
    if (!ok || hz < 1 || hz > ValueLimits::kMaxHz)
        return Parsed<int>::failure(
            QStringLiteral("must be a whole number of updates per second from 1 to %1, not %2")
                .arg(ValueLimits::kMaxHz)
                .arg(quoted(text)));
    return hz;
}

} // namespace

void ValueLimits::merge(const ValueLimits& later) {
    // Zero means not given, so a later source can replace the overall rate but cannot lift it.
    // Rates per field set earlier stay in force beside a new overall rate.
    if (later.rateHz != 0)
        rateHz = later.rateHz;
    for (const auto& [field, deadband] : later.deadbands)
        deadbands[field] = deadband;
    for (const auto& [field, hz] : later.rates)
        rates[field] = hz;
}

std::vector<WatchedValue> ValueLimits::watchedValues() const {
    std::vector<WatchedValue> values;
    for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
        const int field = static_cast<int>(i);
        const auto deadband = deadbands.find(field);
        const auto rate = rates.find(field);
        // A field's own rate replaces the overall one even when it is higher: "10,KIAS=50" gives
        // KIAS 50 and the others 10. The -1 remains for fields that are not arrays.
        const WatchedValue value{field, -1, deadband == deadbands.end() ? 0.0f : deadband->second,
                                 rate == rates.end() ? rateHz : rate->second};
        if (!isArray(kRecordFields[i].type)) {
            values.push_back(value);
            continue;
        }
        for (std::size_t slot = 0; slot < kMaxRwrSlots; ++slot) {
            values.push_back(value);
            values.back().part = static_cast<int>(slot);
        }
    }
    return values;
}

Parsed<ValueLimits> parseDeadbands(const QString& text) {
    const auto settings = settingsOf(text);
    if (!settings)
        return Parsed<ValueLimits>::failure(settings.reason());
    ValueLimits limits;
    for (const Setting& setting : *settings) {
        if (setting.field.isEmpty())
            return Parsed<ValueLimits>::failure(
                QStringLiteral("must be FIELD=VALUE, not %1").arg(quoted(setting.value)));
        const Parsed<int> field = fieldIndex(setting.field);
        if (!field)
            return Parsed<ValueLimits>::failure(field.reason());
        const FieldType type = kRecordFields[static_cast<std::size_t>(*field)].type;
        if (type != FieldType::Single && type != FieldType::SingleArray)
            return Parsed<ValueLimits>::failure(
                QStringLiteral("names %1, which is not a single: integers and texts are sent "
                               "on every change")
                    .arg(setting.field));
        bool ok = false;
        const float deadband = setting.value.toFloat(&ok);
        // toFloat accepts "nan" and "inf", and a NaN would pass the comparison with zero, hence
        // the separate finite check.
        if (!ok || !std::isfinite(deadband) || deadband < 0.0f)
            return Parsed<ValueLimits>::failure(
                QStringLiteral("must give %1 a number, 0 or more, not %2")
                    .arg(setting.field, quoted(setting.value)));
        // A field named twice keeps its last deadband.
        limits.deadbands[*field] = deadband;
    }
    return limits;
}

Parsed<ValueLimits> parseRates(const QString& text) {
    const auto settings = settingsOf(text);
    if (!settings)
        return Parsed<ValueLimits>::failure(settings.reason());
    ValueLimits limits;
    for (const Setting& setting : *settings) {
        const Parsed<int> hz = hertz(setting.value);
        if (!hz)
            return Parsed<ValueLimits>::failure(hz.reason());
        if (setting.field.isEmpty()) {
            // The overall rate may stand anywhere in the list, and the last one given wins:
            // "10,KIAS=50,20" leaves 20.
            limits.rateHz = *hz;
            continue;
        }
        const Parsed<int> field = fieldIndex(setting.field);
        if (!field)
            return Parsed<ValueLimits>::failure(field.reason());
        limits.rates[*field] = *hz;
    }
    return limits;
}

} // namespace zavrix
