/*
 * Passes the channel's calls on to the connection server it owns and repeats that server's
 * listening changes as its own stateChanged; while nothing listens, no endpoint is reported.
 */
#include "net/tcpchannel.h"

namespace zavrix {

TcpChannel::TcpChannel(FlightDataState& state, ErrorReporter& reporter)
    : m_server(state, reporter) {
    connect(&m_server, &ConnectionServer::listeningChanged, this, &Channel::stateChanged);
}

void TcpChannel::stop() {
    m_server.closeAll();
}

QByteArray TcpChannel::statusJson() const {
    // A bare number is a complete JSON value.
    return QByteArray::number(m_server.connectionCount());
}

std::vector<ChannelEndpoint> TcpChannel::endpoints() const {
    if (!m_server.isListening())
        return {};
    return {{QStringLiteral("tcp"), QStringLiteral("frames"), m_server.listeningPort()}};
}

} // namespace zavrix
