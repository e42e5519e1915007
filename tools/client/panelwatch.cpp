/*
 * Drives a BoardLink over a UDP socket or a serial port and prints the values, model changes and
 * errors that the server sends. Bytes from either carrier go through handleBytes to the link,
 * which gives back messages to print and, on request, bytes to send. A single-shot timer calls
 * service() for what is due without input: the link's output and the check for a silent server.
 * One of the open functions must succeed before start(). After finish() has set m_finished,
 * nothing more is sent or scheduled.
 */
#include "panelwatch.h"

#include "subscriptionlist.h"
#include "valuetext.h"

#include <QNetworkDatagram>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace zavrix {

using namespace panelwire;

namespace {

// A steady clock, so setting the system time can neither cause nor hide a timeout. Times handed to
// the link come from here as well and can be compared with the ones it returns.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Flushed line by line, so a program reading through a pipe sees a value when it arrives.
void printOut(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void printError(const QString& line) {
    std::fprintf(stderr, "zavrix-client: %s\n", qPrintable(line));
}

QString modelText(std::uint8_t model, std::uint8_t flags) {
    static const char* const names[] = {"OF", "BMS2", "AF"};
    // The bound keeps a number from the wire from reading past the three names. Of flags only the
    // lowest bit is looked at, so 3 says "running" just as 1 does.
    const QString name =
        model < 3 ? QString::fromLatin1(names[model]) : QStringLiteral("unknown (%1)").arg(model);
    return QStringLiteral("model %1, simulator %2")
        .arg(name, flags & 1 ? QStringLiteral("running") : QStringLiteral("not running"));
}

// A view, not a copy: the QByteArray must live, unchanged, for as long as the span is used.
std::span<const std::uint8_t> bytesOf(const QByteArray& data) {
    return std::span(reinterpret_cast<const std::uint8_t*>(data.constData()),
                     static_cast<std::size_t>(data.size()));
}

} // namespace

PanelWatch::PanelWatch(BoardLink link, Settings settings, QObject* parent)
    : QObject(parent)
    , m_link(std::move(link))
    , m_settings(std::move(settings)) {
    m_wake.setSingleShot(true);
    connect(&m_wake, &QTimer::timeout, this, &PanelWatch::service);
    connect(&m_udp, &QUdpSocket::readyRead, this, &PanelWatch::readDatagrams);
    connect(&m_serial, &QSerialPort::readyRead, this, &PanelWatch::readSerial);
    connect(
        &m_serial, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
            // Unplugged, or the other end of the line went away.
            if (m_serial.isOpen() &&
                (error == QSerialPort::ResourceError || error == QSerialPort::ReadError ||
                 error == QSerialPort::WriteError)) {
                // Reached only while the port is open, so a failed open() is left to openSerial,
                // which returns it through m_error. A loss ends the watch at once instead of
                // waiting for the timeout.
                printError(
                    QStringLiteral("%1: lost: %2").arg(m_settings.target, m_serial.errorString()));
                finish(kNoAnswer);
            }
        });
}

// Remembers the server's address and port, which send() aims at and readDatagrams() compares
// senders with. The local socket is bound to the same address family, as an IPv4 socket cannot
// reach an IPv6 server.
bool PanelWatch::openUdp(const QHostAddress& address, quint16 port) {
    m_address = address;
    m_port = port;
    // Any port of our own: the server answers where the datagrams came from.
    const QHostAddress local = address.protocol() == QAbstractSocket::IPv6Protocol
                                   ? QHostAddress(QHostAddress::AnyIPv6)
                                   : QHostAddress(QHostAddress::AnyIPv4);
    if (m_udp.bind(local, 0))
        return true;
    m_error = m_udp.errorString();
    return false;
}

