#pragma once

#include "common/errorreport.h"
#include "common/linesink.h"
#include "server/channel.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace zavrix {

class RecordChangeDetector;

// Every channel of the server, in the order they were added: that is the order they start in,
// their parts of the services line and their members of /api/status; they stop the other way
// round. A channel that cannot start is told the user one way, through reportFailure, and the
// server goes on without it.
class ChannelSet : public QObject {
    Q_OBJECT
public:
    // Failures that are reports go to reporter; those that are lines, to errorLine.
    ChannelSet(ErrorReporter& reporter, LineSink errorLine, QObject* parent = nullptr);
    // Stops whatever still runs.
    ~ChannelSet() override;

    Channel& add(std::unique_ptr<Channel> channel);
    template <typename T> T& add(std::unique_ptr<T> channel) {
        T& added = *channel;
        add(std::unique_ptr<Channel>(std::move(channel)));
        return added;
    }

    // Hands every record change and every still tick of changes to each channel, in order.
    void follow(RecordChangeDetector& changes);

    // Starts each channel in order; each part that cannot start is told through reportFailure.
    void startAll();
    // Stops every channel, the last added first, then lets it go, so that what it holds is
    // written out before the process ends. Runs once; the set is empty afterwards.
    void stopAll();
    // A way to end the process that stops every channel first.
    std::function<void(int exitCode)> exitThrough(std::function<void(int exitCode)> endProcess);

    // The channels' parts of the window's services line, in order, empty ones left out.
    QStringList servicesParts() const;
    // The channels' members of /api/status, in order: "tcpClients":0,"webClients":1,...
    QByteArray statusMembers() const;
    // Where every channel listens now.
    std::vector<ChannelEndpoint> endpoints() const;

    const std::vector<std::unique_ptr<Channel>>& channels() const { return m_channels; }

signals:
    // A channel's services text or endpoints changed.
    void servicesChanged();

private:
    void reportFailure(const StartFailure& failure);

    ErrorReporter& m_reporter;
    LineSink m_errorLine;
    std::vector<std::unique_ptr<Channel>> m_channels;
};

} // namespace zavrix
