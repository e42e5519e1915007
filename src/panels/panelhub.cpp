#include "panels/panelhub.h"

#include "flightdata/recordchanges.h"
#include "panels/serialpanel.h"
#include "panels/udppanels.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace zavrix {

PanelHub::PanelHub(const FlightDataState& state, LineSink print, MonotonicClock clock,
                   QObject* parent)
    : QObject(parent)
    , m_state(state)
    , m_print(std::move(print))
    , m_clock(clock ? std::move(clock) : MonotonicClock(&monotonicNowNs)) {
    // Once a second: boards that fell silent stop counting, UDP boards are forgotten.
    m_second.setInterval(1000);
    connect(&m_second, &QTimer::timeout, this, [this] {
        for (UdpPanels* udp : m_udp)
            udp->forgetSilent();
        checkCount();
    });
    m_second.start();
}

PanelHub::~PanelHub() = default;

void PanelHub::addSerial(const PanelSerialEndpoint& endpoint) {
    auto* panel = new SerialPanel(endpoint, m_state, m_clock, m_print, this);
    connect(panel, &SerialPanel::connectionChanged, this, &PanelHub::checkCount);
    m_serial.push_back(panel);
    panel->start();
}

bool PanelHub::listenUdp(const PanelUdpEndpoint& endpoint) {
    auto* udp = new UdpPanels(m_state, m_clock, m_print, this);
    if (!udp->listen(endpoint)) {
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
    for (SerialPanel* panel : m_serial)
        panel->ticked(tick, changed);
    for (UdpPanels* udp : m_udp)
        udp->ticked(tick, changed);
}

int PanelHub::connectedCount() const {
    const std::int64_t now = m_clock();
    int count = 0;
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
    if (count == m_lastCount)
        return;
    m_lastCount = count;
    m_print(QStringLiteral("panels: %1 connected").arg(count));
    emit connectedCountChanged(count);
}

QByteArray PanelHub::statusJson() const {
    const std::int64_t now = m_clock();
    QJsonArray list;
    const auto entry = [now](const QString& link, const PanelSession& session) {
        return QJsonObject{
            {QStringLiteral("link"), link},
            {QStringLiteral("board"), QString::fromLatin1(session.name())},
            {QStringLiteral("connected"), session.connected(now)},
            {QStringLiteral("values"), static_cast<qint64>(session.subscriptionSize())},
            {QStringLiteral("updatesPerSecond"), session.updatesPerSecond()}};
    };
    for (const SerialPanel* panel : m_serial)
        list.append(entry(QStringLiteral("serial:") + panel->endpoint().path, panel->session()));
    for (const UdpPanels* udp : m_udp) {
        for (const auto& board : udp->boards()) {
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
