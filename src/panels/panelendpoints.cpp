#include "panels/panelendpoints.h"

#include <algorithm>

namespace zavrix {
namespace {

bool allDigits(const QString& text) {
    return !text.isEmpty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(),
                       [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

} // namespace

Parsed<PanelSerialEndpoint> parsePanelSerial(const QString& text) {
    using Result = Parsed<PanelSerialEndpoint>;
    const QString prefix = QStringLiteral("serial:");
    if (!text.startsWith(prefix))
        return Result::failure(
            QStringLiteral("takes serial:PATH[@BAUD], as in serial:/dev/ttyACM0, not \"%1\"")
                .arg(text));
    PanelSerialEndpoint endpoint;
    QString path = text.mid(prefix.size());
    const qsizetype at = path.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString baudText = path.mid(at + 1);
        const qint64 baud = allDigits(baudText) ? baudText.toLongLong() : 0;
        if (baud < 300 || baud > 4'000'000)
            return Result::failure(
                QStringLiteral("needs a baud rate from 300 to 4000000 after \"@\", not \"%1\"")
                    .arg(baudText));
        endpoint.baud = static_cast<qint32>(baud);
        path = path.left(at);
    }
    if (path.isEmpty())
        return Result::failure(QStringLiteral("needs the serial port's path, as in "
                                              "serial:/dev/ttyACM0"));
    endpoint.path = path;
    return endpoint;
}

Parsed<PanelUdpEndpoint> parsePanelUdp(const QString& text) {
    using Result = Parsed<PanelUdpEndpoint>;
    const QString prefix = QStringLiteral("udp:");
    const QString usage =
        QStringLiteral("takes udp:[ADDRESS:]PORT, as in udp:4810 or udp:127.0.0.1:4810, not \"%1\"")
            .arg(text);
    if (!text.startsWith(prefix))
        return Result::failure(usage);
    const QString rest = text.mid(prefix.size());
    PanelUdpEndpoint endpoint;
    QString portText = rest;
    const qsizetype colon = rest.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        QString host = rest.left(colon);
        portText = rest.mid(colon + 1);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        else if (host.contains(QLatin1Char(':')))
            return Result::failure(
                QStringLiteral("write an IPv6 address in brackets, as in udp:[::1]:4810, not "
                               "\"%1\"")
                    .arg(text));
        if (host == QLatin1String("localhost"))
            endpoint.address = QHostAddress(QHostAddress::LocalHost);
        else if (!endpoint.address.setAddress(host))
            return Result::failure(QStringLiteral("\"%1\" is not an IP address").arg(host));
    }
    if (!allDigits(portText))
        return Result::failure(usage);
    const qint64 port = portText.toLongLong();
    if (port > 65535)
        return Result::failure(
            QStringLiteral("the port must be from 0 to 65535, not %1").arg(port));
    endpoint.port = static_cast<quint16>(port);
    return endpoint;
}

} // namespace zavrix
