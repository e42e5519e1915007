#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <vector>

namespace zavrix {

// One network interface of the machine as the address choice sees it.
struct HostInterface {
    QString name; // "eth0", "wlan0", "lo"
    bool up = true;
    bool loopback = false;
    std::vector<QHostAddress> addresses;
};

// The addresses a device on the LAN (a tablet, a second PC) can reach this machine at. Those of
// the interface the default route leaves by come first: that is the network the user's other
// devices are on. Without a default route, or when its interface has none, every address of
// every interface that is up and not the loopback. IPv4 before IPv6; link-local IPv6 addresses
// are left out (a browser cannot use them without a zone). 127.0.0.1 only when nothing else
// exists, so the user at least sees an address that works on this machine.
std::vector<QHostAddress> lanAddresses(const std::vector<HostInterface>& interfaces,
                                       const QString& defaultRouteInterface);

// The interface of the default IPv4 route in the text of /proc/net/route (the entry whose
// destination and mask are 0 with the lowest metric); empty when there is none.
QString defaultRouteInterface(const QByteArray& procNetRoute);

// The machine's interfaces and default route as they are now.
std::vector<HostInterface> hostInterfaces();
QString systemDefaultRouteInterface();

// http://ADDRESS:PORT/ for each address (IPv6 in brackets).
QStringList dashboardUrls(const std::vector<QHostAddress>& addresses, quint16 port);

} // namespace zavrix
