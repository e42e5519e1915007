/*
 * Tracks where MQTT packets start in the incoming stream and refuses a header that announces too
 * much. Positions are distances from the first byte not yet taken, so look() moves the next header
 * forward while taken() and boundary() pull it back. When a count is unknown or passes the next
 * header, only wire bytes are watched until boundary() restores the place.
 */
#include "mqtt/incomingpacketgate.h"

namespace zavrix {

IncomingPacketGate::IncomingPacketGate(std::uint32_t largestPacket, std::uint64_t unseenAllowance)
    : m_largest(largestPacket)
    , m_allowance(unseenAllowance) {}

void IncomingPacketGate::restart(std::uint64_t wireBytes) {
    m_inStep = true;
    m_nextHeader = 0;
    m_wireMark = wireBytes;
    m_refusedLength = 0;
}

bool IncomingPacketGate::look(QByteArrayView unread, std::uint64_t wireBytes) {
    if (!m_inStep)
        return taken(0, wireBytes);
    m_wireMark = wireBytes;
    const auto size = static_cast<std::uint64_t>(unread.size());
    while (m_nextHeader < size) {
        // One type byte, then the remaining length in one to four bytes of seven bits each.
        std::uint64_t length = 0;
        std::uint64_t at = m_nextHeader + 1;
        int lengthBytes = 0;
        bool complete = false;
        while (at < size) {
            const auto byte = static_cast<std::uint8_t>(unread[static_cast<qsizetype>(at)]);
            // Low bits come first: 0x82 0x01 gives 2 + 1 * 128 = 130, so a header at 0 puts the
            // next one at 3 + 130 = 133.
            length |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * lengthBytes);
            ++lengthBytes;
            ++at;
            if (!(byte & 0x80)) {
                complete = true;
                break;
            }
            if (lengthBytes == 4) {
                m_refusedLength = 0;
                return false;
            }
        }
        if (!complete)
            break; // the rest of the header has not come yet
        if (length > m_largest) {
            m_refusedLength = length;
            return false;
        }
        m_nextHeader = at + length;
    }
    return true;
}

bool IncomingPacketGate::taken(std::optional<std::uint64_t> bytes, std::uint64_t wireBytes) {
    if (m_inStep) {
        // With the next header 133 bytes away, 100 taken leave 33.
        if (bytes && *bytes <= m_nextHeader) {
            m_nextHeader -= *bytes;
            m_wireMark = wireBytes;
            return true;
        }
        m_inStep = false;
    }
    // m_wireMark stands still while out of step, so this counts everything since the place was
    // last known.
    if (wireBytes - m_wireMark > m_allowance) {
        m_refusedLength = 0;
        return false;
    }
    return true;
}

// Without a usable count the place is still certain: a packet has just ended, so a header comes
// next.
void IncomingPacketGate::boundary(std::optional<std::uint64_t> bytes, std::uint64_t wireBytes) {
    if (m_inStep && bytes && *bytes <= m_nextHeader)
        m_nextHeader -= *bytes;
    else
        m_nextHeader = 0;
    m_inStep = true;
    m_wireMark = wireBytes;
}

} // namespace zavrix
