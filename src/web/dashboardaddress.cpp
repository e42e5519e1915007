/*
 * Builds the page's URL: a wildcard listen address is replaced by a concrete IPv4 address of this
 * machine where there is one, and webUrl() writes the result.
 */
#include "web/dashboardaddress.h"

#include "web/webendpoint.h"

#include <QNetworkInterface>

namespace zavrix {
namespace {

bool isEveryInterface(const QHostAddress& address) {
    return address == QHostAddress(QHostAddress::Any) ||
           address == QHostAddress(QHostAddress::AnyIPv4) ||
           address == QHostAddress(QHostAddress::AnyIPv6);
}

// Returns the first match in the order Qt lists the interfaces, so that order decides between
// several active networks. Link-local addresses are passed over, as they are self-assigned and not
// routed. Null when nothing fits.
QHostAddress networkIPv4Address() {
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) ||
            !flags.testFlag(QNetworkInterface::IsRunning) ||
            flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            const QHostAddress address = entry.ip();
            if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback() &&
                !address.isLinkLocal())
                return address;
        }
    }
    return {};
}

} // namespace

QString dashboardUrl(const QHostAddress& listenAddress, quint16 port) {
    if (isEveryInterface(listenAddress)) {
        // A null result falls through to the listen address itself.
        if (const QHostAddress address = networkIPv4Address(); !address.isNull())
            return webUrl(address, port);
    }
    return webUrl(listenAddress, port);
}

} // namespace zavrix
