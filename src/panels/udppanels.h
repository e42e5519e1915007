#pragma once

#include "panels/panelendpoints.h"
#include "panels/panelsession.h"

#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <QUdpSocket>

#include <functional>
#include <memory>
#include <vector>

namespace zavrix {

// Wi-Fi boards on one UDP port. A board sends its hello and subscription here and gets its
// messages back at the address they came from; it repeats its subscription (or a heartbeat) as
// a keep-alive, and a board silent for 5 s is forgotten.
class UdpPanels : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<std::int64_t()>;
    using LinePrinter = std::function<void(const QString&)>;

    // Boards one port serves at most: more senders are ignored until one is forgotten.
    static constexpr std::size_t kMaxBoards = 64;
    // Datagrams stay below a common path MTU; messages are never split across two.
    static constexpr std::size_t kMaxDatagram = 1400;

    UdpPanels(const FlightDataState& state, Clock clock, LinePrinter print,
              QObject* parent = nullptr);

    // False when the port cannot be bound; errorString() says why.
    bool listen(const PanelUdpEndpoint& endpoint);
    QString errorString() const { return m_socket.errorString(); }
    quint16 port() const { return m_socket.localPort(); }

    // After every refresh tick (tick: its number): what is due goes out; after a tick that
    // changed nothing, only values waiting for a tick to settle.
    void ticked(std::uint64_t tick, bool changed);
    // Forgets boards silent for too long; true when any went.
    bool forgetSilent();

    struct Board {
        QHostAddress address;
        quint16 port = 0;
        PanelSession session{0};
    };
    const std::vector<std::unique_ptr<Board>>& boards() const { return m_boards; }

signals:
    void connectionChanged();

private:
    void readDatagrams();
    void send(Board& board, std::int64_t now);
    // Sends what is due to every board; after a tick and by the boards' own timer.
    void service();
    void scheduleWake(std::int64_t now);

    const FlightDataState& m_state;
    Clock m_clock;
    LinePrinter m_print;
    QUdpSocket m_socket;
    QTimer m_wake;
    std::vector<std::unique_ptr<Board>> m_boards;
    std::uint64_t m_tick = 0; // the newest tick the boards were told of
};

} // namespace zavrix
