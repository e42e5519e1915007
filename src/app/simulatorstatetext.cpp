#include "app/simulatorstatetext.h"

#include <algorithm>

namespace zavrix {

SimulatorState simulatorState(Freshness freshness, bool simActive) {
    switch (freshness) {
    case Freshness::Active:
        return SimulatorState::Active;
    case Freshness::Frozen:
        return SimulatorState::Frozen;
    case Freshness::Inactive:
        break;
    }
    return simActive ? SimulatorState::Gone : SimulatorState::NotSeen;
}

SimulatorStateTexts simulatorStateTexts(SimulatorState state, std::int64_t seconds) {
    // A clock that stepped back must not show a negative count.
    const QString count = QString::number(std::max<std::int64_t>(seconds, 0));
    switch (state) {
    case SimulatorState::NotSeen:
        return {QString(), QStringLiteral("Simulator not running: no shared-memory area yet")};
    case SimulatorState::Active:
        return {QString(), QStringLiteral("Simulator active")};
    case SimulatorState::Frozen:
        return {QStringLiteral("frozen %1 s").arg(count),
                QStringLiteral("Simulator frozen for %1 s: the area has not changed").arg(count)};
    case SimulatorState::Gone:
        break;
    }
    return {QStringLiteral("Simulator gone %1 s ago").arg(count),
            QStringLiteral("Simulator gone %1 s ago: values are the last ones read").arg(count)};
}

QString simulatorStateLine(SimulatorState from, SimulatorState to) {
    if (from == to || (from == SimulatorState::NotSeen && to == SimulatorState::Active))
        return QString();
    switch (to) {
    case SimulatorState::NotSeen:
        return QStringLiteral("status: simulator not running");
    case SimulatorState::Active:
        return QStringLiteral("status: simulator active");
    case SimulatorState::Frozen:
        return QStringLiteral("status: simulator frozen: the area has not changed");
    case SimulatorState::Gone:
        break;
    }
    return QStringLiteral("status: simulator gone: values are the last ones read");
}

} // namespace zavrix
