/*
 * Builds the table of start options for the panels channel: each row joins a name and help text to
 * a function that checks one value and writes it into PanelsOptions. The two endpoint options
 * share a template that appends to a vector, while the bindings, sync and key rows each set a
 * single field. A refused value comes back as a failure with its reason, and those single fields
 * then keep what they held.
 */
#include "panels/panelsoptions.h"

#include <QFileInfo>

namespace zavrix {
namespace {

// A repeatable option whose values are lists of endpoints, each read by parse and added to
// the ones before.
template <typename Endpoint>
OptionRow<PanelsOptions> endpointsRow(const QString& name, const QString& valueName,
                                      const QString& description,
                                      Parsed<Endpoint> (*parse)(const QString&),
                                      std::vector<Endpoint> PanelsOptions::*endpoints) {
    // The parser and the member pointer are captured by value, so the row still works after this
    // function has returned. The member pointer chooses which vector grows.
    return repeatableRow<PanelsOptions>(
        name, valueName, description,
        [parse, endpoints](const QString& value, PanelsOptions& options) {
            // A value of serial:/dev/ttyACM0,serial:/dev/ttyUSB0 appends two endpoints in that
            // order. When an item is refused, the ones read before it are already in the vector.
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
        {QStringLiteral("panel-bindings"), QStringLiteral("FILE"),
         QStringLiteral("Bind the boards' controls to actions of your own, without reflashing: "
                        "lines BOARD.CONTROL = ACTION or BOARD.CONTROL.POSITION = ACTION. Bad "
                        "lines are named and left out."),
         [](const QString& value, PanelsOptions& options) {
             // An empty bindingsFile is also the default, so storing an empty value would look the
             // same as not giving the option.
             if (value.isEmpty())
                 return Checked::failure(QStringLiteral("needs a file"));
             // Made absolute against the working directory of this moment, so a later change of
             // directory does not move it. Whether the file exists is not checked here.
             options.bindingsFile = QFileInfo(value).absoluteFilePath();
             return accepted();
         }},
        {QStringLiteral("panel-sync"), QStringLiteral("on|off"),
         QStringLiteral("Whether the boards' switches press the action of their position when a "
                        "board connects, when the simulator's area appears and when a bridge "
                        "connects (on by default)."),
         [](const QString& value, PanelsOptions& options) {
             // Case is folded for the comparison only: ON, True and 1 all switch it on, and the
             // failure below quotes the value as it was typed.
             const QString word = value.toLower();
             if (word == QLatin1String("on") || word == QLatin1String("true") ||
                 word == QLatin1String("1"))
                 options.sync = true;
             else if (word == QLatin1String("off") || word == QLatin1String("false") ||
                      word == QLatin1String("0"))
                 options.sync = false;
             else
                 return Checked::failure(
                     QStringLiteral("takes on or off, not %1").arg(quotedValue(value)));
             return accepted();
         }},
        {QStringLiteral("panel-key-file"), QStringLiteral("FILE"),
         QStringLiteral("The key (64 hexadecimal digits, openssl rand -hex 32) that Wi-Fi boards "
                        "sign their inputs with, as their setKey() says; without it their "
                        "inputs are refused. Only you may read the file (chmod 600)."),
         [](const QString& value, PanelsOptions& options) {
             // The file is read while the options are parsed, so its failure is reported as a
             // failure of this option and options.key stays unset.
             Parsed<PanelInputKey> key = readPanelKeyFile(value);
             if (!key)
                 return Checked::failure(key.reason());
             options.key = key.value();
             return accepted();
         }},
    };
}

} // namespace zavrix
