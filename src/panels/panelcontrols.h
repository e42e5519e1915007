#pragma once

#include "formats/panelwire.h"
#include "input/actionrequest.h"
#include "panels/panelbindings.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zavrix {

// How a board's inputs are handed on, the same for every board of a hub.
struct PanelInputSettings {
    ActionHandler handle;   // the router (or the seam that stands in for it)
    ReleaseHandler release; // a board that goes lets go of what it held
    std::shared_ptr<const PanelBindings> bindings;
    // The key Wi-Fi boards sign their inputs with; without it their inputs are refused.
    std::optional<std::array<std::uint8_t, panelwire::kInputKeySize>> key;
    // Switches press the action of their position when the board connects, when the
    // simulator's area appears and when a bridge comes.
    bool sync = true;
    // A fresh nonce for each UDP session (random in the server, fixed in tests).
    std::function<panelwire::Nonce()> nonce;
};

// A board's controls, as the board declared them, and what their inputs ask of the router. No
// I/O and no clock: the session hands in the messages. A board on a serial line is trusted (it
// is plugged in); a board on UDP signs every input with the shared key, the session's nonce
// and a sequence number, and an input unsigned, forged or replayed is refused and counted.
class PanelControls {
public:
    struct Refusal {
        panelwire::ErrorCode code;
        std::uint8_t control = 0;
        std::string text;
    };
    struct Counts {
        std::uint64_t taken = 0;     // requests the router took
        std::uint64_t refused = 0;   // requests the router refused, inputs for unknown controls
        std::uint64_t unsigned_ = 0; // UDP inputs without a signature
        std::uint64_t forged = 0;    // UDP inputs whose signature is not the key's
        std::uint64_t replayed = 0;  // UDP inputs whose sequence was seen before
    };

    // overUdp: inputs must be signed.
    PanelControls(PanelInputSettings settings, bool overUdp);
    ~PanelControls();

    // A hello: the board starts again. What it held is let go, its controls are forgotten, and
    // over UDP a new session nonce is drawn (returned, to be sent to the board).
    std::optional<panelwire::Nonce> newSession(const std::string& boardName);
    // The board is gone (unplugged, silent, reset): what it held is let go.
    void boardGone();

    std::optional<Refusal> declare(std::span<const std::uint8_t> payload);
    // nowNs: monotonic time, for holds that must be said again (kControlHeldAgain).
    std::optional<Refusal> input(std::span<const std::uint8_t> payload, std::int64_t nowNs = 0);
    // Lets go of every key of a kControlHeldAgain control not said down again within
    // kHeldAgainBoundMs: its "up" was lost.
    void releaseUnaffirmed(std::int64_t nowNs);
    // When releaseUnaffirmed() next has a key to let go; nullopt while none is held so.
    std::optional<std::int64_t> nextReleaseNs() const;
    // Presses every switch's action of its current position (when the area appears or a
    // bridge comes).
    void sync();

    bool complete() const;
    std::size_t count() const { return m_controls.size(); }
    const Counts& counts() const { return m_counts; }
    QString source() const { return m_source; }
    // [{"control":0,"kind":"switch","position":1,"action":"SimLandingGearDown",
    //   "actions":["SimLandingGearUp","SimLandingGearDown"]}, ...]
    QJsonArray statusJson() const;
    // Counters and the last inputs, for the status.
    QJsonObject inputsJson() const;
    // "gear SimLandingGearDown" style: each control with its action now, for one line.
    QString summary() const;

private:
    struct Control {
        panelwire::ControlKind kind = panelwire::ControlKind::Button;
        std::uint8_t flags = 0;
        std::uint8_t positions = 0;
        std::uint8_t current = 0;
        std::vector<std::optional<QString>> names;
        std::vector<bool> down; // buttons and keys held down
        // When each key held down was last said down (kControlHeldAgain), monotonic ns.
        std::vector<std::int64_t> saidDownNs;
        bool complete() const;
    };

    QString actionOf(std::size_t index, int position) const;
    std::optional<Refusal> hand(std::size_t index, const QString& action, ActionRequest::Kind kind);
    std::optional<Refusal> checkSignature(const panelwire::Input& input);
    void syncControl(std::size_t index);
    bool holdsAny() const;
    void remember(const QString& line);

    PanelInputSettings m_settings;
    bool m_overUdp;
    QString m_board;
    QString m_source;
    std::vector<std::optional<Control>> m_controls;
    bool m_synced = false;
    std::optional<panelwire::Nonce> m_nonce;
    std::uint32_t m_lastSequence = 0;
    Counts m_counts;
    std::deque<QString> m_lastInputs;
};

} // namespace zavrix
