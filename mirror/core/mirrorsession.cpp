/*
 * Keeps a receiver's copy of a set of byte areas equal to the sender's over one authenticated
 * message stream. The sender waits for a hello with a nonce, then compares each area with the
 * state it has already sent and writes the ranges that differ; the receiver checks each message,
 * applies its ranges and publishes at a commit. A difference only makes sense when both ends hold
 * the same bytes. After a loss the receiver therefore ignores data for its areas and asks for a
 * resync, which the sender answers with whole snapshots at its next update.
 */
#include "core/mirrorsession.h"

#include <algorithm>
#include <cstring>

namespace zavrix::mirror {
namespace {

// Two changed stretches closer than this go as one range: a range's own header (gap and
// length) is two bytes or more.
constexpr std::size_t kMergeGap = 2;
// The most a range's header can take: two 5-byte varints.
constexpr std::size_t kRangeHeader = 10;

// The first index from `from` on where a and b differ, or size.
std::size_t firstDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t from,
                            std::size_t size) {
    constexpr std::size_t kBlock = 64;
    // Whole blocks skip equal stretches quickly; the byte loop then finds the exact place, or
    // walks a tail shorter than a block. With size 100 and only byte 70 different, the block loop
    // stops at 64 and the byte loop at 70.
    while (from + kBlock <= size && std::memcmp(a + from, b + from, kBlock) == 0)
        from += kBlock;
    while (from < size && a[from] == b[from])
        ++from;
    return from;
}

} // namespace

SenderSession::SenderSession(const MessageAuthenticator& auth, std::vector<std::string> areaNames)
    : m_writer(auth, Direction::ToReceiver)
    , m_reader(auth, Direction::ToSender) {
    // An area's place in this list is its id on the wire, so update() must be given the areas in
    // the same order.
    for (auto& name : areaNames) {
        Area area;
        area.name = std::move(name);
        m_areas.push_back(std::move(area));
    }
}

bool SenderSession::receive(std::span<const std::uint8_t> bytes, std::int64_t nowMs) {
    m_reader.append(bytes);
    while (const auto message = m_reader.next()) {
        m_lastHeardMs = nowMs;
        // Only the first hello counts: a later one matches neither branch and merely shows that
        // the receiver is alive.
        if (message->type == MessageType::Hello && !m_ready) {
            if (message->payload.size() != kNonceSize) {
                m_problem = "the receiver's hello is malformed";
                return false;
            }
            Nonce nonce;
            std::copy(message->payload.begin(), message->payload.end(), nonce.begin());
            // Set before the loop reads on, since the same bytes may already hold messages bound
            // to this nonce.
            m_writer.setNonce(nonce);
            m_reader.setNonce(nonce);
            m_ready = true;
        } else if (message->type == MessageType::Resync && m_ready) {
            // Only noted here: update() does the sending, and several requests before it cost one
            // round of snapshots.
            m_resyncWanted = true;
        }
    }
    // This ends the link only before the hello. Once ready, a forged message is counted and the
    // link goes on.
    if (!m_ready && m_reader.counters().forged > 0) {
        m_problem = "the receiver uses another key (or none where this end has one)";
        // Written before any other message, so with the nonce still unset (all zeros).
        if (m_refusal.empty())
            m_writer.write(MessageType::KeepAlive, {}, m_refusal);
        return false;
    }
    if (m_reader.failed()) {
        m_problem = "the receiver sent something that is not this protocol";
        return false;
    }
    return true;
}

