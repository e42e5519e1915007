#pragma once

#include <QHostAddress>
#include <QString>

namespace zavrix {

// The web page's address as another device on the network (a tablet on the cockpit) reaches
// it. Listening on every interface, that is the machine's first non-loopback IPv4 address:
// tablets often cannot resolve the machine's host name. Without such an address, or listening
// on one address only, it is the address the user would type on this machine.
QString dashboardUrl(const QHostAddress& listenAddress, quint16 port);

} // namespace zavrix
