/*
 * Feeds each tick of flight data to the cockpit boards and carries their inputs back to the action
 * handlers. Ticks enter through recordChanged or stillTick, and tickAll fans them out to the
 * serial panels and UDP listeners, which the hub owns as child objects. Inputs return through the
 * callbacks built in inputSettings, and handOn and releaseSource give both kinds the same per-link
 * source name. Bindings, key and sync flag are copied when those callbacks are built, so they must
 * be set before boards are added. checkCount announces the number of connected boards when it
 * changes.
 */
#include "panels/panelhub.h"

#include "flightdata/recordchanges.h"
#include "panels/serialpanel.h"
#include "panels/udppanels.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRandomGenerator>

// Debug: a line for every request a board hands on ("panel: NAME: input ACTION down").
Q_LOGGING_CATEGORY(lcPanelInput, "zavrix.panels.input", QtWarningMsg)

namespace zavrix {

PanelHub::PanelHub(const FlightDataState& state, LineSink print, MonotonicClock clock,
                   QObject* parent)
    : QObject(parent)
    , m_state(state)
    , m_print(std::move(print))
    , m_clock(clock ? std::move(clock) : MonotonicClock(&monotonicNowNs)) {
    // Once a second: boards that fell silent stop counting, UDP boards are forgotten.
    m_second.setInterval(1000);
    // A board stops counting merely because time passes, so the count is taken again here, after
    // the silent boards have been dealt with.
    connect(&m_second, &QTimer::timeout, this, [this] {
        for (UdpPanels* udp : m_udp)
            udp->forgetSilent();
        for (SerialPanel* panel : m_serial)
            panel->checkSilent();
        checkCount();
    });
    m_second.start();
}

PanelHub::~PanelHub() = default;

namespace {

// What the router knows a board's requests by. A board names itself, and two boards may say the
// same name (one sketch on two Unos): each is a source of its own all the same, so that one
// letting go of a key, or going away, never lets go of what the other holds. The server's own
// lines keep the name alone.
QString routerSource(const QString& source, const QString& where) {
    // A source X on /dev/ttyACM0 becomes "X on serial:/dev/ttyACM0", which differs from the same X
    // on /dev/ttyACM1.
    return source + QStringLiteral(" on ") + where;
}

} // namespace

PanelInputSettings PanelHub::inputSettings(const QString& where) {
    PanelInputSettings settings;
    // The link's name is captured by value, because the callback outlives this call. m_handle is
    // read when an input comes, so handlers set later still take effect.
    settings.handle = [this, where](const ActionRequest& request) {
        return handOn(request, where);
    };
    settings.release = [this, where](const QString& source) { releaseSource(source, where); };
    // These three are copies: a later setter call does not reach settings already handed out.
    settings.bindings = m_bindings;
    settings.key = m_key;
    settings.sync = m_sync;
    // Every byte takes the low 8 bits of its own draw from the system's generator. Over UDP a
    // board's inputs are signed with the nonce of its session, so it must not be predictable.
    settings.nonce = [] {
        panelwire::Nonce nonce;
        for (std::uint8_t& byte : nonce)
            byte = static_cast<std::uint8_t>(QRandomGenerator::system()->generate());
        return nonce;
    };
    return settings;
}

ActionAnswer PanelHub::handOn(const ActionRequest& request, const QString& where) {
    ActionRequest routed = request;
    routed.source = routerSource(request.source, where);
    const ActionAnswer answer =
        m_handle ? m_handle(routed)
                 : ActionAnswer{false, QStringLiteral("this server has no input channel")};
    // The category serves only as a switch here: the line itself goes through m_print, with the
    // source as the board gave it, less its first six characters and without the link.
    if (lcPanelInput().isDebugEnabled()) {
        // Indexed by the numeric value of the request's kind, so the order must follow that enum.
        static const char* const kinds[] = {"press", "down", "up"};
        m_print(
            QStringLiteral("panel: %1: input %2 %3%4")
                .arg(request.source.mid(6), request.action,
                     QLatin1String(kinds[static_cast<int>(request.kind)]),
                     answer.accepted ? QString() : QStringLiteral(" refused: ") + answer.reason));
    }
    return answer;
}

void PanelHub::releaseSource(const QString& source, const QString& where) {
    if (lcPanelInput().isDebugEnabled())
        m_print(QStringLiteral("panel: %1: released").arg(source.mid(6)));
    // The name must be built exactly as in handOn, or the router would not find what this board
    // holds.
    if (m_release)
        m_release(routerSource(source, where));
}

QString PanelHub::controlsSummary() const {
    QStringList boards;
    const auto add = [&](const PanelSession& session) {
        const QString controls = session.controls().summary();
        // The hello decides, not the time last heard: a board that has gone quiet stays listed
        // until its session restarts or is forgotten.
        if (session.helloSeen() && !controls.isEmpty())
            boards.append(panelwire::printableName(session.name()) + QStringLiteral(": ") +
                          controls);
    };
    for (const SerialPanel* panel : m_serial)
        add(panel->session());
    for (const UdpPanels* udp : m_udp) {
        for (const auto& board : udp->boards())
            add(board->session);
    }
    return boards.join(QStringLiteral("; "));
}

void PanelHub::addSerial(const PanelSerialEndpoint& endpoint) {
    auto* panel = new SerialPanel(endpoint, m_state, m_clock, m_print,
                                  inputSettings(QStringLiteral("serial:") + endpoint.path), this);
    // Connected and listed before start(), so that a change during the start is already counted.
    connect(panel, &SerialPanel::connectionChanged, this, &PanelHub::checkCount);
    m_serial.push_back(panel);
    panel->start();
}

bool PanelHub::listenUdp(const PanelUdpEndpoint& endpoint) {
    auto* udp = new UdpPanels(
        m_state, m_clock, m_print,
        [this](const QString& where) { return inputSettings(QStringLiteral("udp:") + where); },
        this);
    if (!udp->listen(endpoint)) {
        // The reason is copied before the listener goes. A failed listener never enters m_udp, so
        // udpPort() keeps naming the last one that was bound.
        m_error = udp->errorString();
        delete udp;
        return false;
    }
    connect(udp, &UdpPanels::connectionChanged, this, &PanelHub::checkCount);
    m_udp.push_back(udp);
    return true;
}

quint16 PanelHub::udpPort() const {
    return m_udp.empty() ? 0 : m_udp.back()->port();
}

void PanelHub::recordChanged(const RecordChanges& changes, const FlightDataState&) {
    tickAll(changes.tick, true);
}

void PanelHub::stillTick(std::uint64_t tick) {
    tickAll(tick, false);
}

void PanelHub::tickAll(std::uint64_t tick, bool changed) {
    // The boards get the tick first, and only then are the switches asked for. Both kinds of tick
    // come through here, so an area that appears is noticed even when no value changed.
    for (SerialPanel* panel : m_serial)
        panel->ticked(tick, changed);
    for (UdpPanels* udp : m_udp)
        udp->ticked(tick, changed);
    // The simulator's area appeared (or came back under its name): its switches are where the
    // boards' switches are not, so every board says where its switches stand.
    const bool present = m_state.areaPresent();
    // True only on the step from absent to present. m_areaPresent starts false, so an area already
    // there at the first tick counts as appearing too.
    const bool appeared = present && !m_areaPresent;
    m_areaPresent = present;
    if (appeared)
        syncSwitches();
}

void PanelHub::syncSwitches() {
    for (SerialPanel* panel : m_serial)
        panel->syncSwitches();
    for (UdpPanels* udp : m_udp)
        udp->syncSwitches();
}

int PanelHub::connectedCount() const {
    // One reading of the clock serves all boards, so they are judged against the same moment.
    const std::int64_t now = m_clock();
    int count = 0;
    // A serial board must also have its line open: a session can still have been heard within the
    // last 5 s when its line has just closed.
    for (const SerialPanel* panel : m_serial)
        count += panel->isOpen() && panel->session().connected(now) ? 1 : 0;
    for (const UdpPanels* udp : m_udp) {
        for (const auto& board : udp->boards())
            count += board->session.connected(now) ? 1 : 0;
    }
    return count;
}

void PanelHub::checkCount() {
    const int count = connectedCount();
    // Signals and the one-second timer both lead here, so most calls may find nothing new. The
    // count starts at 0, and a server without boards prints no line.
    if (count == m_lastCount)
        return;
    // Stored before anyone is told, so a listener that leads back here does not announce the same
    // count twice.
    m_lastCount = count;
    m_print(QStringLiteral("panels: %1 connected").arg(count));
    emit connectedCountChanged(count);
}

QByteArray PanelHub::statusJson() const {
    const std::int64_t now = m_clock();
    QJsonArray list;
    const auto entry = [now](const QString& link, const PanelSession& session) {
        QJsonObject object{
            {QStringLiteral("link"), link},
            {QStringLiteral("board"), QString::fromLatin1(session.name())},
            {QStringLiteral("connected"), session.connected(now)},
            {QStringLiteral("values"), static_cast<qint64>(session.subscriptionSize())},
            {QStringLiteral("updatesPerSecond"), session.updatesPerSecond()}};
        // Only a board with controls has these: a lamp panel's entry stays as it always was.
        if (session.controls().count() > 0) {
            object.insert(QStringLiteral("controls"), session.controls().statusJson());
            object.insert(QStringLiteral("inputs"), session.controls().inputsJson());
        }
        return object;
    };
    for (const SerialPanel* panel : m_serial)
        list.append(entry(QStringLiteral("serial:") + panel->endpoint().path, panel->session()));
    for (const UdpPanels* udp : m_udp) {
        for (const auto& board : udp->boards()) {
            // An IPv6 address gets brackets to keep its colons apart from the port's: ::1 with
            // port 4810 reads udp:[::1]:4810.
            const QString address =
                board->address.protocol() == QAbstractSocket::IPv6Protocol
                    ? QLatin1Char('[') + board->address.toString() + QLatin1Char(']')
                    : board->address.toString();
            list.append(
                entry(QStringLiteral("udp:%1:%2").arg(address).arg(board->port), board->session));
        }
    }
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

} // namespace zavrix
