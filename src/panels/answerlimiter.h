#pragma once

#include <array>
#include <cstdint>

namespace zavrix {

// How often the UDP listener answers senders it does not serve (a hello's token, an error), as
// token buckets: one for each sender and one for all of them together, so that a flood from
// one address, or from a thousand forged ones, is answered no faster than this. Senders share
// kSlots buckets by a hash the owner draws per run: memory stays the same whoever sends, and
// nobody outside can aim a flood at a board's bucket. No clock of its own: monotonic
// nanoseconds are passed in.
class AnswerLimiter {
public:
    static constexpr std::size_t kSlots = 256;
    // Answers a second and at once: a board says hello every 3 s at most when all is well.
    static constexpr double kPerSenderHz = 4;
    static constexpr double kPerSenderBurst = 4;
    // Every board of a full port (64) restarting at once still gets its answer at once.
    static constexpr double kTotalHz = 256;
    static constexpr double kTotalBurst = 128;

    // True when the sender hashed to senderHash may be answered now; takes one answer.
    bool allow(std::uint64_t senderHash, std::int64_t nowNs);

private:
    struct Bucket {
        double tokens = 0;
        std::int64_t lastNs = 0;
        bool used = false;
    };
    static bool take(Bucket& bucket, double hz, double burst, std::int64_t nowNs);

    std::array<Bucket, kSlots> m_senders{};
    Bucket m_total;
};

} // namespace zavrix
