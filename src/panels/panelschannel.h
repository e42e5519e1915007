#pragma once

#include "panels/panelendpoints.h"
#include "panels/panelhub.h"
#include "panels/panelsoptions.h"
#include "server/channel.h"
#include "server/channelcontext.h"

#include <vector>

namespace zavrix {

// The cockpit panel boards as a channel (--panel, --panel-listen). Each UDP port that cannot
// be bound is reported on its own; the boards on the other ports and lines go on.
class PanelsChannel final : public Channel {
    Q_OBJECT
public:
    PanelsChannel(const ChannelContext& context, PanelsOptions options);

    PanelHub& hub() { return m_hub; }
    // Where the boards' inputs go (the input channel's router).
    void setActionHandlers(ActionHandler handle, ReleaseHandler release) {
        m_hub.setActionHandlers(std::move(handle), std::move(release));
    }

    QString name() const override { return QStringLiteral("panels"); }
    bool start() override;
    std::vector<StartFailure> startFailures() const override { return m_failures; }
    // The lines and ports close with the hub.
    void stop() override {}
    void recordChanged(const RecordChanges& changes, const FlightDataState& state) override;
    void stillTick(std::uint64_t tick) override;
    QString servicesText() const override;
    QString statusKey() const override { return QStringLiteral("panels"); }
    QByteArray statusJson() const override { return m_hub.statusJson(); }
    std::vector<ChannelEndpoint> endpoints() const override;

private:
    LineSink m_say;
    std::vector<PanelSerialEndpoint> m_serial;
    std::vector<PanelUdpEndpoint> m_udp;
    QString m_bindingsFile;
    PanelHub m_hub;
    std::vector<StartFailure> m_failures;
    std::vector<quint16> m_udpPorts;
    // As the hub last counted them.
    int m_connected = 0;
};

} // namespace zavrix
