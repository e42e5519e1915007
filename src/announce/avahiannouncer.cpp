/*
 * Publishes a wanted set of services through the Avahi client library and keeps it published as
 * the daemon comes and goes. publish stores the set and, if the daemon is running, registers it;
 * otherwise the client callback does so once the daemon reports that it runs. Registering fills an
 * entry group, mirrored in m_inGroup, and the group callback later confirms it, asks for another
 * name or reports a failure. The group belongs to the client, so the two pointers must be dropped
 * together.
 */
#include "announce/avahiannouncer.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <memory>

namespace zavrix {
namespace {

// Alternative names tried before the announcer gives up on a name of its own (a local conflict
// renames at once, without asking the network).
constexpr int kMaxRenames = 50;
// How often a missing system bus is looked for again.
constexpr int kBusRetryMs = 10'000;

// Frees the C list with the library's own function, so that the early exits in the loops below
// leak nothing.
struct StringListFree {
    void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};
using StringList = std::unique_ptr<AvahiStringList, StringListFree>;

StringList txtOf(const ServiceRecord& service) {
    AvahiStringList* list = nullptr;
    // avahi_string_list_add_arbitrary puts each string first: add them last to first.
    for (auto it = service.txt.rbegin(); it != service.txt.rend(); ++it)
        list = avahi_string_list_add_arbitrary(
            list, reinterpret_cast<const std::uint8_t*>(it->constData()),
            static_cast<std::size_t>(it->size()));
    return StringList(list);
}

// Compares type and port by position and leaves the TXT strings out: true means the published
// records can be updated in place. The same services in another order count as different, because
// updateTexts pairs the two lists by index.
bool sameServices(const std::vector<ServiceRecord>& a, const std::vector<ServiceRecord>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].type != b[i].type || a[i].port != b[i].port)
            return false;
    return true;
}

QString errorText(int error) {
    return QString::fromUtf8(avahi_strerror(error));
}

} // namespace

AvahiAnnouncer::AvahiAnnouncer(QString name, LineSink say, QObject* parent)
    : QObject(parent)
    , m_name(std::move(name))
    , m_say(std::move(say)) {
    // Single shot: each failed makeClient arms it again, and a successful one leaves it idle.
    m_retry.setSingleShot(true);
    m_retry.setInterval(kBusRetryMs);
    connect(&m_retry, &QTimer::timeout, this, &AvahiAnnouncer::makeClient);
}

AvahiAnnouncer::~AvahiAnnouncer() {
    // The client works through m_poll, so it must be freed here, before the members are destroyed.
    stop();
}

void AvahiAnnouncer::start() {
    if (m_started)
        return;
    m_started = true;
    makeClient();
}

void AvahiAnnouncer::stop() {
    // Cleared first, so that makeClient does nothing from here on. m_wanted stays, and a later
    // start publishes the same set.
    m_started = false;
    m_retry.stop();
    freeClient();
    setDaemonPresent(false);
    setEstablished(false);
}

void AvahiAnnouncer::makeClient() {
    if (!m_started || m_client)
        return;
    int error = 0;
    // With NO_FAIL the client waits for a daemon that is not there yet, and the callback runs
    // before avahi_client_new returns: it learns its client from its argument.
    AvahiClient* client = avahi_client_new(
        m_poll.poll(), AVAHI_CLIENT_NO_FAIL,
        [](AvahiClient* c, AvahiClientState state, void* self) { onClient(c, state, self); }, this,
        &error);
    if (!client) {
        // No system bus (a container, a minimal install): said once, tried again quietly.
        if (!m_noBusSaid) {
            m_noBusSaid = true;
            say(QStringLiteral("announce: cannot reach the Avahi daemon (%1); the server is "
                               "announced on the network once it can")
                    .arg(errorText(error)));
        }
        m_retry.start();
        return;
    }
    // A bus that goes missing again later is reported anew.
    m_noBusSaid = false;
    m_client = client;
}

void AvahiAnnouncer::freeClient() {
    // Freeing the client frees its group too, and the daemon withdraws what it published.
    if (m_client)
        avahi_client_free(m_client);
    // A group pointer left behind would be used by registerAll, which makes a new group only when
    // this is null.
    m_client = nullptr;
    m_group = nullptr;
    m_inGroup.clear();
}