bool PanelWatch::openSerial(const QString& path, qint32 baud) {
    // Switches send() to the serial port for the life of this object.
    m_useSerial = true;
    m_serial.setPortName(path);
    if (!m_serial.open(QIODevice::ReadWrite)) {
        m_error = m_serial.errorString();
        return false;
    }
    // A pty takes any baud rate and ignores it; a real port that refuses one is said so.
    if (!m_serial.setBaudRate(baud) || !m_serial.setDataBits(QSerialPort::Data8) ||
        !m_serial.setParity(QSerialPort::NoParity) || !m_serial.setStopBits(QSerialPort::OneStop) ||
        !m_serial.setFlowControl(QSerialPort::NoFlowControl))
        printError(QStringLiteral("%1: cannot set %2 baud 8N1: %3; using the line as it is")
                       .arg(path)
                       .arg(baud)
                       .arg(m_serial.errorString()));
    // A refused setting leaves its error behind; clearing it keeps that text out of later messages
    // about the line.
    m_serial.clearError();
    return true;
}

void PanelWatch::start() {
    const std::int64_t now = nowNs();
    // Until the server is first heard, silence is counted from here, so this must be set before
    // scheduleWake() reads it.
    m_startNs = now;
    send(m_link.start(now));
    scheduleWake(now);
}

void PanelWatch::send(const std::vector<std::uint8_t>& bytes) {
    // Empty bytes mean that the link has nothing to say now, so callers can pass its output on
    // without checking.
    if (bytes.empty() || m_finished)
        return;
    if (m_settings.showBytes)
        printOut("sent     " + hexBytes(bytes));
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    const auto size = static_cast<qint64>(bytes.size());
    // A datagram that cannot go (no route yet, a full buffer) is like one lost on the way: the
    // keep-alive repeats it.
    if (m_useSerial)
        m_serial.write(data, size);
    else
        m_udp.writeDatagram(data, size, m_address, m_port);
}

void PanelWatch::readDatagrams() {
    // Reads until nothing is pending, since one readyRead may stand for several datagrams.
    // m_finished is tested in each round because handling a datagram can reach --count.
    while (!m_finished && m_udp.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_udp.receiveDatagram();
        if (!datagram.isValid())
            break;
        // Only the server's own datagrams count as its answer.
        if (datagram.senderPort() != m_port ||
            !datagram.senderAddress().isEqual(m_address, QHostAddress::ConvertV4MappedToIPv4))
            continue;
        // The span points into the temporary that data() returns. It lives until the end of this
        // statement, and so for the whole call, but the span must not be kept beyond it.
        handleBytes(bytesOf(datagram.data()), nowNs());
    }
}

void PanelWatch::readSerial() {
    // A serial line has no message bounds: a read may bring part of a message or several, and
    // m_link puts them together.
    const QByteArray data = m_serial.readAll();
    if (!data.isEmpty())
        handleBytes(bytesOf(data), nowNs());
}

void PanelWatch::handleBytes(std::span<const std::uint8_t> bytes, std::int64_t now) {
    if (m_settings.showBytes)
        printOut("received " + hexBytes(bytes));
    // Messages come first, so that output is taken from the link after it has seen them. If
    // handling them finishes the watch, the two calls below do nothing.
    handle(m_link.received(bytes, now));
    // Over UDP the answer to the hello's token goes at once.
    send(m_link.takeOutput(now));
    scheduleWake(now);
}

