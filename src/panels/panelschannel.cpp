/*
 * Runs the panel hub as one of the server's channels. The constructor sets up the hub, start()
 * loads the bindings and then opens the lines and ports, and afterwards ticks pass straight
 * through. The hub's count is kept in m_connected for the services text, and each change of it
 * raises stateChanged.
 */
#include "panels/panelschannel.h"

#include <QFile>

namespace zavrix {
namespace {

// Beside the window the boards' lines go to the log; headless, to standard output.
LineSink boardLines(const LineSink& say) {
    if (say)
        return say;
    // The line is passed as an argument, not as the format, so a percent sign in it is printed as
    // it stands.
    return [](const QString& line) { qInfo("%s", qUtf8Printable(line)); };
}

} // namespace

PanelsChannel::PanelsChannel(const ChannelContext& context, PanelsOptions options)
    : m_say(context.say)
    , m_serial(std::move(options.serial))
    , m_udp(std::move(options.udp))
    , m_bindingsFile(options.bindingsFile)
    , m_hub(context.state, boardLines(context.say)) {
    // Set here because start() adds the boards, and each takes its copy of these settings then.
    m_hub.setSync(options.sync);
    m_hub.setInputKey(options.key);
    connect(&m_hub, &PanelHub::connectedCountChanged, this, [this](int count) {
        m_connected = count;
        emit stateChanged();
    });
}

bool PanelsChannel::start() {
    if (!m_bindingsFile.isEmpty()) {
        // The boards are served whatever the file says: its bad lines are left out, and a
        // file that cannot be read leaves the sketches' own actions.
        const LineSink print = boardLines(m_say);
        QFile file(m_bindingsFile);
        if (!file.open(QIODevice::ReadOnly)) {
            print(QStringLiteral("panels: cannot read the bindings %1: %2; the boards' own "
                                 "actions stand")
                      .arg(m_bindingsFile, file.errorString()));
        } else {
            // At most 1 << 20 = 1,048,576 bytes are read, which bounds the memory a huge file can
            // take; bindings past that point are not seen.
            auto bindings =
                std::make_shared<PanelBindings>(PanelBindings::parse(file.read(1 << 20)));
            for (const QString& problem : bindings->problems())
                print(QStringLiteral("panels: %1: %2, left out").arg(m_bindingsFile, problem));
            print(QStringLiteral("panels: %1 bindings from %2")
                      .arg(bindings->bindings().size())
                      .arg(m_bindingsFile));
            // This has to come before the loops below, since the boards receive the bindings as
            // they are added.
            m_hub.setBindings(std::move(bindings));
        }
    }
    for (const PanelSerialEndpoint& endpoint : m_serial)
        m_hub.addSerial(endpoint);
    for (const PanelUdpEndpoint& endpoint : m_udp) {
        if (!m_hub.listenUdp(endpoint)) {
            setErrorString(m_hub.errorString());
            // Each failed port adds its own report, whereas the error string holds just the latest
            // one.
            m_failures.push_back(StartFailure::asReport(
                QStringLiteral("Panels cannot listen on UDP port %1: %2\rThe server goes on "
                               "without it.")
                    .arg(endpoint.port)
                    .arg(m_hub.errorString())));
            continue;
        }
        // Asked right after the bind, because the hub tells only the last port bound. For an
        // endpoint with port 0 this is the number the system chose.
        m_udpPorts.push_back(m_hub.udpPort());
        if (m_say)
            m_say(QStringLiteral("panels: listening on udp port %1").arg(m_hub.udpPort()));
    }
    emit stateChanged();
    // False means at least one port failed, not that the channel is down: with two ports and one
    // failure, the other port and the serial lines keep running.
    return m_failures.empty();
}

void PanelsChannel::recordChanged(const RecordChanges& changes, const FlightDataState& state) {
    m_hub.recordChanged(changes, state);
}

void PanelsChannel::stillTick(std::uint64_t tick) {
    m_hub.stillTick(tick);
}

QString PanelsChannel::servicesText() const {
    // Judged by what was configured, so a port that failed to bind still shows as "Panels: 0
    // connected".
    if (m_serial.empty() && m_udp.empty())
        return {};
    const QString controls = m_hub.controlsSummary();
    // The controls text is filled in last, so a %1 inside it is not taken for a placeholder.
    return controls.isEmpty()
               ? QStringLiteral("Panels: %1 connected").arg(m_connected)
               : QStringLiteral("Panels: %1 connected (%2)").arg(m_connected).arg(controls);
}

std::vector<ChannelEndpoint> PanelsChannel::endpoints() const {
    std::vector<ChannelEndpoint> listening;
    // Lists the ports actually bound; serial lines have no port and do not appear.
    for (const quint16 port : m_udpPorts)
        listening.push_back({QStringLiteral("udp"), QStringLiteral("panels"), port});
    return listening;
}

} // namespace zavrix
