#pragma once

// The real zavrix-server with its web service on loopback.

#include "serverprocess.h"
#include "webtestsupport.h"

#include <QRegularExpression>

namespace zavrix::test {

// A headless server with its web service: the port it prints.
class WebServerProcess : public ServerProcess {
public:
    WebServerProcess(const QString& program, const std::string& areaName, QStringList extra)
        : ServerProcess(areaName, QStringList{QStringLiteral("--headless")} + extra, program) {}

    // The port of the "web: http://host:port/" line; 0 when it never came.
    quint16 waitForWebPort(int timeoutMs = 15000) {
        static const QRegularExpression line(QStringLiteral("^web: http://[^\\n]*:(\\d+)/$"),
                                             QRegularExpression::MultilineOption);
        quint16 port = 0;
        waitUntil(
            [&] {
                const auto match = line.match(output());
                if (match.hasMatch())
                    port = static_cast<quint16>(match.captured(1).toUInt());
                return port != 0 || process().state() == QProcess::NotRunning;
            },
            timeoutMs);
        return port;
    }
};

} // namespace zavrix::test
