#pragma once

#include <QHostAddress>
#include <QTcpServer>

namespace zavrix::test {

// A port nobody listens on at this moment (the kernel picks it).
inline quint16 freePort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::Any, 0))
        return 0;
    return probe.serverPort();
}

} // namespace zavrix::test
