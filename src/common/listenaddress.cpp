/*
 * Bridges the Qt-free readHostPort() to Qt types: text goes in as std::string, and the checked
 * host and port come back as QHostAddress and QString.
 */
#include "common/listenaddress.h"

#include "common/hostport.h"

#include <algorithm>

namespace zavrix {

Parsed<ListenAddress> splitListenAddress(const QString& text, const QString& asWritten,
                                         const QString& bracketedExample) {
    // HostPortWording holds only views, so these strings must outlive the readHostPort() call.
    const std::string written = asWritten.toStdString();
    const std::string example = bracketedExample.toStdString();
    const Result<HostPort> read =
        readHostPort(text.toStdString(), HostRule::Listen, {written, example});
    if (!read)
        return Parsed<ListenAddress>::failure(QString::fromStdString(read.reason()));
    ListenAddress split;
    split.port = QString::fromStdString(read->port.value_or(std::string()));
    // For a bare "8080" the host is empty and neither branch changes the default address.
    if (read->host == "localhost")
        split.address = QHostAddress(QHostAddress::LocalHost);
    else if (!read->host.empty() && !split.address.setAddress(QString::fromStdString(read->host)))
        return Parsed<ListenAddress>::failure(
            QStringLiteral("\"%1\" is not an IP address").arg(QString::fromStdString(read->host)));
    return split;
}

bool isDigits(const QString& text) {
    // Unlike QChar::isDigit(), this range refuses other Unicode digits.
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
}

} // namespace zavrix
