/*
 * Turns the body of a replay request into a checked ReplayRequest, and a speed into the text the
 * feed takes. The parser goes from the whole to the parts: the JSON object, unknown members, then
 * recording, area, speed and loop, and the first thing wrong ends it with a reason. Optional
 * members left out get their defaults; the area passes through parseReplayAreaName whether it was
 * given or not.
 */
#include "web/replayrequest.h"

#include "web/replayarea.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>

namespace zavrix {

Parsed<ReplayRequest> parseReplayRequest(QByteArrayView json) {
    using Result = Parsed<ReplayRequest>;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return Result::failure(QStringLiteral("the body must be one JSON object such as "
                                              "{\"recording\":\"NAME.zrec\",\"area\":\"%1\"}")
                                   .arg(kDefaultReplayArea));
    const QJsonObject object = document.object();
    // Refused rather than skipped: a misspelt "sped" would otherwise start a replay at speed 1
    // without a word.
    for (auto member = object.begin(); member != object.end(); ++member) {
        const QString key = member.key();
        if (key != QLatin1String("recording") && key != QLatin1String("area") &&
            key != QLatin1String("speed") && key != QLatin1String("loop"))
            return Result::failure(
                QStringLiteral("unknown member \"%1\": a replay takes recording, area, speed "
                               "and loop")
                    .arg(key.left(40)));
    }
    ReplayRequest request;
    const QJsonValue recording = object.value(QLatin1String("recording"));
    if (!recording.isString() || recording.toString().isEmpty())
        return Result::failure(QStringLiteral("\"recording\" must name a recording of "
                                              "GET /api/recordings"));
    request.recording = recording.toString();

    const QJsonValue area = object.value(QLatin1String("area"));
    // Undefined means the member is absent. A JSON null is a value, so "area":null is refused, and
    // the same holds for speed and loop below.
    if (!area.isUndefined() && !area.isString())
        return Result::failure(QStringLiteral("\"area\" must be a text"));
    Parsed<QString> areaName =
        parseReplayAreaName(area.isString() ? area.toString() : kDefaultReplayArea);
    if (!areaName)
        return areaName.failureAs<ReplayRequest>();
    request.area = *areaName;

    const QJsonValue speed = object.value(QLatin1String("speed"));
    if (!speed.isUndefined()) {
        const double value = speed.toDouble(std::nan(""));
        // Both range comparisons are false for NaN and would let it through, so isfinite stands
        // beside them.
        if (!speed.isDouble() || !std::isfinite(value) || value < kMinWebReplaySpeed ||
            value > kMaxWebReplaySpeed)
            return Result::failure(QStringLiteral("\"speed\" must be a number from %1 to %2")
                                       .arg(kMinWebReplaySpeed)
                                       .arg(kMaxWebReplaySpeed));
        request.speed = value;
    }
    const QJsonValue loop = object.value(QLatin1String("loop"));
    if (!loop.isUndefined() && !loop.isBool())
        return Result::failure(QStringLiteral("\"loop\" must be true or false"));
    request.loop = loop.toBool(false);
    return request;
}

QString speedArgument(double speed) {
    // Six decimals reach the smallest step of the feed's range; the feed reads fixed notation.
    QString text = QString::number(speed, 'f', 6);
    // 2 gives 2.000000, loses its zeros and then its point. The point also stops this loop, so
    // 100.000000 keeps the zeros before it and ends as 100.
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

} // namespace zavrix
