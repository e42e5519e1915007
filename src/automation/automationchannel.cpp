/*
 * Runs the automation host as a server channel; when its start fails, the host's error text is
 * kept and startFailures turns it into one line.
 */
#include "automation/automationchannel.h"

namespace zavrix {

AutomationChannel::AutomationChannel(const ChannelContext& context, QDBusConnection bus)
    : m_host(context.state, context.reporter, std::move(bus)) {}

bool AutomationChannel::start() {
    if (m_host.start())
        return true;
    setErrorString(m_host.errorString());
    return false;
}

std::vector<StartFailure> AutomationChannel::startFailures() const {
    return {StartFailure::asLine(QStringLiteral("automation: unavailable: ") + errorString())};
}

} // namespace zavrix
