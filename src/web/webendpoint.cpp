/*
 * Reads the address and port the web service is to listen on, and writes the URL under which a
 * browser reaches it. Parsing checks the form of the port but not its range, which isPortInRange()
 * tells separately.
 */
#include "web/webendpoint.h"

#include "common/listenaddress.h"

#include <QHostInfo>

namespace zavrix {

Parsed<WebEndpoint> parseWebEndpoint(const QString& text) {
    const Parsed<ListenAddress> split =
        splitListenAddress(text, text, QStringLiteral("[::1]:8080"));
    if (!split)
        return Parsed<WebEndpoint>::failure(split.reason());
    WebEndpoint endpoint;
    endpoint.address = split->address;
    const QString& portText = split->port;
    if (!isDigits(portText))
        return Parsed<WebEndpoint>::failure(
            QStringLiteral("takes [ADDRESS:]PORT with a port number, not \"%1\"").arg(text));
    // Longer numbers are out of range anyway; keep them out of range without overflowing.
    endpoint.port = portText.size() > 9 ? 999'999'999 : portText.toLongLong();
    return endpoint;
}

// 0 passes, as the request for a free port; 65536 and the 999,999,999 that stands for overlong
// numbers do not.
bool isPortInRange(qint64 port) {
    return port >= 0 && port <= 65535;
}

QString webUrl(const QHostAddress& address, quint16 port) {
    QString host;
    // A wildcard address is nothing a browser can open, so the host name replaces it.
    if (address == QHostAddress(QHostAddress::Any) ||
        address == QHostAddress(QHostAddress::AnyIPv4) ||
        address == QHostAddress(QHostAddress::AnyIPv6))
        host = QHostInfo::localHostName();
    else if (address.protocol() == QAbstractSocket::IPv6Protocol)
        host = QLatin1Char('[') + address.toString() + QLatin1Char(']');
    else
        host = address.toString();
    return QStringLiteral("http://%1:%2/").arg(host).arg(port);
}

} // namespace zavrix
