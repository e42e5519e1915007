#include "panels/udppanels.h"

#include <QNetworkDatagram>

#include <algorithm>
#include <cstdlib>

namespace zavrix {
namespace {

QString boardText(const QHostAddress& address, quint16 port) {
    return address.protocol() == QAbstractSocket::IPv6Protocol
               ? QStringLiteral("[%1]:%2").arg(address.toString()).arg(port)
               : QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

} // namespace

UdpPanels::UdpPanels(const FlightDataState& state, Clock clock, LinePrinter print, QObject* parent)
    : QObject(parent)
    , m_state(state)
    , m_clock(std::move(clock))
    , m_print(std::move(print)) {
    m_wake.setSingleShot(true);
    connect(&m_wake, &QTimer::timeout, this, &UdpPanels::service);
    connect(&m_socket, &QUdpSocket::readyRead, this, &UdpPanels::readDatagrams);
}

bool UdpPanels::listen(const PanelUdpEndpoint& endpoint) {
    return m_socket.bind(endpoint.address, endpoint.port);
}

void UdpPanels::readDatagrams() {
    const std::int64_t now = m_clock();
    while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket.receiveDatagram(4096);
        if (!datagram.isValid())
            break;
        const QHostAddress address = datagram.senderAddress();
        const auto port = static_cast<quint16>(datagram.senderPort());
        auto found = std::find_if(m_boards.begin(), m_boards.end(), [&](const auto& board) {
            return board->port == port && board->address.isEqual(address);
        });
        Board* board = nullptr;
        if (found != m_boards.end()) {
            board = found->get();
        } else {
            if (m_boards.size() >= kMaxBoards)
                continue;
            m_boards.push_back(std::make_unique<Board>());
            board = m_boards.back().get();
            board->address = address;
            board->port = port;
        }
        const bool greeted = board->session.helloSeen();
        const QByteArray bytes = datagram.data();
        board->session.received(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                          static_cast<std::size_t>(bytes.size())),
                                now);
        // A datagram holds whole messages: bytes left over were a torn one.
        board->session.lineQuiet(now);
        if (!greeted && board->session.helloSeen()) {
            m_print(QStringLiteral("panel: udp %1: board \"%2\" connected")
                        .arg(boardText(address, port), QString::fromLatin1(board->session.name())));
            emit connectionChanged();
        }
        send(*board, now);
    }
    // Senders that never said a word of the protocol are not kept.
    std::erase_if(m_boards, [](const auto& board) { return !board->session.helloSeen(); });
    scheduleWake(now);
}

void UdpPanels::send(Board& board, std::int64_t now) {
    const std::vector<std::uint8_t> out = board.session.takeOutput(m_state, m_tick, now);
    // Whole messages per datagram: each is 0xA5, type, length, payload, two check bytes.
    std::size_t from = 0;
    while (from < out.size()) {
        std::size_t to = from;
        while (to < out.size() && to + 5 + out[to + 2] - from <= kMaxDatagram)
            to += 5 + out[to + 2];
        if (to == from)
            break; // not reached: every message is shorter than a datagram
        m_socket.writeDatagram(reinterpret_cast<const char*>(out.data() + from),
                               static_cast<qint64>(to - from), board.address, board.port);
        from = to;
    }
}

void UdpPanels::ticked(std::uint64_t tick, bool changed) {
    m_tick = tick;
    if (changed || std::any_of(m_boards.begin(), m_boards.end(),
                               [](const auto& board) { return board->session.waitsForTick(); }))
        service();
}

void UdpPanels::service() {
    const std::int64_t now = m_clock();
    for (const auto& board : m_boards)
        send(*board, now);
    scheduleWake(now);
}

void UdpPanels::scheduleWake(std::int64_t now) {
    std::optional<std::int64_t> wake;
    for (const auto& board : m_boards) {
        if (const auto next = board->session.nextWakeNs())
            wake = wake ? std::min(*wake, *next) : *next;
    }
    if (!wake)
        return;
    const auto ms = std::clamp<std::int64_t>((*wake - now + 999'999) / 1'000'000, 0, 1000);
    // Moving a timer costs more than a message: only when the next look moved.
    if (!m_wake.isActive() || std::abs(m_wake.remainingTime() - ms) > 1)
        m_wake.start(static_cast<int>(ms));
}

bool UdpPanels::forgetSilent() {
    const std::int64_t now = m_clock();
    const auto before = m_boards.size();
    std::erase_if(m_boards, [&](const auto& board) {
        if (board->session.connected(now))
            return false;
        m_print(QStringLiteral("panel: udp %1: board \"%2\" silent for 5 s, forgotten")
                    .arg(boardText(board->address, board->port),
                         QString::fromLatin1(board->session.name())));
        return true;
    });
    return m_boards.size() != before;
}

} // namespace zavrix
