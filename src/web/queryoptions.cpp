/*
 * Splits a request's query into key=value items and turns a comma-separated list of names into
 * indexes into kRecordFields. Each reader returns either its value or a reason worded for the
 * client.
 */
#include "web/queryoptions.h"

#include "flightdata/recordfields.h"

#include <QUrl>

#include <algorithm>

namespace zavrix {

QStringList queryItems(const QString& query) {
    return query.split(QLatin1Char('&'), Qt::SkipEmptyParts);
}

Parsed<QueryOption> readQueryOption(const QString& item) {
    const qsizetype equals = item.indexOf(QLatin1Char('='));
    // Cut at the first "=" before decoding, so an encoded %3D stays part of the key or value.
    // Without "=", equals is -1 and left() returns the whole item, which the refusal then names.
    QString key = QUrl::fromPercentEncoding(item.left(equals).toUtf8());
    if (equals < 0)
        return Parsed<QueryOption>::failure(
            QStringLiteral("option \"%1\" has no value (write %1=...)").arg(key));
    return QueryOption{std::move(key), QUrl::fromPercentEncoding(item.mid(equals + 1).toUtf8())};
}

Parsed<std::vector<int>> parseNumberFieldList(const QString& names, const QString& purpose) {
    using Result = Parsed<std::vector<int>>;
    std::vector<int> fields;
    for (const QString& name : names.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QByteArray utf8 = name.toUtf8();
        const RecordField* field =
            findField({utf8.constData(), static_cast<std::size_t>(utf8.size())});
        if (field == nullptr)
            return Result::failure(
                QStringLiteral("unknown field \"%1\" (GET /api/fields lists them)").arg(name));
        if (field->type != FieldType::Single && field->type != FieldType::Long)
            return Result::failure(
                QStringLiteral("\"%1\" is not a number field: only singles and longs %2")
                    .arg(name, purpose));
        const int index = static_cast<int>(field - kRecordFields.data());
        // A repeated name is dropped, not refused: "KIAS,Alpha,KIAS" gives two indexes, KIAS
        // first.
        if (std::find(fields.begin(), fields.end(), index) == fields.end())
            fields.push_back(index);
    }
    return fields;
}

} // namespace zavrix
