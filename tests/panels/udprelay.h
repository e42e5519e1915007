#pragma once

// A UDP relay between a board and the server on loopback, as a Wi-Fi network that loses a
// datagram: the board sends to port(), the server sees the relay as the board, and every
// datagram goes on either way except the first from the board that holds an input of
// `control` in the state `dropState`.

#include "formats/panelwire.h"

#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>

#include <cstdint>
#include <optional>

namespace zavrix::test {

class UdpRelay : public QObject {
public:
    UdpRelay(quint16 serverPort, std::uint8_t control, std::uint8_t dropState)
        : m_serverPort(serverPort)
        , m_control(control)
        , m_dropState(dropState) {
        if (!m_boardSide.bind(QHostAddress::LocalHost, 0) ||
            !m_serverSide.bind(QHostAddress::LocalHost, 0))
            qFatal("relay: cannot bind on loopback");
        connect(&m_boardSide, &QUdpSocket::readyRead, this, &UdpRelay::fromBoard);
        connect(&m_serverSide, &QUdpSocket::readyRead, this, &UdpRelay::fromServer);
    }
    quint16 port() const { return m_boardSide.localPort(); }
    bool dropped() const { return m_dropped; }
    // Inputs of the control passed on in the state "down".
    int downsPassed() const { return m_downs; }

private:
    // The state of the control's input in the datagram, if it holds one.
    std::optional<std::uint8_t> inputState(const QByteArray& datagram) const {
        panelwire::MessageReader reader;
        reader.feed({reinterpret_cast<const std::uint8_t*>(datagram.constData()),
                     static_cast<std::size_t>(datagram.size())});
        while (const std::optional<panelwire::Message> message = reader.next()) {
            if (message->type != panelwire::MessageType::Input)
                continue;
            const Parsed<panelwire::Input> input = panelwire::decodeInput(message->payload);
            if (input && input.value().control == m_control)
                return input.value().state;
        }
        return std::nullopt;
    }
    void fromBoard() {
        while (m_boardSide.hasPendingDatagrams()) {
            QHostAddress address;
            quint16 port = 0;
            QByteArray datagram(static_cast<int>(m_boardSide.pendingDatagramSize()), '\0');
            if (m_boardSide.readDatagram(datagram.data(), datagram.size(), &address, &port) < 0)
                continue;
            m_board = address;
            m_boardPort = port;
            const std::optional<std::uint8_t> state = inputState(datagram);
            if (state && *state == m_dropState && !m_dropped) {
                m_dropped = true;
                continue;
            }
            if (state && *state == panelwire::kInputDown)
                ++m_downs;
            m_serverSide.writeDatagram(datagram, QHostAddress::LocalHost, m_serverPort);
        }
    }
    void fromServer() {
        while (m_serverSide.hasPendingDatagrams()) {
            QByteArray datagram(static_cast<int>(m_serverSide.pendingDatagramSize()), '\0');
            if (m_serverSide.readDatagram(datagram.data(), datagram.size()) < 0 || !m_boardPort)
                continue;
            m_boardSide.writeDatagram(datagram, m_board, m_boardPort);
        }
    }

    quint16 m_serverPort;
    std::uint8_t m_control;
    std::uint8_t m_dropState;
    QUdpSocket m_boardSide;
    QUdpSocket m_serverSide;
    QHostAddress m_board;
    quint16 m_boardPort = 0;
    bool m_dropped = false;
    int m_downs = 0;
};

} // namespace zavrix::test
