#pragma once

#include "common/parsed.h"

#include <QHostAddress>
#include <QString>

namespace zavrix {

inline constexpr qint32 kDefaultPanelBaud = 115200;

// A board on a serial line: the text of --panel, serial:PATH[@BAUD].
struct PanelSerialEndpoint {
    QString path;
    qint32 baud = kDefaultPanelBaud;
    friend bool operator==(const PanelSerialEndpoint&, const PanelSerialEndpoint&) = default;
};

// Where Wi-Fi boards find the server: the text of --panel-listen, udp:[ADDRESS:]PORT.
struct PanelUdpEndpoint {
    QHostAddress address = QHostAddress(QHostAddress::Any);
    quint16 port = 0;
    friend bool operator==(const PanelUdpEndpoint&, const PanelUdpEndpoint&) = default;
};

// "serial:/dev/ttyACM0", "serial:/dev/ttyUSB1@57600".
Parsed<PanelSerialEndpoint> parsePanelSerial(const QString& text);
// "udp:4810", "udp:127.0.0.1:4810", "udp:[::1]:4810"; port 0 asks the system for a free one.
Parsed<PanelUdpEndpoint> parsePanelUdp(const QString& text);

} // namespace zavrix