void PanelWatch::handle(const std::vector<Message>& messages) {
    for (const Message& message : messages) {
        if (m_finished)
            return;
        switch (message.type) {
        case MessageType::Model:
        case MessageType::Heartbeat: {
            if (message.payload.size() < 2)
                break;
            // Both message types carry the model and the flags in their first two bytes. The pair
            // is printed when it differs from the last one, so steady heartbeats stay quiet while
            // a simulator starting or stopping shows.
            const std::pair model{message.payload[0], message.payload[1]};
            if (m_model != model)
                printError(QStringLiteral("%1: %2").arg(m_settings.target,
                                                        modelText(model.first, model.second)));
            m_model = model;
            break;
        }
        case MessageType::Values: {
            // Decoded as a whole before printing: if it fails, no value of this message is printed
            // and the watch goes on.
            const Parsed<std::vector<ValueEntry>> entries = decodeValues(message.payload);
            if (!entries) {
                printError(QStringLiteral("%1: a values message the wire format does not allow: %2")
                               .arg(m_settings.target, entries.reason()));
                break;
            }
            for (const ValueEntry& entry : *entries) {
                printOut(subscribedName(entry.field, entry.part).toStdString() + " " +
                         panelValueText(entry.field, entry.part, entry.bytes));
                // m_printed grows only when a count was set. With --count 2 and a message of three
                // values, two are printed and the third is dropped.
                if (m_settings.count > 0 && ++m_printed >= m_settings.count) {
                    finish(kDone);
                    return;
                }
            }
            break;
        }
        case MessageType::Error:
            // The first byte is the error's number, the second the field it is about, and the rest
            // is text, which may be empty. Shorter payloads are skipped. An error does not end the
            // watch.
            if (message.payload.size() >= 2)
                printError(QStringLiteral("%1: error %2 about %3: %4")
                               .arg(m_settings.target)
                               .arg(message.payload[0])
                               .arg(subscribedName(message.payload[1], kWholeField),
                                    QString::fromLatin1(
                                        reinterpret_cast<const char*>(message.payload.data() + 2),
                                        static_cast<qsizetype>(message.payload.size() - 2))));
            break;
        default:
            // Messages of later versions: the board's side skips them.
            break;
        }
    }
}

void PanelWatch::service() {
    if (m_finished)
        return;
    const std::int64_t now = nowNs();
    handle(m_link.takeTorn(now));
    // Once something was heard, silence is measured from the last time, so the timeout also
    // catches a server that stops later on.
    const std::int64_t silentSince = m_link.heard() ? m_link.lastHeardNs() : m_startNs;
    if (now - silentSince >= std::int64_t{m_settings.timeoutMs} * 1'000'000) {
        printError(m_link.heard()
                       ? QStringLiteral("no answer from %1 for %2 ms: the server stopped or "
                                        "the line is down")
                             .arg(m_settings.target)
                             .arg(m_settings.timeoutMs)
                       : QStringLiteral("no answer from %1 within %2 ms: is a server there "
                                        "with --panel-listen udp:PORT or --panel serial:PATH?")
                             .arg(m_settings.target)
                             .arg(m_settings.timeoutMs));
        finish(kNoAnswer);
        return;
    }
    send(m_link.takeOutput(now));
    scheduleWake(now);
}

void PanelWatch::scheduleWake(std::int64_t now) {
    if (m_finished)
        return;
    const std::int64_t silentSince = m_link.heard() ? m_link.lastHeardNs() : m_startNs;
    // Wakes for whichever comes first, the link's next task or the silence limit. The product is
    // made in 64 bits: 5000 ms are 5,000,000,000 ns, too many for 32.
    const std::int64_t wake =
        std::min(m_link.nextWakeNs(), silentSince + std::int64_t{m_settings.timeoutMs} * 1'000'000);
    // Rounds up, so the timer does not ask for less than the time left: 2,300,000 ns become 3 ms,
    // where 2 would wake too early and find nothing due. A time already past gives 0, and the cap
    // has service() look again after a second at the latest.
    const auto ms = std::clamp<std::int64_t>((wake - now + 999'999) / 1'000'000, 0, 1000);
    m_wake.start(static_cast<int>(ms));
}

void PanelWatch::finish(int exitStatus) {
    // The first status wins. The flag is set before the signal goes out, so a call that comes back
    // here from a connected slot has no effect.
    if (m_finished)
        return;
    m_finished = true;
    m_wake.stop();
    emit finished(exitStatus);
}

} // namespace zavrix
