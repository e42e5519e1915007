#include "web/webendpoint.h"

#include <QHostInfo>

#include <algorithm>

namespace zavrix {
namespace {

bool allDigits(const QString& text) {
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
}

} // namespace

Parsed<WebEndpoint> parseWebEndpoint(const QString& text) {
    WebEndpoint endpoint;
    QString portText = text;
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        QString host = text.left(colon);
        portText = text.mid(colon + 1);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        else if (host.contains(QLatin1Char(':')))
            return Parsed<WebEndpoint>::failure(
                QStringLiteral("write an IPv6 address in brackets, as in [::1]:8080, not \"%1\"")
                    .arg(text));
        if (host == QLatin1String("localhost"))
            endpoint.address = QHostAddress(QHostAddress::LocalHost);
        else if (!endpoint.address.setAddress(host))
            return Parsed<WebEndpoint>::failure(
                QStringLiteral("\"%1\" is not an IP address").arg(host));
    }
    if (!allDigits(portText))
        return Parsed<WebEndpoint>::failure(
            QStringLiteral("takes [ADDRESS:]PORT with a port number, not \"%1\"").arg(text));
    // Longer numbers are out of range anyway; keep them out of range without overflowing.
    endpoint.port = portText.size() > 9 ? 999'999'999 : portText.toLongLong();
    return endpoint;
}

bool isPortInRange(qint64 port) {
    return port >= 0 && port <= 65535;
}

QString webUrl(const QHostAddress& address, quint16 port) {
    QString host;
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
