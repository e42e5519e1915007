#pragma once

#include "common/monotonicclock.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace zavrix {

// Pairing a page with the server: the page asks, the server shows a six-digit code where only
// its user sees it (its output, the window), the user types the code on the page. One code is
// pending at a time, for the client that asked; a new request replaces it. Five wrong codes
// lock pairing for a minute, so a guesser on the network tries five codes of a million a
// minute. A code not typed within two minutes lapses. Time comes from the clock passed in.
struct PairingLimits {
    int maxWrongCodes = 5;
    std::int64_t lockNs = 60'000'000'000;
    std::int64_t codeLifetimeNs = 120'000'000'000;
};

class Pairing {
public:
    using Limits = PairingLimits;
    // A number from 0 to 999999 drawn so that nobody can predict it.
    using CodeSource = std::function<std::uint32_t()>;

    explicit Pairing(MonotonicClock clock, CodeSource codes = {}, Limits limits = {});

    struct Asked {
        std::optional<QString> code; // nullopt: refused (locked)
        int lockedSeconds = 0;
    };
    // A client asks for a code; peer is its address, as the code's line names it.
    Asked ask(const QString& peer);

    enum class Outcome { Paired, WrongCode, NoCode, Locked };
    struct Confirmed {
        Outcome outcome;
        int lockedSeconds = 0; // Locked: how long still; WrongCode: 0, or the lock just begun
        int triesLeft = 0;     // WrongCode: before the lock
    };
    // A client types a code. A code from another client than the one it was shown for is a
    // wrong code.
    Confirmed confirm(const QString& peer, const QString& code);

    // The code waiting to be typed and whom it is for; nullopt when none (or it lapsed).
    struct Pending {
        QString code;
        QString peer;
    };
    std::optional<Pending> pending();
    // When the pending code lapses or the lock ends (clock time), for a timer; nullopt: never.
    std::optional<std::int64_t> nextChangeNs() const;

private:
    // Forgets a lapsed code and an ended lock.
    void expire(std::int64_t now);
    int lockedSecondsAt(std::int64_t now) const;

    MonotonicClock m_clock;
    CodeSource m_codes;
    Limits m_limits;
    std::optional<Pending> m_pending;
    std::int64_t m_pendingUntilNs = 0;
    int m_wrongCodes = 0;
    std::optional<std::int64_t> m_lockedUntilNs;
};

} // namespace zavrix
