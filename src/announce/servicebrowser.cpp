/*
 * Finds the announced services of one DNS-SD type through an Avahi client that runs on the Qt
 * event loop by way of m_poll. start() opens the client and a browser; onBrowse() opens a resolver
 * per new announcement, and onResolve() turns its answer into an entry of m_services. m_resolving
 * counts the open resolvers and m_allForNow notes that the daemon's listing is through. When both
 * say done, on a browser failure or at the deadline, finish() emits finished(), once per object.
 */
#include "announce/servicebrowser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <algorithm>

namespace zavrix {
namespace {

// A key without "=" gets a null string, "key=" an empty one. A key that comes twice keeps the
// value of the later list item, since insert() replaces. A null list gives an empty map.
QMap<QString, QString> txtOf(AvahiStringList* list) {
    QMap<QString, QString> txt;
    for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        if (avahi_string_list_get_pair(item, &key, &value, nullptr) < 0)
            continue;
        txt.insert(QString::fromUtf8(key), value ? QString::fromUtf8(value) : QString());
        // The pair was allocated by Avahi and goes back to its allocator; value may be null here,
        // which avahi_free() accepts.
        avahi_free(key);
        avahi_free(value);
    }
    return txt;
}

} // namespace

ServiceBrowser::ServiceBrowser(QString type, QObject* parent)
    : QObject(parent)
    , m_type(std::move(type)) {
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &ServiceBrowser::finish);
}

// m_poll is a member and so outlives this body: Avahi still needs it to free its watches and
// timeouts.
ServiceBrowser::~ServiceBrowser() {
    // Freeing the client frees its browser and resolvers.
    if (m_client)
        avahi_client_free(m_client);
}

bool ServiceBrowser::start(int timeoutMs) {
    int error = 0;
    // With no flags set, a missing daemon makes this fail at once instead of waiting for one to
    // appear.
    m_client =
        avahi_client_new(m_poll.poll(), static_cast<AvahiClientFlags>(0), nullptr, nullptr, &error);
    if (!m_client) {
        m_error = QStringLiteral(
                      "cannot reach the Avahi daemon (%1); --discover needs avahi-daemon running")
                      .arg(QString::fromUtf8(avahi_strerror(error)));
        return false;
    }
    const QByteArray type = m_type.toUtf8();
    m_browser = avahi_service_browser_new(
        m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.constData(), nullptr,
        static_cast<AvahiLookupFlags>(0),
        [](AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
           AvahiBrowserEvent event, const char* name, const char* t, const char* domain,
           AvahiLookupResultFlags,
           void* self) { onBrowse(b, interface, protocol, event, name, t, domain, self); },
        this);
    // The client is left to the destructor. The deadline is not running yet, so it cannot emit
    // finished() after a false return.
    if (!m_browser) {
        m_error = QStringLiteral("cannot browse %1: %2")
                      .arg(m_type, QString::fromUtf8(avahi_strerror(avahi_client_errno(m_client))));
        return false;
    }
    m_deadline.start(timeoutMs);
    return true;
}

void ServiceBrowser::onBrowse(AvahiServiceBrowser*, int interface, int protocol, int event,
                              const char* name, const char* type, const char* domain, void* self) {
    auto* browser = static_cast<ServiceBrowser*>(self);
    switch (event) {
    case AVAHI_BROWSER_NEW:
        // A service seen on two interfaces gets two resolvers and counts twice; resolved() folds
        // equal answers together.
        if (avahi_service_resolver_new(
                browser->m_client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                static_cast<AvahiLookupFlags>(0),
                [](AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent e,
                   const char* n, const char*, const char*, const char* host, const AvahiAddress* a,
                   uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                   void* self) { onResolve(r, e, n, host, a, port, txt, self); },
                browser))
            ++browser->m_resolving;
        break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
        browser->m_allForNow = true;
        browser->finishWhenDone();
        break;
    case AVAHI_BROWSER_FAILURE:
        browser->m_error = QString::fromUtf8(avahi_strerror(avahi_client_errno(browser->m_client)));
        browser->finish();
        break;
    default: // REMOVE, CACHE_EXHAUSTED
        break;
    }
}

void ServiceBrowser::onResolve(AvahiServiceResolver* resolver, int event, const char* name,
                               const char* host, const AvahiAddress* address, quint16 port,
                               AvahiStringList* txt, void* self) {
    auto* browser = static_cast<ServiceBrowser*>(self);
    if (event == AVAHI_RESOLVER_FOUND && address) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        browser->resolved({QString::fromUtf8(name), QString::fromUtf8(host),
                           QString::fromLatin1(text), port, txtOf(txt)});
    }
    // One answer, found or failed, ends a resolver, so each is counted down once. The entry above
    // holds copies of the strings.
    avahi_service_resolver_free(resolver);
    --browser->m_resolving;
    browser->finishWhenDone();
}

void ServiceBrowser::resolved(DiscoveredService service) {
    const bool seen = std::any_of(m_services.begin(), m_services.end(), [&](const auto& known) {
        return known.name == service.name && known.address == service.address &&
               known.port == service.port;
    });
    if (!seen)
        m_services.push_back(std::move(service));
}

// The count alone is not enough: it can fall to 0 between two announcements while the daemon is
// still listing.
void ServiceBrowser::finishWhenDone() {
    if (m_allForNow && m_resolving <= 0)
        finish();
}

void ServiceBrowser::finish() {
    if (m_finished)
        return;
    m_finished = true;
    m_deadline.stop();
    emit finished();
}

} // namespace zavrix
