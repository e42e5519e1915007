/*
 * Serves many boards over one UDP socket. Each datagram is sorted by its first message: one that
 * opens with the token for its own source address and port goes to that board's session, and
 * another gets at most one short answer and leaves no board behind. A board thus says hello,
 * receives its token in the answer and puts it at the front of what it sends next. Ticks, the wake
 * timer and switch syncs run service(), which sends each board what its session has due and sets
 * one timer for the earliest next moment.
 */
#include "panels/udppanels.h"

#include <QNetworkDatagram>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdlib>

namespace zavrix {

using namespace panelwire;

namespace {

// A view without a copy: the byte array must outlive the span.
std::span<const std::uint8_t> bytesOf(const QByteArray& bytes) {
    return std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                     static_cast<std::size_t>(bytes.size()));
}

// The brackets keep an IPv6 address's colons apart from the one before the port. The text is used
// in printed lines and also to ask for a board's input settings.
QString boardText(const QHostAddress& address, quint16 port) {
    return address.protocol() == QAbstractSocket::IPv6Protocol
               ? QStringLiteral("[%1]:%2").arg(address.toString()).arg(port)
               : QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

} // namespace

// The random seed makes sender hashes differ from run to run. The drain timer's zero interval
// brings readDatagrams() back once the event loop has handled what was already waiting.
UdpPanels::UdpPanels(const FlightDataState& state, MonotonicClock clock, LineSink print,
                     InputSettingsFor inputs, QObject* parent)
    : QObject(parent)
    , m_state(state)
    , m_clock(std::move(clock))
    , m_print(std::move(print))
    , m_inputs(std::move(inputs))
    , m_hashSeed(static_cast<std::size_t>(QRandomGenerator::system()->generate64())) {
    m_wake.setSingleShot(true);
    connect(&m_wake, &QTimer::timeout, this, &UdpPanels::service);
    m_drain.setSingleShot(true);
    m_drain.setInterval(0);
    connect(&m_drain, &QTimer::timeout, this, &UdpPanels::readDatagrams);
    connect(&m_socket, &QUdpSocket::readyRead, this, &UdpPanels::readDatagrams);
}

bool UdpPanels::listen(const PanelUdpEndpoint& endpoint) {
    return m_socket.bind(endpoint.address, endpoint.port);
}

// Reads at most kDatagramsPerTurn datagrams, all stamped with the same clock reading, so a flood
// cannot hold up the event loop.
void UdpPanels::readDatagrams() {
    const std::int64_t now = m_clock();
    for (int read = 0; read < kDatagramsPerTurn && m_socket.hasPendingDatagrams(); ++read) {
        // Anything past 4096 bytes of a datagram is cut off by Qt.
        const QNetworkDatagram datagram = m_socket.receiveDatagram(4096);
        if (!datagram.isValid())
            break;
        const QHostAddress address = datagram.senderAddress();
        const auto port = static_cast<quint16>(datagram.senderPort());
        const QByteArray bytes = datagram.data();
        // The first message says who this is: a token (a board that receives here) or not.
        MessageReader reader;
        reader.feed(bytesOf(bytes));
        const std::optional<Message> first = reader.next();
        if (!first)
            continue; // no message at all: nothing to answer
        // The token is checked against where this datagram came from. A board whose port has
        // changed no longer matches and is told to say hello first.
        if (first->type == MessageType::Token && m_tokens.matches(first->payload, address, port))
            serveBoard(bytes, address, port, now);
        else
            answerStranger(*first, static_cast<std::size_t>(bytes.size()), address, port, now);
    }
    // Senders that never said a word of the protocol are not kept.
    std::erase_if(m_boards, [](const auto& board) { return !board->session.helloSeen(); });
    // The rest after the event loop's other work: ticks, clients and other boards go first.
    if (m_socket.hasPendingDatagrams())
        m_drain.start();
    scheduleWake(now);
}

// Answers without creating a board. The size of the answer is bounded by the size of what came in,
// and the limiter may refuse an answer altogether, in which case the sender hears nothing.
void UdpPanels::answerStranger(const Message& first, std::size_t received,
                               const QHostAddress& address, quint16 port, std::int64_t now) {
    const std::size_t budget = kAnswerFactor * received;
    const std::size_t senderHash = qHash(address, m_hashSeed) ^ qHash(port, m_hashSeed);
    if (!m_limiter.allow(senderHash, now))
        return;
    std::vector<std::uint8_t> answer;
    // The payload is tested for being empty before its version byte is read; a hello without one
    // is answered as an unsupported version.
    if (first.type == MessageType::Hello && !first.payload.empty() &&
        first.payload[0] == kProtocolVersion) {
        answer = encodeMessage(MessageType::Model,
                               encodeModel(m_state.memoryModel(), m_state.simActive(),
                                           m_tokens.tokenFor(address, port)));
    } else {
        // Whatever is not a hello lands in the second text, a token that does not match included.
        const bool hello = first.type == MessageType::Hello;
        const std::string_view text =
            hello ? "needs version 2 over UDP: update the ZavrixPanel library"
                  : "say hello first, then echo its token";
        // Cut to what may be sent: the code alone tells the board what to do.
        const std::size_t room = budget - std::min(budget, kHeaderSize + kCheckSize + 2);
        answer =
            encodeMessage(MessageType::Error,
                          encodeError(hello ? ErrorCode::UnsupportedVersion : ErrorCode::HelloFirst,
                                      0, text.substr(0, std::min(room, text.size()))));
    }
    if (answer.size() > budget)
        return; // not reached: a message holds 5 bytes or more, the answers 7 to 15 at least
    m_socket.writeDatagram(reinterpret_cast<const char*>(answer.data()),
                           static_cast<qint64>(answer.size()), address, port);
}

// Called only once the datagram's token has matched. The whole datagram goes to the session, token
// included. A board made here whose session has still seen no hello is dropped at the end of
// readDatagrams(), so it does not keep a place.
void UdpPanels::serveBoard(const QByteArray& bytes, const QHostAddress& address, quint16 port,
                           std::int64_t now) {
    // isEqual() treats an IPv4 address and its IPv6-mapped form as the same, in line with
    // tokenFor(), so a board is not entered twice when the socket reports the other form.
    auto found = std::find_if(m_boards.begin(), m_boards.end(), [&](const auto& board) {
        return board->port == port && board->address.isEqual(address);
    });
    Board* board = nullptr;
    if (found != m_boards.end()) {
        board = found->get();
    } else {
        // At the limit a new board is dropped without an answer, while those already known are
        // served as before.
        if (m_boards.size() >= kMaxBoards)
            return;
        // Boards are held by pointer, so a Board stays where it is when the vector grows or others
        // are erased. Without a settings function the defaults apply.
        m_boards.push_back(std::make_unique<Board>(m_inputs ? m_inputs(boardText(address, port))
                                                            : PanelInputSettings{}));
        board = m_boards.back().get();
        board->address = address;
        board->port = port;
    }
    // Taken before received(), so that the connection is announced once, on the datagram that
    // brings the hello.
    const bool greeted = board->session.helloSeen();
    board->session.received(bytesOf(bytes), now);
    // A datagram holds whole messages: bytes left over were a torn one.
    board->session.lineQuiet(now);
    if (!greeted && board->session.helloSeen()) {
        m_print(QStringLiteral("panel: udp %1: board \"%2\" connected")
                    .arg(boardText(address, port), printableName(board->session.name())));
        emit connectionChanged();
    }
    send(*board, now);
}

// Packs as many whole messages into each datagram as fit. If the limit were 100 bytes, messages of
// 40, 50 and 30 would go out as 90 and 30.
void UdpPanels::send(Board& board, std::int64_t now) {
    const std::vector<std::uint8_t> out = board.session.takeOutput(m_state, m_tick, now);
    // Whole messages per datagram: each is 0xA5, type, length, payload, two check bytes.
    std::size_t from = 0;
    while (from < out.size()) {
        std::size_t to = from;
        // The byte at offset 2 is the payload length, so a payload of 12 makes a message of 17
        // bytes. The walk relies on takeOutput() returning only whole messages.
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
    // Stored before service(), since send() passes it on, and kept for later sends from the timer
    // or a received datagram.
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

// One timer serves all boards, set to the earliest moment that a session asks for. When it fires,
// service() looks at each board and comes back here.
void UdpPanels::scheduleWake(std::int64_t now) {
    std::optional<std::int64_t> wake;
    for (const auto& board : m_boards) {
        if (const auto next = board->session.nextWakeNs())
            wake = wake ? std::min(*wake, *next) : *next;
    }
    // With nothing to wait for, the timer is left as it is.
    if (!wake)
        return;
    // Nanoseconds to milliseconds, rounded up: 20,300,000 ns left becomes 21 ms, where 20 would
    // wake too early. Overdue moments become 0.
    const auto ms = std::clamp<std::int64_t>((*wake - now + 999'999) / 1'000'000, 0, 1000);
    // Moving a timer costs more than a message: only when the next look moved.
    if (!m_wake.isActive() || std::abs(m_wake.remainingTime() - ms) > 1)
        m_wake.start(static_cast<int>(ms));
}

// The sessions are all told first, then a single service() sends what that made due.
void UdpPanels::syncSwitches() {
    const std::int64_t now = m_clock();
    for (const auto& board : m_boards)
        board->session.syncSwitches(now);
    service();
}

// Returns whether a board was dropped. No signal is emitted here, so the caller has to act on the
// result.
bool UdpPanels::forgetSilent() {
    const std::int64_t now = m_clock();
    const auto before = m_boards.size();
    std::erase_if(m_boards, [&](const auto& board) {
        if (board->session.connected(now))
            return false;
        // The session is told that its board is gone while it still exists; after the return it is
        // destroyed.
        board->session.gone();
        m_print(
            QStringLiteral("panel: udp %1: board \"%2\" silent for 5 s, forgotten")
                .arg(boardText(board->address, board->port), printableName(board->session.name())));
        return true;
    });
    return m_boards.size() != before;
}

} // namespace zavrix
