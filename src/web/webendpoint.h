#pragma once

#include "common/parsed.h"

#include <QHostAddress>
#include <QString>

namespace zavrix {

// Where the web service listens: the text of --web, [ADDRESS:]PORT.
struct WebEndpoint {
    QHostAddress address = QHostAddress(QHostAddress::Any); // a bare port: every interface
    qint64 port = 0; // as written; whether it can be opened is learnt when listening
};

// Reads "8080", "127.0.0.1:8080", "[::1]:8080" or "localhost:8080". A port that is a number but
// out of range is kept as it is, so that opening it reports the problem like any other port
// that cannot be opened; 0 asks the system for a free port.
Parsed<WebEndpoint> parseWebEndpoint(const QString& text);

bool isPortInRange(qint64 port);

// The address a user types into the browser: the machine's host name for every interface,
// the address itself otherwise (IPv6 in brackets).
QString webUrl(const QHostAddress& address, quint16 port);

} // namespace zavrix