void SenderSession::update(std::span<const std::optional<std::span<const std::uint8_t>>> areas,
                           std::int64_t nowMs, Bytes& out) {
    if (!m_ready)
        return;
    // out may still hold unsent bytes of earlier calls, so only its growth tells whether this call
    // wrote something.
    const std::size_t before = out.size();
    const bool resync = std::exchange(m_resyncWanted, false);
    for (std::size_t i = 0; i < m_areas.size() && i < areas.size(); ++i) {
        Area& area = m_areas[i];
        const auto id = static_cast<std::uint16_t>(i);
        if (!areas[i]) {
            // Gone is sent once per disappearance. With announced false, the area's return forces
            // a snapshot under the same id.
            if (area.announced) {
                m_payload.clear();
                m_payload.push_back(static_cast<std::uint8_t>(id));
                m_writer.write(MessageType::Gone, m_payload, out);
                area.announced = false;
                area.state.clear();
            }
            continue;
        }
        const auto now = *areas[i];
        // A changed size must go as a snapshot: sendDifference() reads both buffers up to the new
        // size, and a data message cannot resize the receiver's copy.
        const bool snapshot = !area.announced || area.state.size() != now.size() || resync ||
                              nowMs - area.lastSnapshotMs >= kSnapshotPeriodMs;
        if (snapshot) {
            m_payload.clear();
            m_payload.push_back(static_cast<std::uint8_t>(id));
            putU32(m_payload, static_cast<std::uint32_t>(now.size()));
            m_payload.push_back(static_cast<std::uint8_t>(area.name.size()));
            m_payload.insert(m_payload.end(), area.name.begin(), area.name.end());
            m_writer.write(MessageType::Area, m_payload, out);
            // Against zeros: the snapshot of a mostly empty area is small.
            area.state.assign(now.size(), 0);
            area.announced = true;
            area.lastSnapshotMs = nowMs;
        }
        sendDifference(id, area, now, snapshot, out);
    }
    // Any message written above already shows that this end is alive, so a keep-alive goes out
    // only after a quiet period.
    if (out.size() == before && nowMs - m_lastSentMs >= kKeepAliveMs)
        m_writer.write(MessageType::KeepAlive, {}, out);
    if (out.size() != before)
        m_lastSentMs = nowMs;
}

void SenderSession::sendDifference(std::uint16_t id, Area& area, std::span<const std::uint8_t> now,
                                   bool commitAlways, Bytes& out) {
    // held stays valid while the loop below copies into area.state, because that never resizes it.
    const std::uint8_t* held = area.state.data();
    const std::uint8_t* fresh = now.data();
    const std::size_t size = now.size();
    std::size_t previousEnd = 0;
    const auto startPayload = [&] {
        m_payload.clear();
        m_payload.push_back(static_cast<std::uint8_t>(id));
        // The flags byte stays 0 in every message but the last, so the receiver publishes nothing
        // half updated.
        m_payload.push_back(0);
        previousEnd = 0;
    };
    startPayload();
    std::size_t at = firstDifference(held, fresh, 0, size);
    // An unchanged area costs nothing. A snapshot goes on even when all bytes are zero, since the
    // receiver publishes only at a commit.
    if (at == size && !commitAlways)
        return;
    while (at < size) {
        // Extend the range over differences closer together than a range header.
        std::size_t end = at + 1;
        while (end < size && end - at < kMaxRangeLength) {
            // The search covers the next three bytes, so at most two equal bytes are taken along.
            // Differences at 10 and 13 become one range of four bytes; at 10 and 14 they stay two
            // ranges.
            const std::size_t next =
                firstDifference(held, fresh, end, std::min(size, end + kMergeGap + 1));
            if (next > end + kMergeGap || next >= size)
                break;
            end = next + 1;
        }
        // The last merge can overshoot the limit by up to two bytes; what is cut off is found
        // again by the next search.
        end = std::min(end, at + kMaxRangeLength);
        std::size_t length = end - at;
        // A range that would overflow this message goes partly into it and on in the next.
        const std::size_t room = kMaxPayload - m_payload.size();
        // No room for a header and one byte: send this message uncommitted and retry the same
        // position in a fresh one, whose first gap counts from the area's start again.
        if (room < kRangeHeader + 1) {
            m_writer.write(MessageType::Data, m_payload, out);
            startPayload();
            continue;
        }
        // With room 60 and a range of 100, 50 bytes go now. At most 8 bytes of room are then left,
        // so the next round starts a new message.
        length = std::min(length, room - kRangeHeader);
        // Gaps count from the end of the previous range in this message: ranges of four bytes at
        // 100 and 110 are written with gaps 100 and 6.
        putVarint(m_payload, static_cast<std::uint32_t>(at - previousEnd));
        putVarint(m_payload, static_cast<std::uint32_t>(length));
        previousEnd = at + length;
        m_payload.insert(m_payload.end(), fresh + at, fresh + at + length);
        // The state follows what is written to out, not what has arrived; if a message is lost,
        // only a snapshot makes the two ends equal again.
        std::memcpy(area.state.data() + at, fresh + at, length);
        at = firstDifference(held, fresh, at + length, size);
    }
    m_payload[1] = kCommitFlag; // after the id
    m_writer.write(MessageType::Data, m_payload, out);
}

