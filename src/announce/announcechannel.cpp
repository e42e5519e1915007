/*
 * Keeps the network announcement and the dashboard's QR code in step with the endpoints the
 * channels listen on. Starting, a change of model or freshness and a change in the channel set
 * lead to refresh, which builds service records from the current endpoints and the cached facts
 * and hands them to the announcer. The dashboard's URLs are worked out on request from the same
 * endpoints and feed both the terminal's QR code and the status JSON. With announcing switched off
 * there is no announcer, yet the URLs, the QR code and the status still work.
 */
#include "announce/announcechannel.h"

#include "announce/qrcode.h"
#include "common/monotonicclock.h"
#include "flightdata/flightdatastate.h"
#include "flightdata/recordchanges.h"
#include "server/channelset.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace zavrix {
namespace {

// DHCP and a Wi-Fi that changes networks move the addresses now and then, not per request.
constexpr std::int64_t kAddressesKeptNs = 5'000'000'000;

} // namespace

AnnounceChannel::AnnounceChannel(const ChannelContext& context, const ChannelSet& channels,
                                 Setup setup)
    : m_context(context)
    , m_channels(channels)
    , m_setup(std::move(setup)) {
    // Read here so that the first publish carries the current model; recordChanged brings only
    // later changes.
    m_model = QString::fromLatin1(m_context.state.memoryModelCode().data(),
                                  static_cast<qsizetype>(m_context.state.memoryModelCode().size()));
    // A channel that begins or stops listening, or moves, is announced anew without a word
    // from it.
    connect(&m_channels, &ChannelSet::servicesChanged, this, &AnnounceChannel::refresh);
}

AnnounceChannel::~AnnounceChannel() {
    stop();
}

bool AnnounceChannel::start() {
    // Called here as well as in refresh, because with announcing off start does not reach refresh.
    // When both run, the second call finds the URL already drawn and returns.
    drawQrOnce();
    if (!m_setup.options.off && !m_announcer) {
        m_announcer =
            std::make_unique<AvahiAnnouncer>(announcedName(m_setup.hostName), m_context.say);
        // Connected before start, since the Avahi client's callback can run, and change the state,
        // while start is still on the stack.
        connect(m_announcer.get(), &AvahiAnnouncer::stateChanged, this, &Channel::stateChanged);
        m_announcer->start();
        refresh();
    }
    // Started last, it is the first to know every channel's endpoints: the window's QR button
    // and services line look again.
    emit stateChanged();
    return true;
}

void AnnounceChannel::stop() {
    // The announcer's destructor withdraws the services. reset clears the pointer before it
    // deletes, so a listener called by a stateChanged from that destructor already sees no
    // announcer. A later start makes a new one.
    m_announcer.reset();
}

void AnnounceChannel::recordChanged(const RecordChanges& changes, const FlightDataState& state) {
    // Model and freshness are the parts of the record that go into the TXT strings; other changes
    // need no publishing.
    if (!changes.modelChanged && !changes.freshnessChanged)
        return;
    m_model = QString::fromLatin1(state.memoryModelCode().data(),
                                  static_cast<qsizetype>(state.memoryModelCode().size()));
    m_freshness = changes.freshness;
    refresh();
}

void AnnounceChannel::refresh() {
    drawQrOnce();
    if (!m_announcer)
        return;
    // The whole set is passed each time. publish returns at once when it equals the last one, so
    // an extra refresh costs little.
    m_announcer->publish(serviceRecords(m_channels.endpoints(),
                                        {m_setup.version, m_model, m_freshness, m_setup.hostName}));
}

std::optional<ChannelEndpoint> AnnounceChannel::dashboard() const {
    for (const ChannelEndpoint& endpoint : m_channels.endpoints())
        if (endpoint.kind == QLatin1String("tcp") && endpoint.service == QLatin1String("dashboard"))
            return endpoint;
    return std::nullopt;
}

QStringList AnnounceChannel::dashboardUrls() const {
    const std::optional<ChannelEndpoint> web = dashboard();
    if (!web || web->port == 0)
        return {};
    // Bound to one address, the page is there and nowhere else (on the loopback, only this
    // machine reaches it).
    const QHostAddress bound(web->address);
    // A null address or a wildcard means every interface, which has no address to put in a URL, so
    // those cases go on to the LAN lookup below.
    if (!bound.isNull() && bound != QHostAddress(QHostAddress::AnyIPv4) &&
        bound != QHostAddress(QHostAddress::AnyIPv6) && bound != QHostAddress(QHostAddress::Any))
        return zavrix::dashboardUrls({bound}, web->port);
    const std::int64_t now = monotonicNowNs();
    // With a port read at 0 s, a call at 3 s gets the kept list and one at 6 s reads the
    // interfaces again; another port reads at once. m_urlsRead covers the first call, when a small
    // clock value could pass for a recent read.
    if (!m_urlsRead || web->port != m_urlsPort || now - m_urlsReadNs > kAddressesKeptNs) {
        m_urls = zavrix::dashboardUrls(
            lanAddresses(m_setup.lan.interfaces(), m_setup.lan.defaultRoute()), web->port);
        m_urlsPort = web->port;
        m_urlsReadNs = now;
        m_urlsRead = true;
    }
    return m_urls;
}

void AnnounceChannel::drawQrOnce() {
    if (!m_setup.drawQr || !m_context.say)
        return;
    const QStringList urls = dashboardUrls();
    // Only the first URL is drawn, so only a change of that one draws again.
    if (urls.isEmpty() || urls.first() == m_drawnUrl)
        return;
    const std::optional<QrMatrix> code = encodeQr(urls.first().toUtf8());
    if (!code)
        return;
    // Remembered only once the code exists: a URL that could not be encoded is tried again on the
    // next call.
    m_drawnUrl = urls.first();
    m_context.say(QStringLiteral("qr: the dashboard for a tablet's camera: %1").arg(m_drawnUrl));
    m_context.say(qrTerminalText(*code).chopped(1));
}

QString AnnounceChannel::servicesText() const {
    if (!m_announcer || !m_announcer->established())
        return {};
    return QStringLiteral("Announced as \"%1\"").arg(m_announcer->name());
}

QByteArray AnnounceChannel::statusJson() const {
    QJsonObject status;
    // JSON null until the daemon has confirmed the services; the name is the one in use after any
    // conflict.
    status.insert(QStringLiteral("announced"), m_announcer && m_announcer->established()
                                                   ? QJsonValue(m_announcer->name())
                                                   : QJsonValue());
    const QStringList urls = dashboardUrls();
    status.insert(QStringLiteral("dashboard"), QJsonArray::fromStringList(urls));
    // The "qr" member is left out when there is no URL or it cannot be encoded, so a reader must
    // cope without it.
    if (!urls.isEmpty()) {
        if (const std::optional<QrMatrix> code = encodeQr(urls.first().toUtf8())) {
            QJsonArray rows;
            for (const QByteArray& row : qrRows(*code))
                rows.append(QString::fromLatin1(row));
            status.insert(QStringLiteral("qr"), QJsonObject{{QStringLiteral("url"), urls.first()},
                                                            {QStringLiteral("rows"), rows}});
        }
    }
    return QJsonDocument(status).toJson(QJsonDocument::Compact);
}

} // namespace zavrix