// Avahi calls back with the pointer given at creation, which is the announcer. The state travels
// as an int so that the header needs no Avahi headers.
void AvahiAnnouncer::onClient(AvahiClient* client, int state, void* self) {
    static_cast<AvahiAnnouncer*>(self)->clientState(client, state);
}

void AvahiAnnouncer::onGroup(AvahiEntryGroup*, int state, void* self) {
    static_cast<AvahiAnnouncer*>(self)->groupState(state);
}

void AvahiAnnouncer::clientState(AvahiClient* client, int state) {
    // Set before anything else: registerAll needs it, and this may run before makeClient has its
    // result.
    m_client = client;
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        m_absenceSaid = false;
        setDaemonPresent(true);
        // Registers whatever publish has stored so far, and brings the services back after the
        // daemon changed its host name.
        registerAll();
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is changing its own host name: what was published goes, and comes back
        // once it runs again.
        withdraw();
        break;
    case AVAHI_CLIENT_CONNECTING:
        setDaemonPresent(false);
        if (!m_absenceSaid) {
            m_absenceSaid = true;
            say(QStringLiteral("announce: no Avahi daemon is running; the server is announced "
                               "on the network once one starts"));
        }
        break;
    case AVAHI_CLIENT_FAILURE:
    default: {
        // Read now, as the client may be freed below.
        const int error = avahi_client_errno(client);
        setEstablished(false);
        setDaemonPresent(false);
        if (error == AVAHI_ERR_DISCONNECTED) {
            // The daemon stopped or restarts: a new client waits for it.
            say(QStringLiteral("announce: the Avahi daemon went away; the server is announced "
                               "again once it is back"));
            // The new client will report that it is connecting; this keeps that from adding a
            // second line about the same absence.
            m_absenceSaid = true;
            freeClient();
            makeClient();
            // The client this callback was given has been freed, so nothing below may touch it.
            return;
        }
        if (!m_failureSaid) {
            m_failureSaid = true;
            say(QStringLiteral("announce: the Avahi client failed: %1").arg(errorText(error)));
        }
        break;
    }
    }
}

void AvahiAnnouncer::groupState(int state) {
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED: {
        QStringList parts;
        for (const ServiceRecord& service : m_inGroup)
            parts << QStringLiteral("%1 %2").arg(service.type).arg(service.port);
        say(QStringLiteral("announce: announced as \"%1\" (%2)")
                .arg(m_name, parts.join(QStringLiteral(", "))));
        setEstablished(true);
        break;
    }
    case AVAHI_ENTRY_GROUP_COLLISION:
        // A conflict on the network shows up only after the commit, unlike one on this machine,
        // which adding the service reports at once.
        rename(QStringLiteral("is used by another host"));
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        setEstablished(false);
        say(QStringLiteral("announce: the services could not be announced: %1")
                .arg(errorText(avahi_client_errno(m_client))));
        break;
    default:
        break;
    }
}

void AvahiAnnouncer::publish(std::vector<ServiceRecord> services) {
    // The comparison includes the TXT strings, so only a set equal in every field is ignored.
    if (services == m_wanted)
        return;
    m_wanted = std::move(services);
    if (!m_client || avahi_client_get_state(m_client) != AVAHI_CLIENT_S_RUNNING)
        return;
    // sameServices must come before updateTexts, which indexes both lists together. A model going
    // from "OF" to "AF" changes only texts and is updated in place; a new port, or a failed
    // update, falls through to registerAll.
    if (m_group && !m_inGroup.empty() && sameServices(m_wanted, m_inGroup) && updateTexts())
        return;
    registerAll();
}