ReceiverSession::ReceiverSession(const MessageAuthenticator& auth, AreaSink& sink,
                                 const Nonce& nonce, ReceiverRules rules)
    : m_writer(auth, Direction::ToSender)
    , m_reader(auth, Direction::ToReceiver)
    , m_sink(sink)
    , m_nonce(nonce)
    , m_prefix(std::move(rules.prefix)) {
    m_reader.setKeylessCheck(rules.keyless);
}

Mismatch ReceiverSession::mismatch() const {
    // One authentic message proves that the keys match, whatever failed before or after it.
    if (m_accepted > 0)
        return Mismatch::None;
    if (m_reader.counters().forged > 0)
        return m_reader.forgedWithoutKey() ? Mismatch::NoKey : Mismatch::OtherKey;
    return m_reader.failed() ? Mismatch::NotThisProtocol : Mismatch::None;
}

void ReceiverSession::start(Bytes& out) {
    // The hello itself is signed without a nonce; everything after it is bound to this one.
    m_writer.write(MessageType::Hello, m_nonce, out);
    m_writer.setNonce(m_nonce);
    m_reader.setNonce(m_nonce);
}

void ReceiverSession::keepAlive(Bytes& out) {
    m_writer.write(MessageType::KeepAlive, {}, out);
}

bool ReceiverSession::receive(std::span<const std::uint8_t> bytes, Bytes& out) {
    m_reader.append(bytes);
    bool lost = false;
    while (true) {
        const auto message = m_reader.next();
        // A loss is known only once the next message is looked at: before applying it.
        if (m_reader.takeLoss()) {
            // A loss does not say which area it hit, so all fall out of step until applyArea()
            // takes a new snapshot of each.
            lost = true;
            for (auto& [id, area] : m_areas)
                area.inStep = false;
        }
        if (!message)
            break;
        // Counted before apply(), so an authentic message that makes no sense still shows that the
        // sender is heard.
        ++m_accepted;
        if (!apply(*message)) {
            m_reader.countMalformed();
            // An authentic message that makes no sense leaves the areas possibly behind.
            for (auto& [id, area] : m_areas)
                area.inStep = false;
            lost = true;
        }
    }
    // Asked at most once per call, and not at all when snapshots later in the same bytes have
    // already brought every area back into step.
    if (lost) {
        bool behind = false;
        for (const auto& [id, area] : m_areas)
            behind = behind || !area.inStep;
        if (behind)
            m_writer.write(MessageType::Resync, {}, out);
    }
    return !m_reader.failed();
}

void ReceiverSession::end() {
    // After a header not to be trusted the rest is unread, not a message cut short.
    if (m_reader.hasPartial() && !m_reader.failed())
        m_reader.countMalformed();
}

std::vector<std::string> ReceiverSession::areaNames() const {
    std::vector<std::string> names;
    for (const auto& [id, area] : m_areas)
        names.push_back(area.name);
    return names;
}

bool ReceiverSession::apply(const ReadMessage& message) {
    PayloadCursor cursor(message.payload);
    switch (message.type) {
    case MessageType::KeepAlive:
        return cursor.atEnd();
    case MessageType::Area:
        return applyArea(cursor);
    case MessageType::Data:
        return applyData(cursor);
    case MessageType::Gone: {
        const auto id = cursor.u8();
        if (!id || !cursor.atEnd())
            return false;
        // Nothing was stored for a refused area, so forgetting its id is enough.
        if (m_refused.erase(*id) > 0)
            return true;
        const auto found = m_areas.find(*id);
        if (found == m_areas.end())
            return false;
        // The sink goes first: the name lives in the entry that is erased next.
        m_sink.remove(found->second.name);
        m_areas.erase(found);
        return true;
    }
    // Being authentic is not enough: receive() counts these as malformed and puts the areas out of
    // step.
    case MessageType::Hello:
    case MessageType::Resync:
    case MessageType::InputNonce:
    case MessageType::KeyCommand:
    case MessageType::KeyResult:
    case MessageType::InputRefused:
        break;
    }
    return false;
}

