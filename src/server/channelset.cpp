/*
 * Owns the channels and treats them as one: it starts them, passes on the change detector's news,
 * and joins their services texts, status members and endpoints, in the order they were added.
 * Stopping runs in reverse and empties the set, so a later stopAll() finds nothing to do.
 */
#include "server/channelset.h"

#include "flightdata/recordchanges.h"

namespace zavrix {

ChannelSet::ChannelSet(ErrorReporter& reporter, LineSink errorLine, QObject* parent)
    : QObject(parent)
    , m_reporter(reporter)
    , m_errorLine(std::move(errorLine)) {}

ChannelSet::~ChannelSet() {
    stopAll();
}

// The returned reference stays valid while the set grows, as only the pointers move; it dangles
// after stopAll().
Channel& ChannelSet::add(std::unique_ptr<Channel> channel) {
    Channel& added = *channel;
    connect(&added, &Channel::stateChanged, this, &ChannelSet::servicesChanged);
    m_channels.push_back(std::move(channel));
    return added;
}

void ChannelSet::follow(RecordChangeDetector& changes) {
    connect(&changes, &RecordChangeDetector::changed, this,
            [this](const RecordChanges& changed, const FlightDataState& state) {
                // The list is read at each signal, so channels added after follow() get the news
                // too.
                for (const auto& channel : m_channels)
                    channel->recordChanged(changed, state);
            });
    connect(&changes, &RecordChangeDetector::stillTick, this, [this](std::uint64_t tick) {
        for (const auto& channel : m_channels)
            channel->stillTick(tick);
    });
}

void ChannelSet::startAll() {
    for (const auto& channel : m_channels) {
        if (channel->start())
            continue;
        // A channel that failed stays in the set: it still receives ticks and is stopped with the
        // others.
        for (const StartFailure& failure : channel->startFailures())
            reportFailure(failure);
    }
}

void ChannelSet::reportFailure(const StartFailure& failure) {
    if (failure.report)
        m_reporter.show(*failure.report);
    else if (m_errorLine)
        m_errorLine(failure.line);
}

void ChannelSet::stopAll() {
    while (!m_channels.empty()) {
        std::unique_ptr<Channel> last = std::move(m_channels.back());
        // Removed from the list before it stops, so anything that walks the set during stop() no
        // longer meets it.
        m_channels.pop_back();
        // Each step runs whatever happened in the one before.
        try {
            last->stop();
        } catch (...) {
        }
        last.reset();
    }
}

std::function<void(int)> ChannelSet::exitThrough(std::function<void(int)> endProcess) {
    return [this, endProcess = std::move(endProcess)](int exitCode) {
        // Channels are stopped first because endProcess may not return, and the destructor would
        // then never run. The returned function holds this, so it must not be called after the set
        // is gone.
        stopAll();
        endProcess(exitCode);
    };
}

QStringList ChannelSet::servicesParts() const {
    QStringList parts;
    for (const auto& channel : m_channels) {
        if (const QString text = channel->servicesText(); !text.isEmpty())
            parts << text;
    }
    return parts;
}

QByteArray ChannelSet::statusMembers() const {
    QByteArray members;
    for (const auto& channel : m_channels) {
        const QString key = channel->statusKey();
        if (key.isEmpty())
            continue;
        if (!members.isEmpty())
            members += ',';
        // Builds members without the outer braces, for example "recording":null,"x":1, for the
        // caller to place inside an object.
        members += '"' + key.toLatin1() + "\":" + channel->statusJson();
    }
    return members;
}

std::vector<ChannelEndpoint> ChannelSet::endpoints() const {
    std::vector<ChannelEndpoint> all;
    for (const auto& channel : m_channels) {
        for (ChannelEndpoint& endpoint : channel->endpoints())
            all.push_back(std::move(endpoint));
    }
    return all;
}

} // namespace zavrix
