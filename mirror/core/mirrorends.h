#pragma once

// Both ends of the mirror as loops over sockets and areas, the same on Linux and Windows: the
// platform brings its sockets (mirrorsocket.h), its HMAC, its random source and its areas.

#include "core/mirrorprotocol.h"
#include "core/mirrorsession.h"
#include "core/mirrorsocket.h"

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zavrix::mirror {

using Say = std::function<void(const std::string&)>;

// One area as the sender finds it on its machine.
class AreaSource {
public:
    virtual ~AreaSource() = default;
    virtual const std::string& name() const = 0;
    // The area's bytes as they are now, or nullopt while there is none.
    virtual std::optional<std::span<const std::uint8_t>> poll(std::int64_t nowMs) = 0;
};

// Where the receiver keeps the areas, with who sent them and when they were last heard of.
class AreaStore : public AreaSink {
public:
    // Who publishes from here on (for "mirrored from HOST"), and when.
    virtual void setSource(const std::string& host, std::int64_t nowMs) = 0;
    // The sender of these areas was heard at nowMs.
    virtual void touch(const std::vector<std::string>& names, std::int64_t nowMs) = 0;
    // Removes the areas not heard of for kLinkTimeoutMs.
    virtual void expire(std::int64_t nowMs) = 0;
    // Removes every area (the receiver stops).
    virtual void clear() = 0;
    // The host the newest area came from; empty while there is none.
    virtual std::string mirroredFrom() const = 0;
};

// Each loop goes round as mosquitto's client loop does: read what came, housekeeping (timers,
// lines to say), write what waits, and one failure path that closes a connection whatever
// ended it.
class ReceiverLoop {
public:
    // rules.keyless: the platform's HMAC with kNoKey, used only once listen() is told of a key.
    ReceiverLoop(const MessageAuthenticator& auth, std::function<Nonce()> nonce, AreaStore& areas,
                 Say say, ReceiverRules rules = {})
        : m_auth(auth)
        , m_nonce(std::move(nonce))
        , m_areas(areas)
        , m_say(std::move(say))
        , m_rules(std::move(rules)) {}
    ReceiverLoop(const ReceiverLoop&) = delete;
    ReceiverLoop& operator=(const ReceiverLoop&) = delete;

    // keyed: without a key the default address is loopback and nothing else is accepted. False
    // with errorString() when it cannot listen.
    bool listen(const Endpoint& endpoint, bool keyed);
    const std::string& errorString() const { return m_error; }
    const std::string& listenAddress() const { return m_listenAddress; }
    // Serves until stop is set (looked at every 100 ms); the areas are removed on return.
    void run(const std::atomic<bool>& stop);
    // From any thread.
    std::string mirroredFrom() const;

private:
    struct Connection {
        net::OwnedSocket socket;
        std::string peer;
        std::unique_ptr<ReceiverSession> session;
        Bytes out;
        std::int64_t connectedMs = 0;
        std::int64_t lastHeardMs = 0;
        std::int64_t lastSentMs = 0;
        std::uint64_t accepted = 0;
        std::uint64_t reportedDrops = 0;
        std::int64_t lastDropReportMs = 0;
        bool mismatchSeen = false;
        // The mismatch was said for an earlier connection: its drops are no news either.
        bool quiet = false;
        // "sender connected" was said, so its end is said too. Not while strangers crowd in:
        // then a connection is said once it authenticates.
        bool announced = false;
        // Polled readable this round (a connection accepted this round: not polled yet).
        bool readable = false;
        // Set when the connection is to close at its next housekeeping.
        std::string closing;
        // It sent an authentic message: a sender, with a place strangers cannot take.
        bool authenticated() const { return accepted > 0; }
    };
    using Connections = std::list<Connection>;

    void acceptSenders(std::int64_t nowMs);
    // A connection's first authentic message: it takes a sender's place, or is to close when
    // none is free.
    void admit(Connection& connection);
    // Says how many connections closed without a line each, at most once a second.
    void sayQuietCloses(std::int64_t nowMs);
    // Each returns why the connection is to close, or nothing.
    std::string readFrom(Connection& connection, std::int64_t nowMs);
    std::string housekeeping(Connection& connection, std::int64_t nowMs);
    std::string writeTo(Connection& connection);
    // What the session learnt from the bytes read: lines to say, the sender heard.
    void takeNews(Connection& connection, std::int64_t nowMs);
    Connections::iterator closeConnection(Connections::iterator it, const std::string& why);
    void publishStatus(std::string from);

    const MessageAuthenticator& m_auth;
    std::function<Nonce()> m_nonce;
    AreaStore& m_areas;
    Say m_say;
    ReceiverRules m_rules;
    bool m_keyed = false;
    net::OwnedSocket m_listener;
    std::string m_listenAddress;
    std::string m_error;
    // While run() runs.
    ReceiverRules m_sessionRules;
    Connections m_connections;
    // Per sender's address, the mismatch said last: a sender with another key comes back every
    // second, and one line says it until it changes or the sender gets through.
    std::map<std::string, Mismatch> m_mismatchSaid;
    std::vector<std::uint8_t> m_chunk;
    bool m_saidFull = false;
    // Closed since the last line that said how many, and when that was.
    std::uint64_t m_quietCloses = 0;
    std::int64_t m_quietSaidMs = 0;
    // Guards m_mirroredFrom, read by another thread; a flag, since mingw's win32 threads have no
    // std::mutex.
    mutable std::atomic_flag m_statusLock = ATOMIC_FLAG_INIT;
    std::string m_mirroredFrom;
};

class SenderLoop {
public:
    SenderLoop(const MessageAuthenticator& auth, std::vector<AreaSource*> areas,
               std::vector<Endpoint> receivers, int periodMs, Say say)
        : m_auth(auth)
        , m_areas(std::move(areas))
        , m_receivers(std::move(receivers))
        , m_periodMs(periodMs)
        , m_say(std::move(say)) {}
    // Sends until stop is set.
    void run(const std::atomic<bool>& stop);

private:
    struct Link {
        enum class Phase { Idle, Connecting, Connected };
        Endpoint endpoint;
        std::string name;
        Phase phase = Phase::Idle;
        net::OwnedSocket socket;
        std::int64_t since = 0;
        std::int64_t nextAttemptMs = 0;
        std::unique_ptr<SenderSession> session;
        Bytes out;
        std::string lastProblem; // said once until the state changes
    };

    void startConnecting(std::int64_t nowMs);
    void pollAreas(std::int64_t nowMs);
    // Each returns why the link is to close, or nothing.
    std::string finishConnecting(Link& link, bool ready, std::int64_t nowMs);
    std::string readFrom(Link& link, bool ready, std::int64_t nowMs);
    std::string housekeeping(Link& link, std::int64_t nowMs);
    std::string writeTo(Link& link, std::int64_t nowMs);
    void drop(Link& link, const std::string& why, std::int64_t nowMs);
    void problem(Link& link, const std::string& what);

    const MessageAuthenticator& m_auth;
    std::vector<AreaSource*> m_areas;
    std::vector<Endpoint> m_receivers;
    int m_periodMs;
    Say m_say;
    // While run() runs.
    std::vector<std::string> m_names;
    std::vector<Link> m_links;
    std::vector<std::optional<std::span<const std::uint8_t>>> m_polled;
    std::vector<bool> m_present;
    std::vector<std::uint8_t> m_chunk;
};

std::string endpointName(const Endpoint& endpoint);

} // namespace zavrix::mirror