bool ReceiverSession::applyArea(PayloadCursor& cursor) {
    const auto id = cursor.u8();
    const auto size = cursor.u32();
    const auto nameLength = cursor.u8();
    if (!id || !size || !nameLength || *size == 0 || *size > kMaxAreaSize)
        return false;
    const auto nameBytes = cursor.bytes(*nameLength);
    if (!nameBytes || !cursor.atEnd())
        return false;
    const std::string given(nameBytes->begin(), nameBytes->end());
    if (!checkAreaName(given))
        return false;
    std::string name = m_prefix + given;
    if (const Verdict verdict = checkAreaName(name); !verdict) {
        // The sender's name is sound, only not with the prefix: said once, and its data let
        // pass rather than counted, which would ask for a snapshot over and over.
        if (const auto held = m_areas.find(*id); held != m_areas.end()) {
            // The id now stands for a name that cannot be stored, so the copy stored under its
            // earlier name goes.
            m_sink.remove(held->second.name);
            m_areas.erase(held);
        }
        // Snapshots repeat the announcement, so a note is made only for a new id or a changed
        // name.
        if (const auto [refused, added] = m_refused.try_emplace(*id, given);
            added || refused->second != given) {
            refused->second = given;
            m_notes.push_back(given + ": not mirrored here: with the prefix " + m_prefix + ", " +
                              verdict.reason());
        }
        return true;
    }
    m_refused.erase(*id);
    // Two ids with one name would overwrite each other in the sink. The same id with its own name
    // is just the next snapshot.
    for (const auto& [otherId, other] : m_areas)
        if (otherId != *id && other.name == name)
            return false;
    auto found = m_areas.find(*id);
    if (found == m_areas.end()) {
        // The limit applies to new ids only, so areas already held can still be renewed when it is
        // reached.
        if (m_areas.size() >= kMaxAreas)
            return false;
        found = m_areas.emplace(*id, Area{}).first;
    } else if (found->second.name != name) {
        m_sink.remove(found->second.name);
    }
    Area& area = found->second;
    area.name = std::move(name);
    // The sender measures a snapshot against zeros too, so bytes that no range mentions are right
    // as they are. The sink sees nothing until the commit.
    area.content.assign(*size, 0);
    area.changed.clear();
    // The ranges leave out zero bytes, which may still differ from the last publish, so they
    // cannot describe the change.
    area.wholeChanged = true;
    area.inStep = true;
    return true;
}

bool ReceiverSession::applyData(PayloadCursor& cursor) {
    const auto id = cursor.u8();
    const auto flags = cursor.u8();
    if (!id || !flags || (*flags & ~kCommitFlag) != 0)
        return false;
    if (m_refused.count(*id) != 0)
        return true;
    const auto found = m_areas.find(*id);
    if (found == m_areas.end())
        return false;
    Area& area = found->second;
    // Every range is checked before any is applied, so a bad message changes nothing.
    m_pending.clear();
    std::uint64_t previousEnd = 0;
    while (!cursor.atEnd()) {
        const auto gap = cursor.varint();
        const auto length = cursor.varint();
        if (!gap || !length || *length == 0)
            return false;
        // In 64 bits: no gap or length can wrap around.
        const std::uint64_t offset = previousEnd + *gap;
        if (offset + *length > area.content.size())
            return false;
        const auto bytes = cursor.bytes(*length);
        if (!bytes)
            return false;
        // The bytes are held as spans into the message, so they must be applied before this call
        // returns.
        m_pending.push_back({Range{static_cast<std::uint32_t>(offset), *length}, *bytes});
        previousEnd = offset + *length;
    }
    // Behind since a loss: a delta would go onto a state the sender does not think we hold.
    if (!area.inStep)
        return true;
    for (const auto& [range, bytes] : m_pending) {
        std::copy(bytes.begin(), bytes.end(), area.content.begin() + range.offset);
        if (!area.wholeChanged)
            area.changed.push_back(range);
    }
    // Without the flag the ranges stay in content and add up in changed, so one publish covers an
    // update spread over several messages.
    if (*flags & kCommitFlag) {
        m_sink.publish(area.name, area.content, area.changed, area.wholeChanged);
        area.changed.clear();
        area.wholeChanged = false;
    }
    return true;
}

} // namespace zavrix::mirror
