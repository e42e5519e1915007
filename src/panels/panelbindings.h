#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace zavrix {

// The user's own actions for a board's controls, so that a panel is rebound without reflashing
// it. One line each:
//     BOARD.CONTROL = ACTION             the control's first (for a button, its only) action
//     BOARD.CONTROL.POSITION = ACTION    the action of one position, key or direction
// BOARD is the name the board says in its hello, CONTROL its control's number (0 for the first
// one the sketch declares) and POSITION the action's number (a switch's position, a keypad's
// key, 0 inc and 1 dec for a knob). '#' starts a comment; blank lines are skipped.
class PanelBindings {
public:
    struct Binding {
        QString board;
        int control = 0;
        int position = 0;
        QString action;
    };

    // Reads the text; a line that is none of the above is left out and named in problems()
    // ("line 3: ..."), the others are taken.
    static PanelBindings parse(QByteArrayView text);

    // The user's action for this position of this board's control; nullopt: the sketch's own.
    std::optional<QString> action(const QString& board, int control, int position) const;
    const std::vector<Binding>& bindings() const { return m_bindings; }
    const QStringList& problems() const { return m_problems; }

private:
    std::vector<Binding> m_bindings;
    QStringList m_problems;
};

} // namespace zavrix
