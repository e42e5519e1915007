#pragma once

#include <QString>

namespace zavrix {

// This machine's name, for the host-name label.
QString localHostName();

// The first IPv4 address of an interface that is up and not the loopback, as dotted text;
// "127.0.0.1" when the machine has none.
QString localIpv4Address();

} // namespace zavrix
