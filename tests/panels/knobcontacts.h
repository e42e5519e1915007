#pragma once

// What an emulated Uno's host (avrboard) is told to turn a quadrature knob, for the board tests
// in the emulator alone and under Wine.

#include <QString>
#include <QStringList>

namespace zavrix::test {

// The contact sequence of `count` detents of a quadrature knob on pins 2 (A) and 3 (B), each
// edge `edgeUs` (emulated) after the one before: A then B close, A then B open increases; B
// first decreases.
inline QStringList detents(int count, bool increase, int edgeUs) {
    const QString first = increase ? QStringLiteral("2") : QStringLiteral("3");
    const QString second = increase ? QStringLiteral("3") : QStringLiteral("2");
    QStringList commands;
    for (int i = 0; i < count; ++i) {
        for (const QString& step :
             {QStringLiteral("close ") + first, QStringLiteral("close ") + second,
              QStringLiteral("open ") + first, QStringLiteral("open ") + second})
            commands.append(QStringLiteral("+%1 %2 G").arg(edgeUs).arg(step));
    }
    return commands;
}

} // namespace zavrix::test
