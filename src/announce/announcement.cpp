/*
 * Turns the channels' endpoints into the DNS-SD services to publish, and builds the name they go
 * out under. Each endpoint must yield a service type, have a port and be reachable from the LAN;
 * those that pass share one set of TXT strings. No state is kept between calls, so equal input
 * gives equal records, and a caller can compare two results to see whether anything changed.
 */
#include "announce/announcement.h"

#include <QHostAddress>

#include <algorithm>

namespace zavrix {

QString serviceType(const ChannelEndpoint& endpoint) {
    struct Known {
        const char* kind;
        const char* service;
        const char* type;
    };
    static constexpr Known kKnown[] = {
        {"tcp", "frames", "_zavrix._tcp"},
        {"tcp", "dashboard", "_http._tcp"},
        {"udp", "panels", "_zavrix-panel._udp"},
        {"tcp", "mirror", "_zavrix-mirror._tcp"},
    };
    // The table goes first because these types do not follow the general pattern below: "tcp" with
    // "frames" would otherwise become "_zavrix-frames._tcp".
    for (const Known& known : kKnown) {
        if (endpoint.kind == QLatin1String(known.kind) &&
            endpoint.service == QLatin1String(known.service))
            return QString::fromLatin1(known.type);
    }
    // A channel added later is announced under its own name, so that a browser finds it
    // without a change here: "_zavrix-<service>._<kind>".
    const auto plain = [](const QString& text) {
        return !text.isEmpty() && text.size() <= 15 &&
               std::all_of(text.begin(), text.end(), [](QChar c) {
                   return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                          (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-');
               });
    };
    // An empty type makes serviceRecords skip the endpoint. "tcp" with "replay" gives
    // "_zavrix-replay._tcp", while "my_panel" gives nothing because of its underscore.
    if ((endpoint.kind != QLatin1String("tcp") && endpoint.kind != QLatin1String("udp")) ||
        !plain(endpoint.service))
        return {};
    return QStringLiteral("_zavrix-%1._%2").arg(endpoint.service, endpoint.kind);
}

bool reachableFromLan(const QString& boundAddress) {
    // Text that does not parse gives a null address, which is not a loopback one, so it counts as
    // reachable.
    return boundAddress.isEmpty() || !QHostAddress(boundAddress).isLoopback();
}

std::vector<ServiceRecord> serviceRecords(const std::vector<ChannelEndpoint>& endpoints,
                                          const AnnounceFacts& facts) {
    const std::vector<QByteArray> common{
        "version=" + facts.version.toUtf8(),
        "api=1",
        "model=" + facts.model.toUtf8(),
        "state=" + QByteArray(freshnessWord(facts.state).data(),
                              static_cast<qsizetype>(freshnessWord(facts.state).size())),
        // A TXT string holds 255 bytes; a host name holds 64.
        "host=" + facts.hostName.toUtf8().left(200),
    };
    std::vector<ServiceRecord> records;
    // Order matters: of two endpoints with the same type, the first is published and the second
    // dropped, even if their ports differ.
    for (const ChannelEndpoint& endpoint : endpoints) {
        const QString type = serviceType(endpoint);
        if (type.isEmpty() || endpoint.port == 0 || !reachableFromLan(endpoint.address))
            continue;
        // One service of a type per name: DNS-SD has no room for two.
        if (std::any_of(records.begin(), records.end(),
                        [&type](const ServiceRecord& record) { return record.type == type; }))
            continue;
        ServiceRecord record{type, endpoint.port, common};
        if (type == QLatin1String("_http._tcp"))
            record.txt.insert(record.txt.begin(), "path=/");
        records.push_back(std::move(record));
    }
    return records;
}

QString announcedName(const QString& hostName) {
    QString name = QStringLiteral("Zavrix Data Server on %1")
                       .arg(hostName.isEmpty() ? QStringLiteral("this machine") : hostName);
    // The limit counts UTF-8 bytes, not characters. The fixed text takes 22, leaving 41 for the
    // host name: a 50-letter ASCII name loses its last 9. A surrogate pair is removed whole, as a
    // lone half cannot be encoded.
    while (name.toUtf8().size() > 63)
        name.chop(name.size() >= 2 && name.back().isLowSurrogate() ? 2 : 1);
    return name;
}

} // namespace zavrix
