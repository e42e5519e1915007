#include "panels/panelsoptions.h"

namespace zavrix {
namespace {

// A repeatable option whose values are lists of endpoints, each read by parse and added to
// the ones before.
template <typename Endpoint>
OptionRow<PanelsOptions> endpointsRow(const QString& name, const QString& valueName,
                                      const QString& description,
                                      Parsed<Endpoint> (*parse)(const QString&),
                                      std::vector<Endpoint> PanelsOptions::*endpoints) {
    return repeatableRow<PanelsOptions>(
        name, valueName, description,
        [parse, endpoints](const QString& value, PanelsOptions& options) {
            return forEachListItem(value, [&](const QString& item) {
                Parsed<Endpoint> endpoint = parse(item);
                if (!endpoint)
                    return Checked::failure(endpoint.reason());
                (options.*endpoints).push_back(std::move(endpoint).value());
                return accepted();
            });
        });
}

} // namespace

std::vector<OptionRow<PanelsOptions>> panelsOptionRows() {
    return {
        endpointsRow(QStringLiteral("panel"), QStringLiteral("serial:PATH[@BAUD]"),
                     QStringLiteral("Feed a cockpit panel board on the serial port PATH (115200 "
                                    "baud by default), e.g. serial:/dev/ttyACM0. Repeatable; "
                                    "several as serial:/dev/ttyACM0,serial:/dev/ttyUSB0."),
                     &parsePanelSerial, &PanelsOptions::serial),
        endpointsRow(QStringLiteral("panel-listen"), QStringLiteral("udp:[ADDRESS:]PORT"),
                     QStringLiteral("Feed Wi-Fi panel boards that subscribe on this UDP port, on "
                                    "every interface or on ADDRESS only. Repeatable; several "
                                    "separated by commas."),
                     &parsePanelUdp, &PanelsOptions::udp),
    };
}

} // namespace zavrix
