#include "panels/panelsession.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zavrix {

using namespace panelwire;

namespace {

// The most a line may be handed at once: 50 ms of it, and never less than one whole message.
double burstBytes(std::int64_t bytesPerSecond) {
    // 11520 bytes per second give 576 bytes, unless kMaxMessage is larger.
    return std::max<double>(static_cast<double>(kMaxMessage),
                            static_cast<double>(bytesPerSecond) / 20.0);
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace

PanelSession::PanelSession(std::int64_t bytesPerSecond)
    : PanelSession(bytesPerSecond, PanelInputSettings{}, false) {}

PanelSession::PanelSession(std::int64_t bytesPerSecond, PanelInputSettings inputs, bool overUdp)
    : m_bytesPerSecond(bytesPerSecond)
    , m_controls(std::move(inputs), overUdp)
    , m_credit(burstBytes(bytesPerSecond)) {}

void PanelSession::restart() {
    m_controls.boardGone();
    m_reader.clear();
    m_watch.reset();
    m_subscription.clear();
    m_unservable.clear();
    m_control.clear();
    m_helloSeen = false;
    m_modelDue = false;
    m_absentDue = false;
    m_sentModel.reset();
}

int PanelSession::received(std::span<const std::uint8_t> bytes, std::int64_t nowNs) {
    m_reader.feed(bytes);
    int count = 0;
    while (const std::optional<Message> message = m_reader.next()) {
        ++count;
        m_lastHeardNs = nowNs;
        handle(*message, nowNs);
    }
    return count;
}

// For a line that has paused, where a message still unfinished will not be completed. After each
// skip, received runs with no new bytes, just to search the remainder for whole messages. The loop
// relies on skipStalled shortening the buffer every time.
void PanelSession::lineQuiet(std::int64_t nowNs) {
    while (m_reader.bufferedBytes() > 0) {
        m_reader.skipStalled();
        received({}, nowNs);
    }
}

void PanelSession::queue(MessageType type, std::span<const std::uint8_t> payload) {
    append(m_control, encodeMessage(type, payload));
}

void PanelSession::queueError(ErrorCode code, std::uint8_t field, std::string_view text,
                              std::int64_t nowNs) {
    if (nowNs - m_errorSecondNs >= 1'000'000'000) {
        m_errorSecondNs = nowNs;
        m_errorsInSecond = 0;
    }
    if (m_errorsInSecond >= kErrorsPerSecond)
        return;
    ++m_errorsInSecond;
    queue(MessageType::Error, encodeError(code, field, text));
}

void PanelSession::queueRefusal(const std::optional<PanelControls::Refusal>& refusal,
                                std::int64_t nowNs) {
    if (refusal)
        queueError(refusal->code, refusal->control, refusal->text, nowNs);
}

void PanelSession::handle(const Message& message, std::int64_t nowNs) {
    switch (message.type) {
    case MessageType::Hello: {
        const Parsed<Hello> hello = decodeHello(message.payload);
        if (hello && (hello->version < kOldestSerialVersion || hello->version > kProtocolVersion))
            queueError(ErrorCode::UnsupportedVersion, 0, "this server speaks versions 1 and 2",
                       nowNs);
        m_name = hello ? std::string(hello->name.begin(), hello->name.end()) : std::string();
        // A hello is also what a board that restarted sends: it has nothing any more.
        m_helloSeen = true;
        m_modelDue = true;
        m_sentModel.reset();
        if (m_watch)
            m_watch->resendAll();
        m_absentDue = true;
        // Its controls follow the hello; over UDP their inputs are signed with this nonce.
        if (const std::optional<Nonce> nonce = m_controls.newSession(m_name))
            queue(MessageType::Session, *nonce);
        break;
    }
    case MessageType::Control:
    case MessageType::Input:
        if (!m_helloSeen) {
            queueError(ErrorCode::HelloFirst, 0, "say hello first", nowNs);
            break;
        }
        queueRefusal(message.type == MessageType::Control
                         ? m_controls.declare(message.payload)
                         : m_controls.input(message.payload, nowNs),
                     nowNs);
        break;
    case MessageType::Subscribe:
        // Only a board that said hello is served: the board of a server that restarted says
        // hello again once the server's answers stop, or at once when told this.
        if (!m_helloSeen) {
            queueError(ErrorCode::HelloFirst, 0, "say hello first", nowNs);
            break;
        }
        subscribe(message.payload, nowNs);
        break;
    case MessageType::BoardHeartbeat:
    case MessageType::Token: // checked by the UDP listener before the datagram got here
    default:
        // Heard from; messages of later versions are skipped.
        break;
    }
}

void PanelSession::subscribe(std::span<const std::uint8_t> payload, std::int64_t nowNs) {
    Parsed<std::vector<SubscribedValue>> decoded = decodeSubscription(payload);
    if (!decoded) {
        const ErrorCode code = payload.size() > kMaxSubscription * kSubscriptionEntrySize
                                   ? ErrorCode::SubscriptionTooLarge
                                   : ErrorCode::BadSubscription;
        queueError(code, 0, decoded.reason().toStdString(), nowNs);
        return;
    }
    // A value named twice is followed once, as the first entry for it says: 32 entries of one
    // whole RWR array are one array sent, not 32.
    std::vector<SubscribedValue> values;
    for (const SubscribedValue& value : decoded.value()) {
        if (std::none_of(values.begin(), values.end(), [&](const SubscribedValue& taken) {
                return taken.field == value.field && taken.part == value.part;
            }))
            values.push_back(value);
    }
    // Repeated as a keep-alive: the board already has everything.
    if (m_watch && values == m_subscription)
        return;
    m_subscription = std::move(values);
    m_unservable.assign(m_subscription.size(), false);
    std::vector<WatchedValue> watched;
    for (std::size_t i = 0; i < m_subscription.size(); ++i) {
        const SubscribedValue& value = m_subscription[i];
        const std::optional<ErrorCode> problem = subscriptionProblem(value);
        if (problem)
            queueError(*problem, value.field, subscriptionProblemText(*problem), nowNs);
        const bool servable = !problem || *problem == ErrorCode::BadDeadband;
        m_unservable[i] = !servable;
        // An unservable entry keeps a placeholder in the watch's list, so that both lists share
        // one index; takeOutput skips it.
        watched.push_back(servable ? WatchedValue{value.field,
                                                  value.part == kWholeField ? -1 : value.part,
                                                  problem ? 0.0f : value.deadband, value.maxHz}
                                   : WatchedValue{});
    }
    m_watch.emplace(std::move(watched));
    m_absentDue = true;
}

void PanelSession::refill(std::int64_t nowNs) {
    if (m_bytesPerSecond <= 0)
        return;
    if (m_creditNs != 0 && nowNs > m_creditNs)
        m_credit = std::min(burstBytes(m_bytesPerSecond),
                            m_credit + static_cast<double>(nowNs - m_creditNs) *
                                           static_cast<double>(m_bytesPerSecond) / 1e9);
    m_creditNs = nowNs;
}

// A new window starts at the call that closes the old one, not on a fixed grid. With a start at
// 5.0 s, a call at 5.4 s adds to that window; one at 6.3 s closes it and counts its own values in
// the next.
void PanelSession::countUpdates(int values, std::int64_t nowNs) {
    if (nowNs - m_secondStartNs >= 1'000'000'000) {
        // A second with nothing sent reads as 0, not as the last busy second.
        m_lastSecondUpdates = nowNs - m_secondStartNs < 2'000'000'000 ? m_secondUpdates : 0;
        m_secondStartNs = nowNs;
        m_secondUpdates = 0;
    }
    m_secondUpdates += values;
}

std::vector<std::uint8_t> PanelSession::takeOutput(const FlightDataState& state, std::uint64_t tick,
                                                   std::int64_t nowNs) {
    countUpdates(0, nowNs);
    if (!m_helloSeen)
        return std::exchange(m_control, {});
    m_controls.releaseUnaffirmed(nowNs);
    refill(nowNs);
    std::vector<std::uint8_t> out = std::move(m_control);
    m_control.clear();

    const MemoryModel model = state.memoryModel();
    const RecordLayout layout = layoutOf(model);
    const FlightRecord& record = state.currentRecord();
    if (m_modelDue || m_sentModel != model || m_sentSimActive != state.simActive()) {
        if (m_sentModel && *m_sentModel != model && m_watch) {
            m_watch->resendAll();
            m_absentDue = true;
        }
        append(out, encodeMessage(MessageType::Model, encodeModel(model, state.simActive())));
        m_sentModel = model;
        m_sentSimActive = state.simActive();
        m_modelDue = false;
    }

    if (m_watch) {
        if (m_bytesPerSecond > 0 && m_credit <= 0) {
            // The line is still busy with what went before: what moves meanwhile is sent as it
            // stands once the line is free.
            m_watch->observe(record, layout, tick, nowNs);
        } else {
            std::vector<ValueEntry> entries;
            for (const std::size_t index : m_watch->takeDue(record, layout, tick, nowNs)) {
                if (m_unservable[index])
                    continue;
                const SubscribedValue& value = m_subscription[index];
                entries.push_back(
                    {value.field, value.part, valueBytes(record, layout, value.field, value.part)});
            }
            if (m_absentDue) {
                // Values this model lacks, and those no model has, are said to be absent.
                for (std::size_t i = 0; i < m_subscription.size(); ++i) {
                    const SubscribedValue& value = m_subscription[i];
                    if (m_unservable[i] ||
                        valueBytes(record, layout, value.field, value.part).empty())
                        entries.push_back({value.field, value.part, {}});
                }
                m_absentDue = false;
            }
            for (const std::vector<std::uint8_t>& payload : encodeValues(entries))
                append(out, encodeMessage(MessageType::Values, payload));
            countUpdates(static_cast<int>(entries.size()), nowNs);
        }
    }

    if (out.empty() && nowNs - m_lastSentNs >= kHeartbeatNs)
        append(out, encodeMessage(MessageType::Heartbeat, encodeModel(model, state.simActive())));
    if (!out.empty()) {
        m_lastSentNs = nowNs;
        m_credit -= static_cast<double>(out.size());
        m_bytesSent += out.size();
    }
    return out;
}

std::optional<std::int64_t> PanelSession::nextWakeNs() const {
    if (!m_helloSeen)
        return m_control.empty() ? std::nullopt : std::optional(m_creditNs);
    std::int64_t wake = m_lastSentNs + kHeartbeatNs;
    if (!m_control.empty() || m_modelDue)
        wake = m_creditNs;
    if (const std::optional<std::int64_t> release = m_controls.nextReleaseNs())
        wake = std::min(wake, *release);
    if (m_watch) {
        if (const std::optional<std::int64_t> watchWake = m_watch->nextWakeNs())
            wake = std::min(wake, *watchWake);
        if (m_bytesPerSecond > 0 && m_credit <= 0) {
            // When the line has taken what it was given: whatever moved meanwhile goes then.
            wake = m_creditNs +
                   static_cast<std::int64_t>(
                       std::ceil(-m_credit * 1e9 / static_cast<double>(m_bytesPerSecond))) +
                   1;
        }
    }
    return wake;
}

} // namespace zavrix
