#pragma once

#include "common/linesink.h"
#include "common/monotonicclock.h"
#include "panels/answerlimiter.h"
#include "panels/panelendpoints.h"
#include "panels/panelsession.h"
#include "panels/sourcetokens.h"

#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <QUdpSocket>

#include <functional>
#include <memory>
#include <vector>

namespace zavrix {

// Wi-Fi boards on one UDP port. A board sends its hello here and gets its messages back at the
// address it came from. A UDP sender can forge that address, so the answer to a hello is all a
// sender gets (a model message of 15 bytes, never more than 3 times what it sent) until it has
// shown that it receives there: the answer carries a token, and the board's next datagrams
// start with it (hello again and subscription, then the subscription once a second as a
// keep-alive). Only then is the board kept; a board silent for 5 s is forgotten.
//
// Datagrams are read kDatagramsPerTurn at a time, the rest on the next turn of the event loop,
// and answers to senders that are not boards are rate-limited, so a flood of datagrams slows
// nobody else: not the tick, not the boards, not any other client.
class UdpPanels : public QObject {
    Q_OBJECT
public:
    // Boards one port serves at most: more senders are ignored until one is forgotten.
    static constexpr std::size_t kMaxBoards = 64;
    // Datagrams stay below a common path MTU; messages are never split across two.
    static constexpr std::size_t kMaxDatagram = 1400;
    // Datagrams read in one turn of the event loop (a few hundred microseconds of work).
    static constexpr int kDatagramsPerTurn = 64;
    // An unvalidated sender is sent at most this many times the bytes of its datagram.
    static constexpr std::size_t kAnswerFactor = 3;

    // How a board's inputs are handed on, for the board at `where` ("ADDRESS:PORT").
    using InputSettingsFor = std::function<PanelInputSettings(const QString& where)>;

    UdpPanels(const FlightDataState& state, MonotonicClock clock, LineSink print,
              InputSettingsFor inputs = {}, QObject* parent = nullptr);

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
        explicit Board(PanelInputSettings inputs)
            : session(0, std::move(inputs), true) {}
        QHostAddress address;
        quint16 port = 0;
        PanelSession session;
    };
    const std::vector<std::unique_ptr<Board>>& boards() const { return m_boards; }
    // The simulator's area appeared, or a bridge came: every board's switches say where they
    // stand.
    void syncSwitches();

signals:
    void connectionChanged();

private:
    void readDatagrams();
    // A datagram without the sender's token: answered (a hello) or told to say hello, by the
    // limiter's leave and within kAnswerFactor times its size; nothing is kept.
    void answerStranger(const panelwire::Message& first, std::size_t received,
                        const QHostAddress& address, quint16 port, std::int64_t now);
    void serveBoard(const QByteArray& bytes, const QHostAddress& address, quint16 port,
                    std::int64_t now);
    void send(Board& board, std::int64_t now);
    // Sends what is due to every board; after a tick and by the boards' own timer.
    void service();
    void scheduleWake(std::int64_t now);

    const FlightDataState& m_state;
    MonotonicClock m_clock;
    LineSink m_print;
    InputSettingsFor m_inputs;
    QUdpSocket m_socket;
    QTimer m_wake;
    // Zero-time: the datagrams left after one turn's share.
    QTimer m_drain;
    SourceTokens m_tokens;
    AnswerLimiter m_limiter;
    std::size_t m_hashSeed;
    std::vector<std::unique_ptr<Board>> m_boards;
    std::uint64_t m_tick = 0; // the newest tick the boards were told of
};

} // namespace zavrix
