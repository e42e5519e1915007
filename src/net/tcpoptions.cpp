#include "net/tcpoptions.h"

namespace zavrix {

std::vector<OptionRow<TcpOptions>> tcpOptionRows() {
    return {
        switchRow(QStringLiteral("transmit"),
                  QStringLiteral("Tick \"Transmit TCP/IP\" at start: listen for TCP clients."),
                  &TcpOptions::transmit),
        {QStringLiteral("port"), QStringLiteral("N"),
         QStringLiteral("Text of the Port box (default 1001)."),
         [](const QString& value, TcpOptions& options) {
             // Read as the box's text when the box is ticked, like typed text.
             options.portText = value;
             return accepted();
         }},
    };
}

} // namespace zavrix
