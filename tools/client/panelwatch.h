#pragma once

#include "boardlink.h"

#include <QHostAddress>
#include <QObject>
#include <QSerialPort>
#include <QTimer>
#include <QUdpSocket>

#include <cstdint>
#include <optional>

namespace zavrix {

// zavrix-client's board mode: plays a board against a server over UDP or a serial line and
// prints every value by name as it arrives (with the messages' bytes, when asked), until it has
// printed the values it was asked for or the server stays silent.
class PanelWatch : public QObject {
    Q_OBJECT
public:
    struct Settings {
        QString target; // how the server is named in messages: "127.0.0.1:4810"
        int count = 0;  // stop after this many values; 0: never
        bool showBytes = false;
        int timeoutMs = 5000; // silence after which the server counts as gone
    };
    // Exit statuses the watch ends with.
    static constexpr int kDone = 0;
    static constexpr int kNoAnswer = 1;

    PanelWatch(BoardLink link, Settings settings, QObject* parent = nullptr);

    // False when the port cannot be opened; errorString() says why.
    bool openUdp(const QHostAddress& address, quint16 port);
    bool openSerial(const QString& path, qint32 baud);
    QString errorString() const { return m_error; }

    // Says hello; finished() comes when the watch is over.
    void start();

signals:
    void finished(int exitStatus);

private:
    void readDatagrams();
    void readSerial();
    void handleBytes(std::span<const std::uint8_t> bytes, std::int64_t nowNs);
    void handle(const std::vector<panelwire::Message>& messages);
    void send(const std::vector<std::uint8_t>& bytes);
    void service();
    void scheduleWake(std::int64_t nowNs);
    void finish(int exitStatus);

    BoardLink m_link;
    Settings m_settings;
    QUdpSocket m_udp;
    QSerialPort m_serial;
    bool m_useSerial = false;
    QHostAddress m_address;
    quint16 m_port = 0;
    QString m_error;
    QTimer m_wake;
    std::int64_t m_startNs = 0;
    int m_printed = 0;
    bool m_finished = false;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> m_model; // model byte, flags byte
};

} // namespace zavrix
