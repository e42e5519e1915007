#include "panels/panelsoptions.h"

namespace zavrix {

std::vector<OptionRow<PanelsOptions>> panelsOptionRows() {
    return {
        repeatableRow<PanelsOptions>(
            QStringLiteral("panel"), QStringLiteral("serial:PATH[@BAUD]"),
            QStringLiteral("Feed a cockpit panel board on the serial port PATH (115200 baud by "
                           "default), e.g. serial:/dev/ttyACM0. Repeatable; several as "
                           "serial:/dev/ttyACM0,serial:/dev/ttyUSB0."),
            [](const QString& value, PanelsOptions& options) {
                return forEachListItem(value, [&options](const QString& item) {
                    auto endpoint = parsePanelSerial(item);
                    if (!endpoint)
                        return Checked::failure(endpoint.reason());
                    options.serial.push_back(std::move(endpoint).value());
                    return accepted();
                });
            }),
        repeatableRow<PanelsOptions>(
            QStringLiteral("panel-listen"), QStringLiteral("udp:[ADDRESS:]PORT"),
            QStringLiteral("Feed Wi-Fi panel boards that subscribe on this UDP port, on every "
                           "interface or on ADDRESS only. Repeatable; several separated by "
                           "commas."),
            [](const QString& value, PanelsOptions& options) {
                return forEachListItem(value, [&options](const QString& item) {
                    auto endpoint = parsePanelUdp(item);
                    if (!endpoint)
                        return Checked::failure(endpoint.reason());
                    options.udp.push_back(std::move(endpoint).value());
                    return accepted();
                });
            }),
    };
}

} // namespace zavrix
