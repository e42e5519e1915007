/*
 * Turns the user's text into a list of bindings, one line at a time, and looks actions up in it. A
 * line passes through comment removal, the split at "=", the checks of the action and the reading
 * of the numbers from the right; the first check that fails records a problem and drops that line
 * alone. Since parse() refuses a second binding for the same place, action() can stop at the first
 * match.
 */
#include "panels/panelbindings.h"

#include <QByteArray>
#include <QList>

namespace zavrix {
namespace {

// A control or position number: decimal digits only, 0 to 255 (a byte on the wire).
std::optional<int> number(const QString& text) {
    // At most three digits, so toInt() cannot overflow; leading zeros pass, and "007" is 7.
    if (text.isEmpty() || text.size() > 3)
        return std::nullopt;
    for (const QChar c : text) {
        // isDigit() is also true for digits of other scripts, which lie above '9' in Unicode.
        if (!c.isDigit() || c.unicode() > u'9')
            return std::nullopt;
    }
    const int value = text.toInt();
    return value <= 255 ? std::optional(value) : std::nullopt;
}

bool isActionCharacter(QChar c) {
    return c.unicode() > 0x20 && c.unicode() < 0x7F;
}

} // namespace

PanelBindings PanelBindings::parse(QByteArrayView text) {
    PanelBindings result;
    const QList<QByteArray> lines = QByteArray(text.data(), text.size()).split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Blank and comment lines are counted too, so the number matches what an editor shows.
        const int lineNumber = static_cast<int>(i) + 1;
        QString line = QString::fromUtf8(lines[i]);
        // The cut is made wherever '#' stands, so an action cannot contain one.
        if (const qsizetype hash = line.indexOf(QLatin1Char('#')); hash >= 0)
            line.truncate(hash);
        // Also removes the '\r' that a file with Windows line ends leaves after the split at '\n'.
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        const auto problem = [&](const QString& why) {
            result.m_problems.append(QStringLiteral("line %1: %2").arg(lineNumber).arg(why));
        };
        // The first "=" splits the line; later ones belong to the action.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) {
            problem(QStringLiteral("expected BOARD.CONTROL = ACTION"));
            continue;
        }
        const QString left = line.left(equals).trimmed();
        const QString action = line.mid(equals + 1).trimmed();
        if (action.isEmpty()) {
            problem(QStringLiteral("no action after \"=\""));
            continue;
        }
        if (action.size() > 64 || !std::all_of(action.begin(), action.end(), isActionCharacter)) {
            problem(QStringLiteral("an action is one word of at most 64 printable ASCII "
                                   "characters"));
            continue;
        }
        // From the right: the numbers, then the board's name (which may hold dots itself).
        QStringList parts = left.split(QLatin1Char('.'));
        std::optional<int> position;
        std::optional<int> control;
        // Both numbers are tested before either is taken off. "gear.2.1" gives board "gear",
        // control 2, position 1; in "my.gear.2" the part "gear" is no number, so the board is
        // "my.gear" and the control 2.
        if (parts.size() >= 3 && number(parts.last()) && number(parts[parts.size() - 2])) {
            position = number(parts.takeLast());
            control = number(parts.takeLast());
        } else if (parts.size() >= 2) {
            control = number(parts.takeLast());
        }
        if (!control) {
            problem(QStringLiteral("\"%1\" is not BOARD.CONTROL or BOARD.CONTROL.POSITION with "
                                   "numbers 0 to 255")
                        .arg(left));
            continue;
        }
        const QString board = parts.join(QLatin1Char('.'));
        if (board.isEmpty()) {
            problem(QStringLiteral("no board name before the control's number"));
            continue;
        }
        // "gear.2" and "gear.2.0" therefore name the same place and count as bound twice.
        const int at = position.value_or(0);
        const auto same = std::find_if(
            result.m_bindings.begin(), result.m_bindings.end(), [&](const Binding& binding) {
                return binding.board == board && binding.control == *control &&
                       binding.position == at;
            });
        if (same != result.m_bindings.end()) {
            problem(QStringLiteral("%1 control %2 position %3 is bound twice; the first is kept")
                        .arg(board)
                        .arg(*control)
                        .arg(at));
            continue;
        }
        result.m_bindings.push_back(Binding{board, *control, at, action});
    }
    return result;
}

std::optional<QString> PanelBindings::action(const QString& board, int control,
                                             int position) const {
    for (const Binding& binding : m_bindings) {
        if (binding.board == board && binding.control == control && binding.position == position)
            return binding.action;
    }
    return std::nullopt;
}

} // namespace zavrix
