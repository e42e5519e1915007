/*
 * Turns the texts of the panel options into endpoint values, or into a failure whose reason can be
 * shown to the user. Both parsers check the prefix first and then split off the parts. Numbers are
 * limited to nine digits before conversion, and their range is checked afterwards.
 */
#include "panels/panelendpoints.h"

#include "common/listenaddress.h"

namespace zavrix {
namespace {

// Digits only, and short enough to read without overflowing (longer is out of range anyway).
bool isShortNumber(const QString& text) {
    return text.size() <= 9 && isDigits(text);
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
    // The last "@" is the separator, so a path may hold one itself as long as a baud rate follows:
    // serial:/dev/a@b@9600 gives the path /dev/a@b.
    const qsizetype at = path.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString baudText = path.mid(at + 1);
        // Text that is not a short number becomes 0, which the range check then refuses with the
        // same message as 299.
        const qint64 baud = isShortNumber(baudText) ? baudText.toLongLong() : 0;
        if (baud < 300 || baud > 4'000'000)
            return Result::failure(
                QStringLiteral("needs a baud rate from 300 to 4000000 after \"@\", not \"%1\"")
                    .arg(baudText));
        endpoint.baud = static_cast<qint32>(baud);
        path = path.left(at);
    }
    // Tested after the baud rate is cut off, so that serial:@9600 is refused as well as a bare
    // prefix.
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
    const Parsed<ListenAddress> split =
        splitListenAddress(text.mid(prefix.size()), text, QStringLiteral("udp:[::1]:4810"));
    if (!split)
        return Result::failure(split.reason());
    PanelUdpEndpoint endpoint;
    endpoint.address = split->address;
    const QString& portText = split->port;
    if (!isShortNumber(portText))
        return Result::failure(usage);
    const qint64 port = portText.toLongLong();
    // Numbers from 65536 to 999999999 are refused here; longer ones have already failed with the
    // usage text.
    if (port > 65535)
        return Result::failure(
            QStringLiteral("the port must be from 0 to 65535, not %1").arg(port));
    endpoint.port = static_cast<quint16>(port);
    return endpoint;
}

} // namespace zavrix
