#pragma once

#include "automation/automationhost.h"
#include "server/channel.h"
#include "server/channelcontext.h"

namespace zavrix {

// clsFlightData on the session bus as a channel. Without a bus the server runs on: scripts
// that look for the bus name read why on standard error.
class AutomationChannel final : public Channel {
    Q_OBJECT
public:
    AutomationChannel(const ChannelContext& context, QDBusConnection bus);

    AutomationHost& host() { return m_host; }

    QString name() const override { return QStringLiteral("automation"); }
    bool start() override;
    std::vector<StartFailure> startFailures() const override;
    // The objects end with the process, as their clients expect; the host lets go of the name
    // when it goes.
    void stop() override {}

private:
    AutomationHost m_host;
};

} // namespace zavrix
