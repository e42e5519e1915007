/*
 * Cuts an address option at its last colon into a parsed host and a port left as unchecked text,
 * and offers a digits-only test.
 */
#include "common/listenaddress.h"

#include <algorithm>

namespace zavrix {

Parsed<ListenAddress> splitListenAddress(const QString& text, const QString& asWritten,
                                         const QString& bracketedExample) {
    ListenAddress split;
    split.port = text;
    // The last colon, because an IPv6 host has its own: "[::1]:8080" gives "[::1]" and "8080",
    // while "::1:8080" leaves the host "::1", which is refused for want of brackets.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return split;
    QString host = text.left(colon);
    split.port = text.mid(colon + 1);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(QLatin1Char(':')))
        return Parsed<ListenAddress>::failure(
            QStringLiteral("write an IPv6 address in brackets, as in %1, not \"%2\"")
                .arg(bracketedExample, asWritten));
    if (host == QLatin1String("localhost"))
        split.address = QHostAddress(QHostAddress::LocalHost);
    else if (!split.address.setAddress(host))
        return Parsed<ListenAddress>::failure(
            QStringLiteral("\"%1\" is not an IP address").arg(host));
    return split;
}

bool isDigits(const QString& text) {
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        // Compared by range because QChar::isDigit would also accept the digits of other scripts.
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
}

} // namespace zavrix
