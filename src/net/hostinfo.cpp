/*
 * Supplies the machine's name and an IPv4 address for display; the address search stops at the
 * first match, so Qt's listing order decides between several interfaces.
 */
#include "net/hostinfo.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>

namespace zavrix {

QString localHostName() {
    return QHostInfo::localHostName();
}

QString localIpv4Address() {
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            return address.toString();
    }
    return QHostAddress(QHostAddress::LocalHost).toString();
}

} // namespace zavrix
