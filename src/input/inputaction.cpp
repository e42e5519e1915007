/*
 * Turns the text of an action into an InputAction and back into one spelling. parseInputAction()
 * trims the text and picks one of two readings by its "key:" prefix: parseKey() builds a stroke
 * from modifiers and a key name, while anything else must pass as a callback name. Either way one
 * half of the result stays empty, and actionText() relies on that to tell the two apart. The
 * kModifiers table serves both directions, so reading and writing agree on the modifier names.
 */
#include "input/inputaction.h"

#include "input/keynames.h"

#include <QList>

#include <algorithm>
#include <array>
#include <utility>

namespace zavrix {

namespace {

constexpr QLatin1StringView kKeyPrefix{"key:"};

// In the order strokes are written.
constexpr std::array<std::pair<QLatin1StringView, std::uint8_t>, 3> kModifiers{{
    {QLatin1StringView("Shift"), mirror::kModShift},
    {QLatin1StringView("Ctrl"), mirror::kModCtrl},
    {QLatin1StringView("Alt"), mirror::kModAlt},
}};

QString quoted(const QString& text) {
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Compares against ASCII ranges, so accented letters and digits of other scripts are refused,
// which QChar::isLetterOrNumber() would let through.
bool isCallbackCharacter(QChar c) {
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_');
}

Parsed<InputAction> parseKey(QStringView keys, const QString& whole) {
    using Read = Parsed<InputAction>;
    // split() yields at least one part even for empty text, so parts.back() below is valid.
    // "Ctrl+Shift+F1" gives Ctrl, Shift and F1: the loop takes the first two as modifiers and
    // leaves the last as the key.
    const QList<QStringView> parts = keys.split(QLatin1Char('+'));
    std::uint8_t modifiers = 0;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const QStringView part = parts[i].trimmed();
        const auto modifier =
            std::find_if(kModifiers.begin(), kModifiers.end(), [&](const auto& known) {
                return part.compare(known.first, Qt::CaseInsensitive) == 0;
            });
        if (modifier == kModifiers.end())
            return Read::failure(
                QStringLiteral("%1 in %2 is not a modifier: they are Shift, Ctrl and Alt")
                    .arg(quoted(part.toString()), quoted(whole)));
        // The bits gathered so far show a repeat: in "Ctrl+ctrl+F1" the second part finds its bit
        // already set.
        if (modifiers & modifier->second)
            return Read::failure(
                QStringLiteral("%1 names %2 twice").arg(quoted(whole), QString(modifier->first)));
        modifiers |= modifier->second;
    }
    const QStringView name = parts.back().trimmed();
    if (name.isEmpty())
        return Read::failure(
            QStringLiteral("%1 names no key after the modifiers (key:Ctrl+F1)").arg(quoted(whole)));
    const std::optional<std::uint8_t> code = scanCodeOfKey(name);
    if (!code) {
        // Reached only once the key lookup has failed, to give a more useful reason:
        // "key:Shift+Ctrl" is told to add a key after Ctrl or to name LCtrl or RCtrl.
        for (const auto& [modifier, bit] : kModifiers) {
            if (name.compare(modifier, Qt::CaseInsensitive) == 0)
                return Read::failure(
                    QStringLiteral("%1 ends with a modifier: name the key after it (key:%2+F1), "
                                   "or the key itself (L%2, R%2)")
                        .arg(quoted(whole), QString(modifier)));
        }
        return Read::failure(QStringLiteral("%1 is not a key name (A, F1, Up, PgDn, Numpad0, "
                                            "... as docs/input.md lists them)")
                                 .arg(quoted(name.toString())));
    }
    return InputAction{{}, {mirror::KeyStroke{*code, modifiers}}};
}

} // namespace

Parsed<InputAction> parseInputAction(const QString& text) {
    using Read = Parsed<InputAction>;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return Read::failure(QStringLiteral("the action is empty: give a callback of the key "
                                            "file (SimICPTILS) or a key (key:Ctrl+F1)"));
    // Tested ahead of the callback rules, as the colon is no callback character and would fail
    // there. The view passed on points into trimmed, which outlives the call.
    if (QStringView(trimmed).startsWith(kKeyPrefix, Qt::CaseInsensitive))
        return parseKey(QStringView(trimmed).mid(kKeyPrefix.size()), trimmed);
    // Checked before the characters are, so the message below never quotes a text longer than the
    // limit.
    if (trimmed.size() > kMaxCallbackLength)
        return Read::failure(
            QStringLiteral("the action is longer than %1 characters").arg(kMaxCallbackLength));
    if (!std::all_of(trimmed.begin(), trimmed.end(), isCallbackCharacter))
        return Read::failure(QStringLiteral("%1 is neither a callback of the key file (letters, "
                                            "digits and _) nor a key (key:Ctrl+F1)")
                                 .arg(quoted(trimmed)));
    return InputAction{trimmed, {}};
}

QString strokeText(const mirror::KeyStroke& stroke) {
    QString text;
    // Walks the table, not the order of input, which is what gives equal strokes equal text.
    for (const auto& [modifier, bit] : kModifiers) {
        if (stroke.modifiers & bit)
            text += modifier + QLatin1Char('+');
    }
    return text + keyNameOfCode(stroke.scanCode);
}

QString actionText(const InputAction& action) {
    if (!action.callback.isEmpty())
        return action.callback;
    QString text = kKeyPrefix;
    for (std::size_t i = 0; i < action.strokes.size(); ++i)
        text += (i > 0 ? QStringLiteral(",") : QString()) + strokeText(action.strokes[i]);
    return text;
}

} // namespace zavrix
