#pragma once

#include <QByteArrayView>

#include <cstdint>
#include <optional>

namespace zavrix {

// Keeps a broker from making libmosquitto take in more than the server can use. libmosquitto
// 2.0 reserves whatever length a packet from the broker announces (up to 256 MiB) and reads
// until it has it all, while the server needs nothing but acknowledgements and, at most, its
// own status topic back. The gate reads the fixed headers from the unread stream before
// libmosquitto does and refuses a packet announced larger than `largestPacket`.
//
// It follows libmosquitto through the stream: look() before each read with the bytes not read
// yet, taken() after it with how many bytes libmosquitto took (when that is known), boundary()
// when a packet has just been handled (its callback) with the bytes taken until then. Should
// libmosquitto take a header the gate never saw (bytes that came in during the read), the gate
// has lost its place until the next boundary; meanwhile it allows `unseenAllowance` bytes off
// the wire before it calls the broker hostile.
class IncomingPacketGate {
public:
    IncomingPacketGate(std::uint32_t largestPacket, std::uint64_t unseenAllowance);

    // A new connection: its first byte starts a packet. wireBytes: bytes taken off the wire
    // so far (the allowance is counted in those).
    void restart(std::uint64_t wireBytes);

    // The bytes libmosquitto would read next. False when a complete header in them announces
    // more than the largest packet, or is malformed.
    bool look(QByteArrayView unread, std::uint64_t wireBytes);
    // libmosquitto took `bytes` since the last look(), taken() or boundary(). False when the
    // gate has lost its place and the allowance is spent.
    bool taken(std::optional<std::uint64_t> bytes, std::uint64_t wireBytes);
    // libmosquitto has just handled a whole packet, after taking `bytes` since the last call.
    void boundary(std::optional<std::uint64_t> bytes, std::uint64_t wireBytes);

    bool inStep() const { return m_inStep; }
    // The length the refused packet announced (0 for a malformed header or a spent allowance).
    std::uint64_t refusedLength() const { return m_refusedLength; }

private:
    std::uint32_t m_largest;
    std::uint64_t m_allowance;
    bool m_inStep = true;
    // Bytes from libmosquitto's place to the next header the gate has not read yet; beyond a
    // whole packet when the headers seen reach that far.
    std::uint64_t m_nextHeader = 0;
    // Wire bytes at the last moment the gate knew its place.
    std::uint64_t m_wireMark = 0;
    std::uint64_t m_refusedLength = 0;
};

} // namespace zavrix
