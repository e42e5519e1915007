#include "web/webchannel.h"

#include "web/dashboardaddress.h"

namespace zavrix {

WebChannel::WebChannel(const ChannelContext& context, WebOptions options, WebStatus status)
    : m_context(context)
    , m_endpoint(std::move(options.endpoint))
    , m_webRoot(std::move(options.root))
    , m_status(std::move(status)) {}

WebChannel::~WebChannel() = default;

bool WebChannel::start() {
    if (!m_endpoint)
        return true;
    auto service = std::make_unique<WebService>(m_context.state, m_status);
    if (m_webRoot)
        service->setWebRoot(*m_webRoot);
    // The port is in range: the options refused any other.
    if (!service->start(m_endpoint->address, static_cast<quint16>(m_endpoint->port))) {
        setErrorString(service->errorString());
        return false;
    }
    m_service = std::move(service);
    if (m_context.say)
        m_context.say(QStringLiteral("web: ") +
                      dashboardUrl(m_endpoint->address, m_service->port()));
    emit stateChanged();
    return true;
}

std::vector<StartFailure> WebChannel::startFailures() const {
    return {StartFailure::asReport(
        QStringLiteral("The web service cannot listen on port %1: %2\rThe server goes on "
                       "without it.")
            .arg(m_endpoint ? m_endpoint->port : 0)
            .arg(errorString()))};
}

void WebChannel::stop() {
    m_service.reset();
}

void WebChannel::recordChanged(const RecordChanges& changes, const FlightDataState&) {
    if (m_service)
        m_service->publish(changes);
}

void WebChannel::stillTick(std::uint64_t tick) {
    if (m_service)
        m_service->stillTick(tick);
}

QString WebChannel::servicesText() const {
    return m_service ? QStringLiteral("Dashboard: ") +
                           dashboardUrl(m_endpoint->address, m_service->port())
                     : QString();
}

QByteArray WebChannel::statusJson() const {
    return QByteArray::number(m_service ? m_service->streamClientCount() : 0);
}

std::vector<ChannelEndpoint> WebChannel::endpoints() const {
    if (!m_service)
        return {};
    return {{QStringLiteral("tcp"), QStringLiteral("dashboard"), m_service->port()}};
}

} // namespace zavrix
