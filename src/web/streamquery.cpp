#include "web/streamquery.h"

#include <QUrl>

#include <algorithm>

namespace zavrix {

Parsed<StreamOptions> parseStreamQuery(const QString& query) {
    StreamOptions options;
    if (query.isEmpty())
        return options;
    bool fieldsSeen = false;
    bool hzSeen = false;
    for (const QString& item : query.split(QLatin1Char('&'))) {
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        const QString key = QUrl::fromPercentEncoding(item.left(equals).toUtf8());
        if (equals < 0)
            return Parsed<StreamOptions>::failure(
                QStringLiteral("option \"%1\" has no value (write %1=...)").arg(key));
        const QString value = QUrl::fromPercentEncoding(item.mid(equals + 1).toUtf8());
        if (key == QLatin1String("fields")) {
            if (fieldsSeen)
                return Parsed<StreamOptions>::failure(
                    QStringLiteral("option \"fields\" is given twice"));
            fieldsSeen = true;
            if (value.isEmpty())
                return Parsed<StreamOptions>::failure(
                    QStringLiteral("\"fields\" is empty: name at least one field, or leave "
                                   "the option out for all fields"));
            options.fields.reset();
            for (const QString& name : value.split(QLatin1Char(','))) {
                const QByteArray latin = name.toUtf8();
                const RecordField* field =
                    findField({latin.constData(), static_cast<std::size_t>(latin.size())});
                if (field == nullptr)
                    return Parsed<StreamOptions>::failure(
                        QStringLiteral("unknown field \"%1\" (GET /api/fields lists them)")
                            .arg(name));
                options.fields.set(static_cast<std::size_t>(field - kRecordFields.data()));
            }
        } else if (key == QLatin1String("hz")) {
            if (hzSeen)
                return Parsed<StreamOptions>::failure(
                    QStringLiteral("option \"hz\" is given twice"));
            hzSeen = true;
            bool ok = false;
            const int hz = value.toInt(&ok);
            const bool digitsOnly =
                !value.isEmpty() && std::all_of(value.begin(), value.end(), [](QChar c) {
                    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
                });
            if (!ok || !digitsOnly || hz < 1 || hz > kMaxStreamHz)
                return Parsed<StreamOptions>::failure(
                    QStringLiteral("\"hz\" must be a whole number from 1 to %1, not \"%2\"")
                        .arg(kMaxStreamHz)
                        .arg(value));
            options.hz = hz;
        } else {
            return Parsed<StreamOptions>::failure(
                QStringLiteral("unknown option \"%1\" (the options are fields and hz)").arg(key));
        }
    }
    return options;
}

} // namespace zavrix
