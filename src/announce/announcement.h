#pragma once

#include "flightdata/freshness.h"
#include "server/channel.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace zavrix {

// What every announced service says about the server in its TXT record.
struct AnnounceFacts {
    QString version; // "2.0.1"
    QString model;   // "OF", "BMS2", "AF"
    Freshness state = Freshness::Inactive;
    QString hostName; // this machine's name
};

// One DNS-SD service to publish: its type, its port and its TXT record's strings.
struct ServiceRecord {
    QString type; // "_zavrix._tcp"
    quint16 port = 0;
    std::vector<QByteArray> txt; // "version=2.0.1", "api=1", ...
    friend bool operator==(const ServiceRecord&, const ServiceRecord&) = default;
};

// The DNS-SD type a channel's endpoint is announced under; empty for one that is not announced.
QString serviceType(const ChannelEndpoint& endpoint);

// Whether a device on the LAN can reach an endpoint bound to this address (ChannelEndpoint's
// address: empty for every interface).
bool reachableFromLan(const QString& boundAddress);

// The services for the endpoints the channels listen on now, in their order, each once; those
// bound to the loopback are left out.
std::vector<ServiceRecord> serviceRecords(const std::vector<ChannelEndpoint>& endpoints,
                                          const AnnounceFacts& facts);

// The name every service of this server is announced under, before any conflict renames it.
// DNS-SD labels hold 63 bytes: a long host name is cut at a whole character.
QString announcedName(const QString& hostName);

} // namespace zavrix
