/*
 * Reads a recording from end to end into a summary of its ticks, times, models, states and damage,
 * and writes such a summary as JSON. The JSON functions return members without the enclosing
 * braces, so a caller can put its own members beside them. The helpers for seconds, strings and
 * damage also serve the other recording answers, which keeps their formats alike.
 */
#include "web/recordingsummary.h"

#include "formats/recordingreader.h"

#include <algorithm>
#include <cstdio>

namespace zavrix {

RecordingSummary summarizeRecording(const recording::Source& file) {
    RecordingSummary summary;
    summary.bytes = file.size();
    recording::SampleReader reader(file);
    // Indexed by modelNumber without a bounds check, so a model numbered 3 or more needs a larger
    // array.
    std::array<bool, 3> seen{};
    while (const recording::Sample* sample = reader.next()) {
        // Has to come before the count is raised. A recording with no readable sample leaves the
        // first and last values at their defaults.
        if (summary.ticks == 0) {
            summary.firstTick = sample->tick;
            summary.firstUs = sample->timeUs;
        }
        ++summary.ticks;
        summary.lastTick = sample->tick;
        summary.lastUs = sample->timeUs;
        seen[recording::modelNumber(sample->model)] = true;
        ++summary.states[static_cast<std::size_t>(sample->state)];
    }
    // Lists each model once, in order of number and not of appearance.
    for (std::uint8_t number = 0; number < seen.size(); ++number) {
        if (seen[number])
            summary.models.push_back(*recording::modelFromNumber(number));
    }
    // Asked for after the loop, when the reader has been through the whole file.
    summary.header = reader.header();
    summary.chunks = reader.chunks();
    summary.damage = reader.damage();
    // Counted before the list is cut, so the count tells of all the damage even when only the
    // first kMaxDamageListed entries are kept.
    summary.damageCount = summary.damage.size();
    if (summary.damage.size() > kMaxDamageListed)
        summary.damage.resize(kMaxDamageListed);
    return summary;
}

// The sign is written apart from the digits because whole seconds can be zero: -5 gives
// "-0.000005", and 1500000 gives "1.500000".
QByteArray secondsJson(std::int64_t us) {
    // The magnitude as unsigned: -INT64_MIN does not fit a signed number.
    const std::uint64_t magnitude =
        us < 0 ? ~static_cast<std::uint64_t>(us) + 1 : static_cast<std::uint64_t>(us);
    // The longest text, that of INT64_MIN, is 21 characters.
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%s%llu.%06llu", us < 0 ? "-" : "",
                                     static_cast<unsigned long long>(magnitude / 1000000),
                                     static_cast<unsigned long long>(magnitude % 1000000));
    return QByteArray(text, length);
}

QByteArray asciiJsonString(const QString& text) {
    QByteArray json;
    json.reserve(text.size() + 2);
    json += '"';
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit == u'"' || unit == u'\\') {
            json += '\\';
            json += static_cast<char>(unit);
        } else if (unit >= 0x20 && unit < 0x7f) {
            json += static_cast<char>(unit);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
            json += escape;
        }
    }
    json += '"';
    return json;
}

QByteArray summaryJsonMembers(const RecordingSummary& summary) {
    QByteArray json = "\"start\":";
    json += summary.header ? QByteArray::number(summary.header->startUnixUs) : "null";
    json += ",\"part\":";
    json += summary.header ? QByteArray::number(summary.header->part) : "null";
    json += ",\"models\":[";
    for (const MemoryModel model : summary.models) {
        const std::string_view code = modelCode(model);
        json += '"';
        json += QByteArray(code.data(), static_cast<qsizetype>(code.size()));
        json += "\",";
    }
    // Removes the comma after the last model; with no models the text ends in "[" and stays as it
    // is.
    if (json.endsWith(','))
        json.chop(1);
    json += "],\"from\":" + secondsJson(summary.firstUs);
    json += ",\"to\":" + secondsJson(summary.lastUs);
    json += ",\"duration\":" + secondsJson(summary.lastUs - summary.firstUs);
    json += ",\"ticks\":" + QByteArray::number(summary.ticks);
    json += ",\"firstTick\":" + QByteArray::number(summary.firstTick);
    json += ",\"lastTick\":" + QByteArray::number(summary.lastTick);
    json += ",\"states\":{";
    // Inactive has to stay last, as it is the one that closes the object.
    for (const Freshness state : {Freshness::Active, Freshness::Frozen, Freshness::Inactive}) {
        const std::string_view word = freshnessWord(state);
        json += '"';
        json += QByteArray(word.data(), static_cast<qsizetype>(word.size()));
        json += "\":" + QByteArray::number(summary.states[static_cast<std::size_t>(state)]);
        json += state == Freshness::Inactive ? "}" : ",";
    }
    json += ",\"chunks\":" + QByteArray::number(summary.chunks);
    json += ",\"size\":" + QByteArray::number(summary.bytes);
    json += ',' + damageJsonMembers(summary.damageCount, summary.damage);
    return json;
}

QByteArray damageJsonMembers(std::size_t count, const std::vector<recording::Damage>& damage) {
    QByteArray json = "\"damageCount\":" + QByteArray::number(count) + ",\"damage\":[";
    // The cap is needed here too: a summary's list is already cut, but the series passes the
    // reader's full list.
    for (std::size_t i = 0; i < std::min(damage.size(), kMaxDamageListed); ++i) {
        if (i > 0)
            json += ',';
        json += asciiJsonString(QString::fromStdString(damage[i].what));
    }
    json += ']';
    return json;
}

} // namespace zavrix
