/*
 * Finds the addresses at which a device on the LAN can open the dashboard, and writes them as
 * URLs. Reading the system is kept apart from deciding: the choice of addresses and the parsing of
 * the routing table work on data passed in, so they can run on made-up input. The interface with
 * the default route is preferred, then the other running interfaces, then the loopback address.
 * The URLs keep that order, so the first is the best guess.
 */
#include "announce/lanaddress.h"

#include <QFile>
#include <QNetworkInterface>

#include <algorithm>
#include <limits>

namespace zavrix {
namespace {

bool usableOnLan(const QHostAddress& address) {
    if (address.isNull() || address.isLoopback() || address.isMulticast())
        return false;
    // A link-local IPv6 address needs a zone ("%eth0") that no browser takes in a URL.
    return !(address.protocol() == QAbstractSocket::IPv6Protocol && address.isLinkLocal());
}

// Keeps the place of the first appearance, since order means preference here.
void addOnce(std::vector<QHostAddress>& list, const QHostAddress& address) {
    if (std::find(list.begin(), list.end(), address) == list.end())
        list.push_back(address);
}

// IPv4 first, keeping the interfaces' own order within each family.
void ipv4First(std::vector<QHostAddress>& list) {
    // Stable, unlike a plain partition: v6a, v4a, v4b, v6b becomes v4a, v4b, v6a, v6b.
    std::stable_partition(list.begin(), list.end(), [](const QHostAddress& address) {
        return address.protocol() == QAbstractSocket::IPv4Protocol;
    });
}

} // namespace

std::vector<QHostAddress> lanAddresses(const std::vector<HostInterface>& interfaces,
                                       const QString& defaultRouteInterface) {
    std::vector<QHostAddress> chosen;
    for (const HostInterface& interface : interfaces) {
        // An empty route name, as when no default route was found, matches no named interface and
        // leads to the fallback below.
        if (!interface.up || interface.loopback || interface.name != defaultRouteInterface)
            continue;
        for (const QHostAddress& address : interface.addresses)
            if (usableOnLan(address))
                addOnce(chosen, address);
    }
    // Also reached when the default route's interface has no usable address, for example only a
    // link-local IPv6 one.
    if (chosen.empty()) {
        for (const HostInterface& interface : interfaces) {
            if (!interface.up || interface.loopback)
                continue;
            for (const QHostAddress& address : interface.addresses)
                if (usableOnLan(address))
                    addOnce(chosen, address);
        }
    }
    ipv4First(chosen);
    // The result is never empty, so a caller may take its first element.
    if (chosen.empty())
        chosen.push_back(QHostAddress(QHostAddress::LocalHost));
    return chosen;
}

QString defaultRouteInterface(const QByteArray& procNetRoute) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT, hexadecimal.
    QString best;
    // Starts at the maximum so that an ordinary metric beats it; with equal metrics the earlier
    // line stays.
    qulonglong bestMetric = std::numeric_limits<qulonglong>::max();
    const QList<QByteArray> lines = procNetRoute.split('\n');
    // Starts at 1 to skip the heading. Empty input splits into a single empty line, so the loop
    // does not run and the result is empty.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> columns = lines[i].simplified().split(' ');
        // Also drops the empty piece after the file's last newline.
        if (columns.size() < 8)
            continue;
        bool destinationOk = false, flagsOk = false, metricOk = false, maskOk = false;
        const qulonglong destination = columns[1].toULongLong(&destinationOk, 16);
        const qulonglong flags = columns[3].toULongLong(&flagsOk, 16);
        // The metric is decimal, unlike the hexadecimal columns around it; read as base 16, "100"
        // would become 256.
        const qulonglong metric = columns[6].toULongLong(&metricOk, 10);
        const qulonglong mask = columns[7].toULongLong(&maskOk, 16);
        constexpr qulonglong kRouteUp = 0x1; // RTF_UP
        // A default route has both destination and mask zero. The mask must be checked too,
        // because a route covering only the lower half of the address space also has destination
        // 0. Of two default routes with metrics 100 and 600, the one with 100 wins.
        if (!destinationOk || !flagsOk || !metricOk || !maskOk || destination != 0 || mask != 0 ||
            !(flags & kRouteUp))
            continue;
        if (metric < bestMetric) {
            bestMetric = metric;
            best = QString::fromLatin1(columns[0]);
        }
    }
    return best;
}

std::vector<HostInterface> hostInterfaces() {
    std::vector<HostInterface> interfaces;
    for (const QNetworkInterface& system : QNetworkInterface::allInterfaces()) {
        HostInterface interface;
        interface.name = system.name();
        // Both flags are needed: an interface can be enabled without being operational, for
        // instance with its cable unplugged.
        interface.up = system.flags().testFlag(QNetworkInterface::IsUp) &&
                       system.flags().testFlag(QNetworkInterface::IsRunning);
        interface.loopback = system.flags().testFlag(QNetworkInterface::IsLoopBack);
        for (const QNetworkAddressEntry& entry : system.addressEntries())
            interface.addresses.push_back(entry.ip());
        interfaces.push_back(std::move(interface));
    }
    return interfaces;
}

QString systemDefaultRouteInterface() {
    QFile routes(QStringLiteral("/proc/net/route"));
    // Without this file the name stays empty, and lanAddresses considers every running interface.
    if (!routes.open(QIODevice::ReadOnly))
        return {};
    // A routing table is a few lines; 64 KiB bounds a strange one.
    return defaultRouteInterface(routes.read(64 * 1024));
}

QStringList dashboardUrls(const std::vector<QHostAddress>& addresses, quint16 port) {
    QStringList urls;
    for (const QHostAddress& address : addresses) {
        // An IPv6 address goes in brackets, or its colons would run into the one before the port.
        const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                                 ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                                 : address.toString();
        urls << QStringLiteral("http://%1:%2/").arg(host).arg(port);
    }
    return urls;
}

} // namespace zavrix
