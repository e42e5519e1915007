#pragma once

#include "common/parsed.h"

#include <QHostAddress>
#include <QString>

namespace zavrix {

// The address part of [ADDRESS:]PORT, which every option that opens a listening port takes
// (--web, --panel-listen), and the port still as text: each option judges its own port range.
struct ListenAddress {
    QHostAddress address = QHostAddress(QHostAddress::Any); // a bare port: every interface
    QString port;
};

// Reads "8080", "127.0.0.1:8080", "[::1]:8080" or "localhost:8080" (127.0.0.1) by the one
// rule for listeners, readHostPort() with HostRule::Listen (common/hostport.h), which the mirror
// follows too. asWritten is the option's whole text and bracketedExample how it looks with an
// IPv6 address ("[::1]:8080"); both only word the reasons.
Parsed<ListenAddress> splitListenAddress(const QString& text, const QString& asWritten,
                                         const QString& bracketedExample);

// A run of the digits 0 to 9 and nothing else: no sign, no space, not empty.
bool isDigits(const QString& text);

} // namespace zavrix
