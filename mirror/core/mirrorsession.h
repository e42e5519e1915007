#pragma once

// Both ends of one mirror connection, as pure state machines: bytes in, bytes out. The programs
// around them own the sockets, the clock and the areas.

#include "core/mirrorprotocol.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zavrix::mirror {

// The sending end of one connection. It keeps, per area, exactly what the receiver holds, and
// sends the difference to that.
class SenderSession {
public:
    SenderSession(const MessageAuthenticator& auth, std::vector<std::string> areaNames);

    // Bytes from the receiver. False when the link is to be closed; problem() says why.
    bool receive(std::span<const std::uint8_t> bytes, std::int64_t nowMs);
    bool ready() const { return m_ready; }
    // Areas as they are now (nullopt: absent), in the order of the names. Appends to out what
    // brings the receiver to them: nothing before the receiver's hello.
    void update(std::span<const std::optional<std::span<const std::uint8_t>>> areas,
                std::int64_t nowMs, Bytes& out);
    std::int64_t lastHeardMs() const { return m_lastHeardMs; }
    const DropCounters& counters() const { return m_reader.counters(); }
    const std::string& problem() const { return m_problem; }
    // Once receive() refused the receiver's hello for its MAC: one empty message signed with
    // this end's key to send before closing, so that the receiver can say why too. It is
    // bound to no nonce, like the hello, so no receiver accepts it: a stranger who sends a
    // hello to get one gains nothing. Empty otherwise.
    const Bytes& refusal() const { return m_refusal; }

private:
    struct Area {
        std::string name;
        bool announced = false;
        std::vector<std::uint8_t> state; // what the receiver holds
        std::int64_t lastSnapshotMs = 0;
    };
    void sendDifference(std::uint16_t id, Area& area, std::span<const std::uint8_t> now,
                        bool commitAlways, Bytes& out);

    MessageWriter m_writer;
    MessageReader m_reader;
    std::vector<Area> m_areas;
    bool m_ready = false;
    bool m_resyncWanted = false;
    std::int64_t m_lastHeardMs = 0;
    std::int64_t m_lastSentMs = 0;
    std::string m_problem;
    Bytes m_payload;
    Bytes m_refusal;
};

// Where a receiver puts the areas.
class AreaSink {
public:
    virtual ~AreaSink() = default;
    // name's whole content after a commit. changed: what differs from the last publish (all of
    // it when whole is true, as for a new area or a snapshot).
    virtual void publish(const std::string& name, std::span<const std::uint8_t> content,
                         std::span<const Range> changed, bool whole) = 0;
    // The sender says the area no longer exists.
    virtual void remove(const std::string& name) = 0;
};

// How a receiver names what it stores, and what it can tell of a sender it cannot verify.
struct ReceiverRules {
    // Put before every name the sender gives ("Mirror-" stores FalconSharedMemoryArea as
    // Mirror-FalconSharedMemoryArea), so that a receiver beside its sender leaves the sender's
    // areas alone. The stored name must pass checkAreaName() as the sender's does.
    std::string prefix;
    // HMAC with kNoKey, given when this end has a key: it tells a sender without a key from
    // one with another key.
    const MessageAuthenticator* keyless = nullptr;
};

// Why none of a sender's messages could be taken, once one failed.
enum class Mismatch {
    None,            // nothing failed, or a message was authentic
    OtherKey,        // the MAC does not match this end's key (nor none, when this end has one)
    NoKey,           // the MAC is that of a sender without a key, and this end has one
    NotThisProtocol, // bytes that are no message of this version
};

// The receiving end of one connection. Only authentic, well-formed messages change anything;
// the rest are dropped and counted, and the areas are then as before them.
class ReceiverSession {
public:
    ReceiverSession(const MessageAuthenticator& auth, AreaSink& sink, const Nonce& nonce,
                    ReceiverRules rules = {});

    // The hello that opens the connection.
    void start(Bytes& out);
    // Bytes from the sender; replies (a resync request) go to out. False when the stream
    // cannot go on (a header not to be trusted for a length).
    bool receive(std::span<const std::uint8_t> bytes, Bytes& out);
    // The stream ended: an unfinished message counts as malformed (truncated).
    void end();
    void keepAlive(Bytes& out);
    // Authentic messages so far: it grows while the sender is heard.
    std::uint64_t accepted() const { return m_accepted; }
    const DropCounters& counters() const { return m_reader.counters(); }
    // The names the areas are stored under.
    std::vector<std::string> areaNames() const;
    Mismatch mismatch() const;
    // Lines to say since the last call: areas the sender offers that cannot be stored here.
    std::vector<std::string> takeNotes() { return std::exchange(m_notes, {}); }

private:
    struct Area {
        std::string name;
        std::vector<std::uint8_t> content;
        std::vector<Range> changed;
        bool wholeChanged = true;
        bool inStep = true; // false after a loss, until the next whole snapshot
    };
    bool apply(const ReadMessage& message);
    bool applyArea(PayloadCursor& cursor);
    bool applyData(PayloadCursor& cursor);

    MessageWriter m_writer;
    MessageReader m_reader;
    AreaSink& m_sink;
    Nonce m_nonce;
    std::string m_prefix;
    std::map<std::uint16_t, Area> m_areas;
    // Areas the sender named that cannot be stored here (by id): their data is let pass.
    std::map<std::uint16_t, std::string> m_refused;
    std::vector<std::string> m_notes;
    std::uint64_t m_accepted = 0;
    std::vector<std::pair<Range, std::span<const std::uint8_t>>> m_pending;
};

} // namespace zavrix::mirror
