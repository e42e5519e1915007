#pragma once

#include "flightdata/flightdatastate.h"
#include "flightdata/valuewatch.h"
#include "formats/panelwire.h"
#include "panels/panelcontrols.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zavrix {

// One board's side of the panel link, whatever carries it (serial line or UDP): reads its
// messages, keeps its subscription and builds what it is sent. No I/O and no clock of its own:
// bytes and monotonic nanoseconds are passed in.
//
// The board says hello and is answered with the model; it subscribes and gets every value at
// once, then changes only. Values go out as fast as the line carries them and no faster: when
// the line is busy nothing is built, so the newest value of each field wins and nothing queues.
class PanelSession {
public:
    static constexpr std::int64_t kHeartbeatNs = 1'000'000'000;
    // A board heard of less recently than this no longer counts as connected.
    static constexpr std::int64_t kSilentNs = 5'000'000'000;
    // Error messages a board is sent in one second at most (a whole subscription of unknown
    // fields is 32); more are dropped, so that a board sending nonsense as fast as it can is
    // not answered as fast.
    static constexpr int kErrorsPerSecond = 40;

    // bytesPerSecond: what the line carries (baud / 10 for 8N1); 0 for no pacing (UDP).
    explicit PanelSession(std::int64_t bytesPerSecond);
    // With the board's controls handed on as inputs says; overUdp: they must be signed.
    PanelSession(std::int64_t bytesPerSecond, PanelInputSettings inputs, bool overUdp);

    // Bytes from the board. Returns the number of whole messages found.
    int received(std::span<const std::uint8_t> bytes, std::int64_t nowNs);
    // The line has been quiet for a while: a message start still waiting for bytes was torn.
    void lineQuiet(std::int64_t nowNs);
    // Everything to write now; empty when nothing is due or the line is still busy. tick: the
    // number of the newest refresh tick the owner was told of. Before the hello only the
    // errors that refused what came instead.
    std::vector<std::uint8_t> takeOutput(const FlightDataState& state, std::uint64_t tick,
                                         std::int64_t nowNs);
    // When takeOutput() next has something to do without new data (rate, settle, pacing,
    // heartbeat); nullopt before the hello.
    std::optional<std::int64_t> nextWakeNs() const;
    // Whether a value held back by its deadband waits for a tick to see it still: takeOutput()
    // after the next tick even when that tick changed nothing.
    bool waitsForTick() const { return m_watch && m_watch->waitsForTick(); }
    // The line was reopened: what was sent may not have arrived, and what the board held is
    // let go.
    void restart();
    // The board is gone for good (forgotten, the server stops): what it held is let go.
    void gone() { m_controls.boardGone(); }
    // A board not heard of for kSilentNs lets go of what it held; it still counts as the same
    // board when it speaks again.
    void releaseIfSilent(std::int64_t nowNs) {
        if (!connected(nowNs))
            m_controls.boardGone();
    }
    // The simulator's area appeared, or a bridge came: a connected board's switches press the
    // action of their position. A board that went keeps its controls until its next hello, and
    // where they stood then is no news.
    void syncSwitches(std::int64_t nowNs) {
        if (connected(nowNs))
            m_controls.sync();
    }
    const PanelControls& controls() const { return m_controls; }

    bool helloSeen() const { return m_helloSeen; }
    bool connected(std::int64_t nowNs) const {
        return m_helloSeen && nowNs - m_lastHeardNs < kSilentNs;
    }
    std::int64_t lastHeardNs() const { return m_lastHeardNs; }
    const std::string& name() const { return m_name; }
    std::size_t subscriptionSize() const { return m_watch ? m_watch->values().size() : 0; }
    // Values sent in the last whole second.
    int updatesPerSecond() const { return m_lastSecondUpdates; }
    std::uint64_t bytesSent() const { return m_bytesSent; }
    std::size_t discardedBytes() const { return m_reader.discardedBytes(); }
    std::size_t bufferedBytes() const { return m_reader.bufferedBytes(); }

private:
    void handle(const panelwire::Message& message, std::int64_t nowNs);
    void subscribe(std::span<const std::uint8_t> payload, std::int64_t nowNs);
    void queue(panelwire::MessageType type, std::span<const std::uint8_t> payload);
    void queueError(panelwire::ErrorCode code, std::uint8_t field, std::string_view text,
                    std::int64_t nowNs);
    void queueRefusal(const std::optional<PanelControls::Refusal>& refusal, std::int64_t nowNs);
    void refill(std::int64_t nowNs);
    void countUpdates(int values, std::int64_t nowNs);

    std::int64_t m_bytesPerSecond;
    panelwire::MessageReader m_reader;
    PanelControls m_controls;
    std::optional<ValueWatch> m_watch;
    // Board ids of the subscription in order, and the entries answered as absent.
    std::vector<panelwire::SubscribedValue> m_subscription;
    std::vector<bool> m_unservable;
    bool m_absentDue = false;
    bool m_helloSeen = false;
    bool m_modelDue = false;
    std::optional<MemoryModel> m_sentModel;
    bool m_sentSimActive = false;
    std::string m_name;
    std::int64_t m_lastHeardNs = 0;
    std::int64_t m_lastSentNs = 0;
    // Messages that go out before any value (answers to the board), small and few.
    std::vector<std::uint8_t> m_control;
    // Pacing: bytes the line may take now; negative while a burst is still on the wire.
    double m_credit = 0;
    std::int64_t m_creditNs = 0;
    std::int64_t m_secondStartNs = 0;
    int m_secondUpdates = 0;
    int m_lastSecondUpdates = 0;
    std::uint64_t m_bytesSent = 0;
    std::int64_t m_errorSecondNs = 0;
    int m_errorsInSecond = 0;
};

} // namespace zavrix
