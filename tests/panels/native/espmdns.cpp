/*
 * Answers a sketch's mDNS queries through the host's Avahi daemon, turning Avahi's callbacks into
 * one blocking call. queryService() runs a poll loop in which browsed() starts a resolver for each
 * service reported and resolved() collects the IPv4 addresses and ports in a Query shared by both.
 * The results are then copied into the responder, where IP() and port() read them until the next
 * query replaces them.
 */
#include "ESPmDNS.h"

#include "Arduino.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/timeval.h>

#include <stdio.h>
#include <string>

MDNSResponder MDNS;

namespace {

struct Query {
    AvahiSimplePoll* poll = nullptr;
    AvahiClient* client = nullptr;
    MDNSResponder* answer = nullptr;
    IPAddress ips[8];
    uint16_t ports[8] = {};
    int count = 0;
    // Resolvers started and not yet answered. Together with allForNow it decides the end: with two
    // services found, it goes 2, 1, 0, and the loop quits at 0 once browsing has also reported its
    // end.
    int resolving = 0;
    bool allForNow = false;
};

// Called from both callbacks, since either the last resolver or the end of browsing can come last.
void finishWhenDone(Query& query) {
    if (query.allForNow && query.resolving == 0)
        avahi_simple_poll_quit(query.poll);
}

void resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
              const char*, const char*, const char*, const char*, const AvahiAddress* address,
              uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* data) {
    Query& query = *static_cast<Query*>(data);
    // A failed resolution or a ninth result adds nothing, but still has to be counted off below,
    // or the loop would wait for the deadline.
    if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET &&
        query.count < 8) {
        // In network order: the first byte in memory is the first of the dotted four.
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&address->data.ipv4.address);
        query.ips[query.count] = IPAddress(bytes[0], bytes[1], bytes[2], bytes[3]);
        query.ports[query.count] = port;
        ++query.count;
    }
    avahi_service_resolver_free(resolver);
    --query.resolving;
    finishWhenDone(query);
}

void browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
             AvahiLookupResultFlags, void* data) {
    Query& query = *static_cast<Query*>(data);
    switch (event) {
    case AVAHI_BROWSER_NEW:
        // One service seen on two interfaces is reported, resolved and counted twice. The callback
        // comes later from the poll loop, so counting after the call is early enough.
        if (avahi_service_resolver_new(query.client, interface, protocol, name, type, domain,
                                       AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0), resolved,
                                       &query))
            ++query.resolving;
        break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
        query.allForNow = true;
        finishWhenDone(query);
        break;
    case AVAHI_BROWSER_FAILURE:
        avahi_simple_poll_quit(query.poll);
        break;
    default:
        break;
    }
}

} // namespace

bool MDNSResponder::begin(const char*) {
    return true;
}

int MDNSResponder::queryService(const char* service, const char* protocol) {
    m_count = 0;
    Query query;
    query.poll = avahi_simple_poll_new();
    if (!query.poll)
        return 0;
    const AvahiPoll* api = avahi_simple_poll_get(query.poll);
    int error = 0;
    query.client =
        avahi_client_new(api, static_cast<AvahiClientFlags>(0), nullptr, nullptr, &error);
    if (query.client) {
        // For example, "http" and "tcp" give "_http._tcp".
        const std::string type = std::string("_") + service + "._" + protocol;
        if (avahi_service_browser_new(query.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                      type.c_str(), nullptr, static_cast<AvahiLookupFlags>(0),
                                      browsed, &query)) {
            struct timeval deadline;
            // Ends the loop after 3 s if an answer is still outstanding; what was resolved by then
            // is kept.
            api->timeout_new(
                api, avahi_elapse_time(&deadline, 3000, 0),
                [](AvahiTimeout*, void* poll) {
                    avahi_simple_poll_quit(static_cast<AvahiSimplePoll*>(poll));
                },
                query.poll);
            avahi_simple_poll_loop(query.poll);
        }
        // Frees the browser and the resolvers with it; the poll frees the timeout.
        avahi_client_free(query.client);
    }
    avahi_simple_poll_free(query.poll);
    for (int i = 0; i < query.count && i < kMax; ++i) {
        m_ips[i] = query.ips[i];
        m_ports[i] = query.ports[i];
    }
    m_count = query.count;
    printf("%lu mdns %s.%s %d found\n", millis(), service, protocol, m_count);
    fflush(stdout);
    return m_count;
}

IPAddress MDNSResponder::IP(int index) {
    // An index outside the last result gives a default IPAddress instead of an old entry.
    return index >= 0 && index < m_count ? m_ips[index] : IPAddress();
}

uint16_t MDNSResponder::port(int index) {
    return index >= 0 && index < m_count ? m_ports[index] : 0;
}
