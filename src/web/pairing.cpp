/*
 * Hands out a six-digit code and lets the same peer confirm it, locking both steps for a while
 * after too many wrong tries. At most one code waits at a time, and a new ask replaces it. ask,
 * confirm and pending read the clock and call expire first, so they don't act on a code or lock
 * that has run out.
 */
#include "web/pairing.h"

#include <QRandomGenerator>

namespace zavrix {
namespace {

// Equal texts, in a time that does not tell how much of them matched.
bool sameText(const QString& a, const QString& b) {
    if (a.size() != b.size())
        return false;
    char16_t difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<char16_t>(a[i].unicode() ^ b[i].unicode());
    return difference == 0;
}

} // namespace

Pairing::Pairing(MonotonicClock clock, CodeSource codes, Limits limits)
    : m_clock(std::move(clock))
    , m_codes(codes ? std::move(codes)
                    : CodeSource([] { return QRandomGenerator::system()->bounded(1'000'000u); }))
    , m_limits(limits) {}

void Pairing::expire(std::int64_t now) {
    if (m_pending && now >= m_pendingUntilNs)
        m_pending.reset();
    if (m_lockedUntilNs && now >= *m_lockedUntilNs) {
        m_lockedUntilNs.reset();
        m_wrongCodes = 0;
    }
}

int Pairing::lockedSecondsAt(std::int64_t now) const {
    if (!m_lockedUntilNs)
        return 0;
    // Rounds up: 1 ns left gives 1 and 1.5 s gives 2, so a lock still running is not reported as
    // 0.
    return static_cast<int>((*m_lockedUntilNs - now + 999'999'999) / 1'000'000'000);
}

Pairing::Asked Pairing::ask(const QString& peer) {
    const std::int64_t now = m_clock();
    expire(now);
    if (m_lockedUntilNs)
        return {std::nullopt, lockedSecondsAt(now)};
    // A new code leaves m_wrongCodes alone, so asking again brings no extra tries. A drawn 42
    // becomes "000042".
    const QString code = QString::number(m_codes() % 1'000'000u).rightJustified(6, u'0');
    m_pending = Pending{code, peer};
    m_pendingUntilNs = now + m_limits.codeLifetimeNs;
    return {code, 0};
}

Pairing::Confirmed Pairing::confirm(const QString& peer, const QString& code) {
    const std::int64_t now = m_clock();
    expire(now);
    if (m_lockedUntilNs)
        return {Outcome::Locked, lockedSecondsAt(now)};
    if (!m_pending)
        return {Outcome::NoCode};
    // Both compared whole, so the time taken says nothing about either.
    const bool codeMatches = sameText(code, m_pending->code);
    const bool peerMatches = peer == m_pending->peer;
    if (codeMatches && peerMatches) {
        m_pending.reset();
        m_wrongCodes = 0;
        return {Outcome::Paired};
    }
    // The right code from another peer counts as wrong too. With a limit of 5, the third miss
    // answers 2 tries left.
    if (++m_wrongCodes >= m_limits.maxWrongCodes) {
        // The code shown is given up with the lock: the next one is drawn afresh.
        m_pending.reset();
        m_lockedUntilNs = now + m_limits.lockNs;
        return {Outcome::WrongCode, lockedSecondsAt(now), 0};
    }
    return {Outcome::WrongCode, 0, m_limits.maxWrongCodes - m_wrongCodes};
}

std::optional<Pairing::Pending> Pairing::pending() {
    expire(m_clock());
    return m_pending;
}

// Does not call expire, so the time given may already have passed.
std::optional<std::int64_t> Pairing::nextChangeNs() const {
    std::optional<std::int64_t> next;
    if (m_pending)
        next = m_pendingUntilNs;
    if (m_lockedUntilNs && (!next || *m_lockedUntilNs < *next))
        next = m_lockedUntilNs;
    return next;
}

} // namespace zavrix
