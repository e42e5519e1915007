#pragma once

#include "net/connectionserver.h"
#include "server/channel.h"

namespace zavrix {

// The TCP data service as a channel. It listens while the window's "Transmit TCP/IP" box is
// ticked (the window is its view and calls server().setTransmit()); the channel closes every
// connection and the listener when the server stops.
class TcpChannel final : public Channel {
    Q_OBJECT
public:
    TcpChannel(FlightDataState& state, ErrorReporter& reporter);

    ConnectionServer& server() { return m_server; }

    QString name() const override { return QStringLiteral("tcp"); }
    // Nothing listens until the box is ticked.
    bool start() override { return true; }
    void stop() override;
    QString statusKey() const override { return QStringLiteral("tcpClients"); }
    QByteArray statusJson() const override;
    std::vector<ChannelEndpoint> endpoints() const override;

private:
    ConnectionServer m_server;
};

} // namespace zavrix