bool AvahiAnnouncer::updateTexts() {
    for (std::size_t i = 0; i < m_wanted.size(); ++i) {
        if (m_wanted[i].txt == m_inGroup[i].txt)
            continue;
        const StringList txt = txtOf(m_wanted[i]);
        const QByteArray name = m_name.toUtf8();
        const QByteArray type = m_wanted[i].type.toUtf8();
        // Interface, protocol, name, type and domain must be those the service was added with,
        // since they tell the daemon which record to change.
        if (avahi_entry_group_update_service_txt_strlst(
                m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                name.constData(), type.constData(), nullptr, txt.get()) < 0)
            return false;
        // Noted one by one, after each success. If a later one fails, publish registers everything
        // again and m_inGroup is rebuilt.
        m_inGroup[i].txt = m_wanted[i].txt;
    }
    return true;
}

void AvahiAnnouncer::withdraw() {
    // The reset empties the group but keeps it for the next registration.
    if (m_group)
        avahi_entry_group_reset(m_group);
    m_inGroup.clear();
    setEstablished(false);
}

void AvahiAnnouncer::registerAll() {
    if (!m_client || avahi_client_get_state(m_client) != AVAHI_CLIENT_S_RUNNING)
        return;
    // Filling starts from an empty group, since adding a service it already holds would fail. With
    // nothing wanted, this alone is the result.
    withdraw();
    if (m_wanted.empty())
        return;
    if (!m_group) {
        m_group = avahi_entry_group_new(
            m_client,
            [](AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
                onGroup(g, state, self);
            },
            this);
        if (!m_group) {
            say(QStringLiteral("announce: the services could not be announced: %1")
                    .arg(errorText(avahi_client_errno(m_client))));
            return;
        }
    }
    // Each pass adds the whole set under one name. A local collision, even on the last service,
    // empties the group and starts over with the next name, so all services share it: "NAME", then
    // "NAME #2", then "NAME #3". When the passes run out, nothing is published.
    for (int attempt = 0; attempt < kMaxRenames; ++attempt) {
        int error = 0;
        const QByteArray name = m_name.toUtf8();
        for (const ServiceRecord& service : m_wanted) {
            const StringList txt = txtOf(service);
            const QByteArray type = service.type.toUtf8();
            error = avahi_entry_group_add_service_strlst(
                m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                name.constData(), type.constData(), nullptr, nullptr, service.port, txt.get());
            if (error < 0)
                break;
            // Added only after the daemon took it, so the list matches the group.
            m_inGroup.push_back(service);
        }
        if (error == AVAHI_ERR_COLLISION) {
            // Another server on this machine has the name already.
            avahi_entry_group_reset(m_group);
            m_inGroup.clear();
            char* next = avahi_alternative_service_name(name.constData());
            const QString taken = m_name;
            m_name = QString::fromUtf8(next);
            avahi_free(next);
            say(QStringLiteral("announce: the name \"%1\" is used on this machine; trying \"%2\"")
                    .arg(taken, m_name));
            emit stateChanged();
            continue;
        }
        // The commit is tried only if every service was added. Its success means the request was
        // accepted; established() turns true later, in groupState.
        if (error < 0 || (error = avahi_entry_group_commit(m_group)) < 0) {
            say(QStringLiteral("announce: the services could not be announced: %1")
                    .arg(errorText(error)));
            withdraw();
        }
        // Only a collision goes round again; success and other errors both end here.
        return;
    }
}

void AvahiAnnouncer::rename(const QString& reason) {
    // Avahi allocates the returned string, so it is copied into m_name and then released with
    // avahi_free.
    char* next = avahi_alternative_service_name(m_name.toUtf8().constData());
    const QString taken = m_name;
    m_name = QString::fromUtf8(next);
    avahi_free(next);
    say(QStringLiteral("announce: the name \"%1\" %2; trying \"%3\"").arg(taken, reason, m_name));
    emit stateChanged();
    // Withdraws what the group holds under the old name before adding the services under the new
    // one.
    registerAll();
}

// Signals only real changes, as withdraw calls this even when nothing was established.
void AvahiAnnouncer::setEstablished(bool established) {
    if (m_established == established)
        return;
    m_established = established;
    emit stateChanged();
}

void AvahiAnnouncer::setDaemonPresent(bool present) {
    if (m_daemonPresent == present)
        return;
    m_daemonPresent = present;
    emit stateChanged();
}

void AvahiAnnouncer::say(const QString& line) {
    if (m_say)
        m_say(line);
}

} // namespace zavrix
