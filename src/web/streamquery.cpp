/*
 * Reads the query of a stream request into StreamOptions, or fails with a reason. parseStreamQuery
 * takes fields and hz as they come but keeps the deadband text until its loop has ended, so the
 * options may stand in any order: deadband=KIAS:0.5&fields=KIAS works like the reverse.
 * readDeadbands then checks each item against the final selection. A field is known by its index
 * in kRecordFields, which also indexes the selection and the deadbands.
 */
#include "web/streamquery.h"

#include "common/nearestname.h"
#include "common/wholenumber.h"

#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace zavrix {
namespace {

// " (did you mean KIAS?)" when the name is a slip of a field's, such as its name in the wrong
// case; else nothing.
QString fieldSuggestion(const QString& name) {
    // Built at the first unknown name and kept for later ones.
    static const QStringList names = [] {
        QStringList list;
        for (const RecordField& field : kRecordFields)
            list << QString::fromLatin1(field.name.data(),
                                        static_cast<qsizetype>(field.name.size()));
        return list;
    }();
    const QString near = nearestName(name, names);
    return near.isEmpty() ? QString() : QStringLiteral(" (did you mean %1?)").arg(near);
}

// deadband=NAME:VALUE,NAME:VALUE
Checked readDeadbands(const QString& text, StreamOptions& options) {
    if (text.isEmpty())
        return Checked::failure(QStringLiteral("\"deadband\" is empty: write deadband=KIAS:0.5"));
    // Empty items are not skipped: a trailing comma leaves one without a colon, and the whole
    // option is refused.
    for (const QString& item : text.split(QLatin1Char(','))) {
        const qsizetype colon = item.indexOf(QLatin1Char(':'));
        const QString name = item.left(colon);
        if (colon < 0)
            return Checked::failure(
                QStringLiteral("deadband \"%1\" needs a value: write %1:0.5").arg(item));
        const QByteArray latin = name.toUtf8();
        const RecordField* field =
            findField({latin.constData(), static_cast<std::size_t>(latin.size())});
        if (field == nullptr)
            return Checked::failure(
                QStringLiteral("unknown field \"%1\" in \"deadband\"%2 (GET /api/fields lists "
                               "them)")
                    .arg(name, fieldSuggestion(name)));
        const auto index = static_cast<std::size_t>(field - kRecordFields.data());
        if (field->type != FieldType::Single && field->type != FieldType::SingleArray)
            return Checked::failure(
                QStringLiteral("\"%1\" takes no deadband: integers and texts are sent on every "
                               "change")
                    .arg(name));
        if (!options.fields.test(index))
            return Checked::failure(
                QStringLiteral("deadband for \"%1\", which \"fields\" leaves out").arg(name));
        bool ok = false;
        // Everything after the first colon must be the number, so KIAS:0.5:1 is refused. NaN would
        // pass the comparison with 0, hence isfinite.
        const float deadband = item.mid(colon + 1).toFloat(&ok);
        if (!ok || !std::isfinite(deadband) || deadband < 0.0f)
            return Checked::failure(
                QStringLiteral("deadband of \"%1\" must be a number of 0 or more, not \"%2\"")
                    .arg(name, item.mid(colon + 1)));
        // A field named twice keeps the later value. If a later item fails, parseStreamQuery drops
        // the options together with the deadbands set so far.
        options.deadbands[index] = deadband;
    }
    return accepted();
}

} // namespace

Parsed<StreamOptions> parseStreamQuery(const QString& query) {
    StreamOptions options;
    if (query.isEmpty())
        return options;
    bool fieldsSeen = false;
    bool hzSeen = false;
    // Null means that no deadband was given, so it needs no flag of its own as the other two
    // options do.
    QString deadbandText;
    // Split first and decoded after, so an encoded & or = does not cut a value. The commas of a
    // list are looked for in the decoded value, so %2C parts names just as a comma does.
    for (const QString& item : query.split(QLatin1Char('&'))) {
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        // Without an = the position is -1 and left gives the whole item, so the failure below can
        // name the option.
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
            // Leaving the option out means all fields, so the default choice is emptied before the
            // named ones are set. A name given twice sets the same bit again and does no harm.
            options.fields.reset();
            for (const QString& name : value.split(QLatin1Char(','))) {
                const QByteArray latin = name.toUtf8();
                const RecordField* field =
                    findField({latin.constData(), static_cast<std::size_t>(latin.size())});
                if (field == nullptr)
                    return Parsed<StreamOptions>::failure(
                        QStringLiteral("unknown field \"%1\"%2 (GET /api/fields lists them)")
                            .arg(name, fieldSuggestion(name)));
                options.fields.set(static_cast<std::size_t>(field - kRecordFields.data()));
            }
        } else if (key == QLatin1String("hz")) {
            if (hzSeen)
                return Parsed<StreamOptions>::failure(
                    QStringLiteral("option \"hz\" is given twice"));
            hzSeen = true;
            // 0 is refused, so a client cannot ask for the unlimited rate that StreamClient sees
            // in an hz of 0.
            const Result<std::uint64_t> hz =
                readWholeNumber(value.toStdString(), 1, static_cast<std::uint64_t>(kMaxStreamHz));
            if (!hz)
                return Parsed<StreamOptions>::failure(
                    QStringLiteral("\"hz\" must be a whole number from 1 to %1, not \"%2\"")
                        .arg(kMaxStreamHz)
                        .arg(value));
            options.hz = static_cast<int>(*hz);
        } else if (key == QLatin1String("deadband")) {
            if (!deadbandText.isNull())
                return Parsed<StreamOptions>::failure(
                    QStringLiteral("option \"deadband\" is given twice"));
            // Kept non-null, so a given but empty value still reaches readDeadbands, which has its
            // own reason for it, and a second deadband is still noticed.
            deadbandText = value.isNull() ? QStringLiteral("") : value;
        } else {
            return Parsed<StreamOptions>::failure(
                QStringLiteral("unknown option \"%1\" (the options are fields, hz and deadband)")
                    .arg(key));
        }
    }
    // After the loop: a deadband may only name a field the stream carries.
    if (!deadbandText.isNull()) {
        if (const Checked checked = readDeadbands(deadbandText, options); !checked)
            return Parsed<StreamOptions>::failure(checked.reason());
    }
    return options;
}

} // namespace zavrix
