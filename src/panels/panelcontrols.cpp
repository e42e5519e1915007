/*
 * Keeps the state of one board's controls and turns its messages into requests for the handler in
 * the settings. newSession() clears what the last session left, declare() fills in the controls
 * one position name at a time, and input() refuses a control until all its names are known.
 * Requests from inputs, sync() and expired holds all go through hand(), which counts and records
 * them, with the action chosen by actionOf(). input() and releaseUnaffirmed() must be given times
 * from the same clock, as nextReleaseNs() is worked out from the times input() stored.
 */
#include "panels/panelcontrols.h"

#include <QJsonValue>

#include <algorithm>

namespace zavrix {

using namespace panelwire;

namespace {

// Inputs the status keeps for people to see what a board did last.
constexpr std::size_t kLastInputs = 8;
// Multiplied in 64 bits, as a 32-bit product would overflow from 2148 ms on.
constexpr std::int64_t kHeldAgainBoundNs = std::int64_t{kHeldAgainBoundMs} * 1'000'000;

// Inputs of a stepped control carry a signed count of steps instead of a position. The flag
// matters only for a pot; an encoder is stepped with or without it.
bool isStepped(ControlKind kind, std::uint8_t flags) {
    return kind == ControlKind::Encoder || (kind == ControlKind::Pot && (flags & kControlSteps));
}

// These report each key's down and up, and are handed on as HoldDown and HoldUp instead of Press.
bool isHeld(ControlKind kind) {
    return kind == ControlKind::Button || kind == ControlKind::Keypad;
}

// A control with an action per position: what sync presses.
bool hasPositions(ControlKind kind, std::uint8_t flags, std::uint8_t positions) {
    return !isStepped(kind, flags) && !isHeld(kind) && positions >= 2;
}

QString kindText(ActionRequest::Kind kind) {
    switch (kind) {
    case ActionRequest::Kind::Press:
        return QStringLiteral("press");
    case ActionRequest::Kind::HoldDown:
        return QStringLiteral("down");
    case ActionRequest::Kind::HoldUp:
        return QStringLiteral("up");
    }
    return {};
}

} // namespace

// all_of() is true for an empty list, so the test of positions keeps a control without any from
// counting as complete.
bool PanelControls::Control::complete() const {
    return positions > 0 && std::all_of(names.begin(), names.end(),
                                        [](const std::optional<QString>& name) { return !!name; });
}

PanelControls::PanelControls(PanelInputSettings settings, bool overUdp)
    : m_settings(std::move(settings))
    , m_overUdp(overUdp) {}

PanelControls::~PanelControls() = default;

std::optional<Nonce> PanelControls::newSession(const std::string& boardName) {
    // Has to run first: it finds the holds through m_controls and releases them under the old
    // m_source, and both are replaced below.
    boardGone();
    m_board = QString::fromUtf8(boardName);
    m_source = QStringLiteral("panel:") + printableName(boardName);
    m_controls.clear();
    m_synced = false;
    // Starting again from 0 goes together with the new nonce: signatures made with the old nonce
    // no longer match, so old inputs cannot use the low numbers again. Without a nonce function
    // m_nonce stays empty and checkSignature() refuses every UDP input.
    m_lastSequence = 0;
    m_nonce.reset();
    if (m_overUdp && m_settings.nonce)
        m_nonce = m_settings.nonce();
    return m_nonce;
}

bool PanelControls::holdsAny() const {
    return std::any_of(m_controls.begin(), m_controls.end(), [](const std::optional<Control>& c) {
        return c && std::find(c->down.begin(), c->down.end(), true) != c->down.end();
    });
}

void PanelControls::boardGone() {
    if (!holdsAny())
        return;
    // The flags are cleared before release() is called, so a second call, even one made from
    // within release(), finds nothing held and returns.
    for (std::optional<Control>& control : m_controls) {
        if (control)
            std::fill(control->down.begin(), control->down.end(), false);
    }
    if (m_settings.release)
        m_settings.release(m_source);
    remember(QStringLiteral("released"));
}

bool PanelControls::complete() const {
    return !m_controls.empty() &&
           std::all_of(m_controls.begin(), m_controls.end(),
                       [](const std::optional<Control>& c) { return c && c->complete(); });
}

// One message names one position of one control and repeats the control's kind and number of
// positions, so a switch with three positions needs three messages before it is complete. Returns
// nullopt when the message was taken.
std::optional<PanelControls::Refusal>
PanelControls::declare(std::span<const std::uint8_t> payload) {
    const Parsed<ControlAction> decoded = decodeControl(payload);
    if (!decoded)
        return Refusal{ErrorCode::BadControl, payload.size() > 1 ? payload[1] : std::uint8_t{0},
                       decoded.reason().toStdString()};
    const ControlAction& action = decoded.value();
    // A board that now says it has another number of controls declares them all again.
    if (m_controls.size() != action.count) {
        // Must come before the assign: the down flags are the only record of what is held, and
        // once they are gone boardGone() would release nothing.
        boardGone();
        m_controls.assign(action.count, std::nullopt);
        m_synced = false;
    }
    std::optional<Control>& control = m_controls[action.index];
    // A repeated declaration of the same shape keeps the names and held keys it already has; only
    // the flags, the current position and this one name are written again.
    if (!control || control->kind != action.kind || control->positions != action.positions) {
        control.emplace();
        control->kind = action.kind;
        control->positions = action.positions;
        control->names.assign(action.positions, std::nullopt);
        control->down.assign(action.positions, false);
        control->saidDownNs.assign(action.positions, 0);
    }
    control->flags = action.flags;
    // Kept within the names, because actionOf() indexes them with it: with three positions, a
    // current of 7 would become 2.
    control->current = std::min<std::uint8_t>(action.current, action.positions - 1);
    control->names[action.position] = QString::fromUtf8(action.name);
    // The board is connected with all its controls known: switches say where they stand.
    if (!m_synced && complete()) {
        // Keeps a board that repeats its declarations from pressing its switches again;
        // newSession() or a changed number of controls clears it.
        m_synced = true;
        sync();
    }
    return std::nullopt;
}

// The user's binding wins over the name the board declared; a name not yet received gives an empty
// string. The index must be that of a declared control and the position must lie within its names,
// as neither is checked here.
QString PanelControls::actionOf(std::size_t index, int position) const {
    if (m_settings.bindings) {
        if (const std::optional<QString> bound =
                m_settings.bindings->action(m_board, static_cast<int>(index), position))
            return *bound;
    }
    const std::optional<Control>& control = m_controls[index];
    return control->names[static_cast<std::size_t>(position)].value_or(QString());
}

void PanelControls::remember(const QString& line) {
    m_lastInputs.push_back(line);
    while (m_lastInputs.size() > kLastInputs)
        m_lastInputs.pop_front();
}

// Asks the handler and returns nullopt if it accepts. Without a handler the request counts as
// refused. Accepted or not, it is remembered, for example as "SimLandingGearDown press (refused)".
std::optional<PanelControls::Refusal> PanelControls::hand(std::size_t index, const QString& action,
                                                          ActionRequest::Kind kind) {
    const ActionRequest request{m_source, action, kind};
    const ActionAnswer answer = m_settings.handle
                                    ? m_settings.handle(request)
                                    : ActionAnswer{false, QStringLiteral("inputs are not taken")};
    remember(action + QLatin1Char(' ') + kindText(kind) +
             (answer.accepted ? QString() : QStringLiteral(" (refused)")));
    if (answer.accepted) {
        ++m_counts.taken;
        return std::nullopt;
    }
    ++m_counts.refused;
    return Refusal{ErrorCode::InputRefused, static_cast<std::uint8_t>(index),
                   answer.reason.toStdString()};
}

// Tests in turn for a key, for a signature and a session nonce, for a matching MAC and for a fresh
// sequence number, each failure with its own counter. The sequence comes last because only a
// matching MAC shows that the number was written by a holder of the key; taken earlier, a forged
// high number would shut out the board's real inputs.
std::optional<PanelControls::Refusal> PanelControls::checkSignature(const Input& input) {
    if (!m_overUdp)
        return std::nullopt; // a cable is its own proof
    if (!m_settings.key) {
        ++m_counts.unsigned_;
        return Refusal{ErrorCode::NotAuthenticated, input.control,
                       "inputs over UDP need a key: the server has no --panel-key-file"};
    }
    if (!input.signature || !m_nonce) {
        ++m_counts.unsigned_;
        return Refusal{ErrorCode::NotAuthenticated, input.control,
                       "inputs over UDP are signed: set the key with setKey()"};
    }
    const Mac expected = inputMac(*m_settings.key, *m_nonce, input);
    std::uint8_t difference = 0;
    // Goes through all bytes without an early exit, so the time taken does not tell how many of
    // them matched.
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<std::uint8_t>(expected[i] ^ input.signature->mac[i]);
    if (difference != 0) {
        ++m_counts.forged;
        return Refusal{ErrorCode::NotAuthenticated, input.control,
                       "the input's signature is not this server's key's"};
    }
    // Numbers must rise but may skip: after 7, 9 is taken and a late 8 is then refused. As
    // m_lastSequence starts at 0, the first number of a session must be at least 1.
    if (input.signature->sequence <= m_lastSequence) {
        ++m_counts.replayed;
        return Refusal{ErrorCode::NotAuthenticated, input.control,
                       "the input's sequence number was used before"};
    }
    m_lastSequence = input.signature->sequence;
    return std::nullopt;
}

std::optional<PanelControls::Refusal> PanelControls::input(std::span<const std::uint8_t> payload,
                                                           std::int64_t nowNs) {
    const Parsed<Input> decoded = decodeInput(payload);
    if (!decoded)
        return Refusal{ErrorCode::BadControl, payload.empty() ? std::uint8_t{0} : payload[0],
                       decoded.reason().toStdString()};
    const Input& input = decoded.value();
    // Comes before any control is looked up or changed, so an input that fails here alters nothing
    // but the counters.
    if (std::optional<Refusal> refusal = checkSignature(input))
        return refusal;
    const std::size_t index = input.control;
    // A partly declared control is refused as well, since some of its positions have no name to
    // act on yet.
    if (index >= m_controls.size() || !m_controls[index] || !m_controls[index]->complete()) {
        ++m_counts.refused;
        return Refusal{ErrorCode::UnknownControl, input.control,
                       "no such control: the board did not declare it"};
    }
    Control& control = *m_controls[index];
    const auto outOfRange = [&] {
        ++m_counts.refused;
        return Refusal{ErrorCode::UnknownControl, input.control, "no such position of the control"};
    };
    if (isStepped(control.kind, control.flags)) {
        // The byte is read as signed: 3 gives three presses of action 0, and 0xFE is -2, two
        // presses of action 1. A value of 0 presses nothing.
        const int steps = static_cast<std::int8_t>(input.value);
        // Both directions need an action, at positions 0 and 1.
        if (control.positions < 2)
            return outOfRange();
        // A refused step does not stop the ones after it; each is handed on and counted, but only
        // the first refusal is returned.
        std::optional<Refusal> first;
        for (int i = 0; i < std::abs(steps); ++i) {
            std::optional<Refusal> refusal =
                hand(index, actionOf(index, steps > 0 ? 0 : 1), ActionRequest::Kind::Press);
            if (refusal && !first)
                first = std::move(refusal);
        }
        return first;
    }
    if (isHeld(control.kind)) {
        if (input.value >= control.positions)
            return outOfRange();
        // Any state other than kInputDown counts as up.
        const bool down = input.state == kInputDown;
        // Renewed before the test for repeats below, because a repeated down is just what keeps
        // releaseUnaffirmed() from ending the hold.
        if (down)
            control.saidDownNs[input.value] = nowNs;
        // A repeated down (or up) changes nothing: the router already has it.
        if (control.down[input.value] == down)
            return std::nullopt;
        // Follows the board and not the handler's answer: after a refused HoldDown the key still
        // counts as down, and its up is still handed on.
        control.down[input.value] = down;
        return hand(index, actionOf(index, input.value),
                    down ? ActionRequest::Kind::HoldDown : ActionRequest::Kind::HoldUp);
    }
    // A switch, a selector, a pot's detents: the position it is in now.
    if (control.positions == 1) {
        // A toggle: its one action at every change.
        control.current = input.value;
        // The value is not checked against positions here, so current may be 1 with a single name.
        // Code that picks an action by current must ask hasPositions() first, which is false for a
        // toggle.
        return hand(index, actionOf(index, 0), ActionRequest::Kind::Press);
    }
    if (input.value >= control.positions)
        return outOfRange();
    // Stored before the request, so that a later sync() presses the new position even if the
    // handler refuses it now.
    control.current = input.value;
    return hand(index, actionOf(index, input.value), ActionRequest::Kind::Press);
}

void PanelControls::releaseUnaffirmed(std::int64_t nowNs) {
    for (std::size_t index = 0; index < m_controls.size(); ++index) {
        std::optional<Control>& control = m_controls[index];
        if (!control || !(control->flags & kControlHeldAgain))
            continue;
        for (std::size_t key = 0; key < control->down.size(); ++key) {
            // A key whose age is exactly the bound is let go, which fits the time nextReleaseNs()
            // gives: a call made at that very moment does release it.
            if (!control->down[key] || nowNs - control->saidDownNs[key] < kHeldAgainBoundNs)
                continue;
            // With the flag cleared, the key is not released again on the next call, and a real
            // "up" that arrives late is dropped by input() as a repeat.
            control->down[key] = false;
            // Refused or not, the router's hold is over: the board said no more.
            hand(index, actionOf(index, static_cast<int>(key)), ActionRequest::Kind::HoldUp);
        }
    }
}

// The result may already lie in the past. It changes with each down or up of such a control, so it
// has to be asked for again after inputs.
std::optional<std::int64_t> PanelControls::nextReleaseNs() const {
    std::optional<std::int64_t> next;
    for (const std::optional<Control>& control : m_controls) {
        if (!control || !(control->flags & kControlHeldAgain))
            continue;
        for (std::size_t key = 0; key < control->down.size(); ++key) {
            if (control->down[key]) {
                const std::int64_t at = control->saidDownNs[key] + kHeldAgainBoundNs;
                // The earliest wins: with keys last said down at 1 s and 3 s, this is 1 s plus the
                // bound.
                next = next ? std::min(*next, at) : at;
            }
        }
    }
    return next;
}

void PanelControls::syncControl(std::size_t index) {
    const std::optional<Control>& control = m_controls[index];
    // Encoders, buttons, keypads and toggles have no lasting position to press. An incomplete
    // control is passed over, as the name of its current position may not have arrived.
    if (!control || !control->complete() || (control->flags & kControlNoSync) ||
        !hasPositions(control->kind, control->flags, control->positions))
        return;
    // A refusal is not returned to anyone here, but hand() has counted and remembered it.
    hand(index, actionOf(index, control->current), ActionRequest::Kind::Press);
}

void PanelControls::sync() {
    // One incomplete control holds back all of them, also when the call comes from outside;
    // declare() makes the call itself once the last name has arrived.
    if (!m_settings.sync || !complete())
        return;
    for (std::size_t index = 0; index < m_controls.size(); ++index)
        syncControl(index);
}

QJsonArray PanelControls::statusJson() const {
    QJsonArray list;
    for (std::size_t index = 0; index < m_controls.size(); ++index) {
        const std::optional<Control>& control = m_controls[index];
        // Controls not declared yet are left out, so a reader must go by the "control" number and
        // not by the place in the array.
        if (!control)
            continue;
        QJsonArray actions;
        for (std::size_t position = 0; position < control->names.size(); ++position)
            actions.append(actionOf(index, static_cast<int>(position)));
        QJsonObject entry{
            {QStringLiteral("control"), static_cast<qint64>(index)},
            {QStringLiteral("kind"), QString::fromLatin1(controlKindName(control->kind))},
            {QStringLiteral("actions"), actions}};
        // Stepped controls and toggles get neither a position nor a held list.
        if (hasPositions(control->kind, control->flags, control->positions)) {
            entry.insert(QStringLiteral("position"), control->current);
            entry.insert(QStringLiteral("action"), actionOf(index, control->current));
        } else if (isHeld(control->kind)) {
            QJsonArray held;
            for (std::size_t key = 0; key < control->down.size(); ++key) {
                if (control->down[key])
                    held.append(actionOf(index, static_cast<int>(key)));
            }
            entry.insert(QStringLiteral("held"), held);
        }
        list.append(entry);
    }
    return list;
}

QJsonObject PanelControls::inputsJson() const {
    QJsonArray last;
    for (const QString& line : m_lastInputs)
        last.append(line);
    // The counters are cast because QJsonValue has no constructor for unsigned 64-bit numbers.
    // "last" runs from the oldest line to the newest.
    return QJsonObject{{QStringLiteral("taken"), static_cast<qint64>(m_counts.taken)},
                       {QStringLiteral("refused"), static_cast<qint64>(m_counts.refused)},
                       {QStringLiteral("unsigned"), static_cast<qint64>(m_counts.unsigned_)},
                       {QStringLiteral("forged"), static_cast<qint64>(m_counts.forged)},
                       {QStringLiteral("replayed"), static_cast<qint64>(m_counts.replayed)},
                       {QStringLiteral("last"), last}};
}

QString PanelControls::summary() const {
    QStringList parts;
    for (std::size_t index = 0; index < m_controls.size(); ++index) {
        const std::optional<Control>& control = m_controls[index];
        if (!control || !control->complete())
            continue;
        // A switch standing at position 1 reads "0 SimLandingGearDown (1)". The others show the
        // action of their position 0, whatever was last pressed or turned.
        if (hasPositions(control->kind, control->flags, control->positions))
            parts.append(QStringLiteral("%1 %2 (%3)")
                             .arg(index)
                             .arg(actionOf(index, control->current))
                             .arg(control->current));
        else
            parts.append(QStringLiteral("%1 %2").arg(index).arg(actionOf(index, 0)));
    }
    return parts.join(QStringLiteral(", "));
}

} // namespace zavrix
