#pragma once

// Copying an area that its writer changes without any lock: the server's refresh tick, the
// mirror's senders (Linux and Windows) and the bridge's copy mode all copy this way. Plain C++
// (no Qt, no system header), so that mingw-w64 compiles it into zavrix-bridge.exe too.

#include <cstring>
#include <span>

namespace zavrix {

// Copies after the first: a writer that never pauses still gets its copy after this many, and
// the reader is not held up for longer than five copies of the area.
inline constexpr int kMaxCopyRounds = 4;

enum class CopyOutcome {
    Agreed,   // two copies in a row were the same: no write was in progress between them
    Changing, // no two agreed within kMaxCopyRounds: out holds the last copy
    Failed,   // read refused (the area went away under it)
};

// Copies the area into out until two copies in a row agree. A copy that differs from the one
// before shows a write in progress; under a 1 kHz writer about 1 copy in 20,000 mixes two
// writes, and copying until two agree makes that some 20 times rarer for about 12 ns a copy of a
// record. read(to) copies the whole area (out.size() bytes) into to and says whether it could;
// again is scratch of the same size.
template <typename Byte, typename Read>
CopyOutcome copyUntilAgreed(std::span<Byte> out, std::span<Byte> again, Read&& read) {
    static_assert(sizeof(Byte) == 1, "areas are copied as bytes");
    if (!read(out.data()))
        return CopyOutcome::Failed;
    for (int round = 0; round < kMaxCopyRounds; ++round) {
        if (!read(again.data()))
            return CopyOutcome::Failed;
        if (std::memcmp(again.data(), out.data(), out.size()) == 0)
            return CopyOutcome::Agreed;
        std::memcpy(out.data(), again.data(), out.size());
    }
    return CopyOutcome::Changing;
}

// The same for an area mapped where a read cannot fault.
template <typename Byte>
CopyOutcome copyViewUntilAgreed(std::span<Byte> out, std::span<Byte> again, const void* area) {
    return copyUntilAgreed(out, again, [&](Byte* to) {
        std::memcpy(to, area, out.size());
        return true;
    });
}

} // namespace zavrix
