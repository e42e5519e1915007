/*
 * Keeps the web service alive between start() and stop() and passes record changes and still ticks
 * on to it. start() sets up a WebService in a local pointer and moves it into m_service once it
 * listens, so a null m_service stands for "not serving": publishing then does nothing and the
 * services text and endpoints come back empty. The input handlers are kept here as well, so they
 * may be set before or after start().
 */
#include "web/webchannel.h"

#include "web/dashboardaddress.h"
#include "web/weblog.h"

namespace zavrix {

WebChannel::WebChannel(const ChannelContext& context, WebOptions options, WebStatus status)
    : m_context(context)
    , m_endpoint(std::move(options.endpoint))
    , m_webRoot(std::move(options.root))
    , m_recordings(std::move(options.recordings))
    , m_input(options.input)
    , m_replay(options.replay)
    , m_inputSettings{std::move(options.tokenHashes), InputTokens::defaultDevicesPath()}
    , m_status(std::move(status)) {}

WebChannel::~WebChannel() = default;

bool WebChannel::start() {
    if (!m_endpoint)
        return true;
    auto service = std::make_unique<WebService>(m_context.state, m_status);
    if (m_webRoot)
        service->setWebRoot(*m_webRoot);
    if (!m_recordings.isEmpty())
        service->setRecordings(m_recordings);
    if (m_input) {
        WebInput* input = service->enableInput(m_inputSettings, m_context.say);
        input->setHandlers(m_inputHandlers);
        // Pages paired before must pair again; scripts' tokens still work.
        if (!input->load())
            qCWarning(lcWeb, "paired pages not read: %s", qPrintable(input->errorString()));
        connect(input, &WebInput::pairingChanged, this, &WebChannel::stateChanged);
        // The replay's token check calls into this WebInput, so replay can be enabled only inside
        // the input branch; without m_input, m_replay has no effect.
        if (m_replay)
            service->enableReplay({WebReplay::findFeedProgram(),
                                   [input](const QByteArray& authorization) {
                                       return input->authorizes(authorization);
                                   }},
                                  m_context.say);
    }
    // The port is in range: the options refused any other.
    if (!service->start(m_endpoint->address, static_cast<quint16>(m_endpoint->port))) {
        // The reason is copied before returning, because the local service is destroyed with its
        // error text; m_service stays null.
        setErrorString(service->errorString());
        return false;
    }
    m_service = std::move(service);
    // The port is asked of the service, not of the endpoint: with port 0 the system chose it, and
    // 0 would be no use in a URL.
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

void WebChannel::setInputHandlers(WebInputHandlers handlers) {
    m_inputHandlers = std::move(handlers);
    // Before start() there is no service to tell; start() then hands over the stored handlers
    // itself.
    if (m_service && m_service->input())
        m_service->input()->setHandlers(m_inputHandlers);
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
    if (!m_service)
        return {};
    QString text =
        QStringLiteral("Dashboard: ") + dashboardUrl(m_endpoint->address, m_service->port());
    if (WebInput* input = m_service->input()) {
        if (const std::optional<Pairing::Pending> pending = input->pendingCode())
            text += QStringLiteral(", pairing code %1 for %2").arg(pending->code, pending->peer);
    }
    return text;
}

QByteArray WebChannel::statusJson() const {
    // A bare number is valid JSON on its own; 0 covers both no clients and no service.
    return QByteArray::number(m_service ? m_service->streamClientCount() : 0);
}

std::vector<ChannelEndpoint> WebChannel::endpoints() const {
    if (!m_service)
        return {};
    return {{QStringLiteral("tcp"), QStringLiteral("dashboard"), m_service->port(),
             m_endpoint->address.toString()}};
}

} // namespace zavrix
