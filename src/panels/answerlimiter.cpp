/*
 * Refills token buckets only when they are asked, from the time passed in, and charges each
 * allowed answer one token from the sender's bucket and one from the shared bucket.
 */
#include "panels/answerlimiter.h"

#include <algorithm>

namespace zavrix {

bool AnswerLimiter::take(Bucket& bucket, double hz, double burst, std::int64_t nowNs) {
    if (!bucket.used) {
        bucket = Bucket{burst, nowNs, true};
    } else if (nowNs > bucket.lastNs) {
        // At 4 Hz, 250 ms add 0.25e9 * 4 / 1e9 = 1 token, up to burst.
        bucket.tokens =
            std::min(burst, bucket.tokens + static_cast<double>(nowNs - bucket.lastNs) * hz / 1e9);
        bucket.lastNs = nowNs;
    }
    if (bucket.tokens < 1)
        return false;
    bucket.tokens -= 1;
    return true;
}

bool AnswerLimiter::allow(std::uint64_t senderHash, std::int64_t nowNs) {
    Bucket& sender = m_senders[senderHash % kSlots];
    // Look before taking, so that a refused sender costs the others nothing.
    Bucket senderAfter = sender;
    if (!take(senderAfter, kPerSenderHz, kPerSenderBurst, nowNs)) {
        sender = senderAfter;
        return false;
    }
    if (!take(m_total, kTotalHz, kTotalBurst, nowNs))
        return false;
    // Stored only now, so a refusal by the shared bucket leaves the sender its token.
    sender = senderAfter;
    return true;
}

} // namespace zavrix
