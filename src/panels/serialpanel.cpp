/*
 * Runs one board on a serial port: opens it, passes received bytes to the session and writes out
 * what the session has due. Reads, ticks, an emptied write buffer and the wake timer all end in
 * service(), which sends and then sets the next wake. A failed open or a lost port leads to the
 * retry timer, which calls open() each second until it succeeds. The session is restarted on both
 * opening and loss, so a board has to say hello again after each.
 */
#include "panels/serialpanel.h"

#include <QFile>
#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSerialPanel, "zavrix.panels.serial", QtWarningMsg)

namespace zavrix {

// With a group to join, the advice replaces the system's error text; path and reason go in with
// one arg() call, so a percent sign in the path is not taken for a placeholder.
QString serialOpenFailureLine(const QString& path, const QString& errorString,
                              const QString& groupToJoin) {
    const QString why =
        groupToJoin.isEmpty()
            ? errorString
            : QStringLiteral("permission denied: add your user to the group %1 (sudo usermod "
                             "-aG %1 $USER) and log in again")
                  .arg(groupToJoin);
    return QStringLiteral("panel: %1: cannot open: %2; retrying every second").arg(path, why);
}

// Finds the group by asking the system about the device file itself, since the port's own
// permission error does not tell a lock from missing rights.
QString serialGroupToJoin(const QString& path) {
    const QByteArray file = QFile::encodeName(path);
    // errno is looked at only after access() has failed, when it is meaningful. A missing file
    // gives ENOENT and so no group, because joining one would not help.
    if (::access(file.constData(), R_OK | W_OK) == 0 || errno != EACCES)
        return QString();
    const QString fallback = QStringLiteral("dialout");
    struct stat status {};
    // Group 0 is root's: telling a user to join it would hand out far more than a serial port.
    if (::stat(file.constData(), &status) != 0 || status.st_gid == 0)
        return fallback;
    // sysconf() may answer -1 when there is no fixed limit, hence the 16384 bytes to fall back on.
    const long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    struct group entry {};
    struct group* found = nullptr;
    // A group id without an entry is not an error to getgrgid_r(): it returns 0 and leaves found
    // null, so both are tested.
    if (::getgrgid_r(status.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return fallback;
    // gr_name points into buffer, so the name is copied out before the buffer goes.
    return QString::fromLocal8Bit(found->gr_name);
}

// Only wires things up; the port stays closed until start(). The session is given the line's rate
// in bytes per second, e.g. 115200 baud / 10 = 11520. state is held by reference and must outlive
// the panel.
SerialPanel::SerialPanel(const PanelSerialEndpoint& endpoint, const FlightDataState& state,
                         MonotonicClock clock, LineSink print, PanelInputSettings inputs,
                         QObject* parent)
    : QObject(parent)
    , m_endpoint(endpoint)
    , m_state(state)
    , m_clock(std::move(clock))
    , m_print(std::move(print))
    // 8N1: ten bits on the line per byte.
    , m_session(endpoint.baud / 10, std::move(inputs), false) {
    m_wake.setSingleShot(true);
    m_retry.setInterval(1000);
    m_helloWait.setSingleShot(true);
    m_helloWait.setInterval(5000);
    // A torn message is given up once the line has been quiet for this long: far more than a
    // whole message takes at the slowest baud rate a board uses (250 bytes at 9600 baud).
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(300);
    // Giving up a torn message can bring out a hello that stood behind it, so helloSeen() is
    // compared before and after, as in readAvailable().
    connect(&m_quiet, &QTimer::timeout, this, [this] {
        const bool greeted = m_session.helloSeen();
        m_session.lineQuiet(m_clock());
        if (!greeted && m_session.helloSeen())
            emit connectionChanged();
        service();
    });
    connect(&m_wake, &QTimer::timeout, this, &SerialPanel::service);
    connect(&m_retry, &QTimer::timeout, this, [this] {
        if (open())
            m_retry.stop();
    });
    // Only a notice, at most once per opening: the port stays open and a later hello is still
    // taken.
    connect(&m_helloWait, &QTimer::timeout, this, [this] {
        if (!m_session.helloSeen())
            m_print(QStringLiteral("panel: %1: no hello from the board within 5 s; still "
                                   "listening")
                        .arg(m_endpoint.path));
    });
    connect(&m_port, &QSerialPort::readyRead, this, &SerialPanel::readAvailable);
    // A board that stopped reading holds values back; once it reads again they go out.
    connect(&m_port, &QSerialPort::bytesWritten, this, [this] {
        if (m_port.bytesToWrite() == 0)
            service();
    });
    connect(&m_port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
        // Unplugging shows as a resource error; a failed read or write of an open port too.
        if (m_port.isOpen() &&
            (error == QSerialPort::ResourceError || error == QSerialPort::ReadError ||
             error == QSerialPort::WriteError))
            lost(m_port.errorString());
    });
}

void SerialPanel::start() {
    if (!open())
        m_retry.start();
}

// Returns whether the port is open. A run of failed attempts prints one line, since
// m_failureReported is cleared only by a successful opening.
bool SerialPanel::open() {
    m_port.setPortName(m_endpoint.path);
    if (!m_port.open(QIODevice::ReadWrite)) {
        if (!m_failureReported)
            m_print(serialOpenFailureLine(m_endpoint.path, m_port.errorString(),
                                          m_port.error() == QSerialPort::PermissionError
                                              ? serialGroupToJoin(m_endpoint.path)
                                              : QString()));
        m_failureReported = true;
        return false;
    }
    // A pty takes any baud rate and ignores it; a real port that refuses one is reported, and
    // the line is used as it is.
    if (!m_port.setBaudRate(m_endpoint.baud) || !m_port.setDataBits(QSerialPort::Data8) ||
        !m_port.setParity(QSerialPort::NoParity) || !m_port.setStopBits(QSerialPort::OneStop) ||
        !m_port.setFlowControl(QSerialPort::NoFlowControl))
        m_print(QStringLiteral("panel: %1: cannot set %2 baud 8N1: %3")
                    .arg(m_endpoint.path)
                    .arg(m_endpoint.baud)
                    .arg(m_port.errorString()));
    // A refused setting leaves its error on the port; it has been printed by now and should not be
    // mistaken for a later one.
    m_port.clearError();
    m_failureReported = false;
    m_session.restart();
    m_print(QStringLiteral("panel: %1: open at %2 baud, waiting for the board's hello")
                .arg(m_endpoint.path)
                .arg(m_endpoint.baud));
    m_helloWait.start();
    return true;
}

// The port is closed first, so the error handler's isOpen() test ignores errors that come after.
// Setting m_failureReported keeps the first failed retry from printing a second line about the
// same loss.
void SerialPanel::lost(const QString& why) {
    m_port.close();
    m_wake.stop();
    m_helloWait.stop();
    m_session.restart();
    m_print(QStringLiteral("panel: %1: lost: %2; retrying every second").arg(m_endpoint.path, why));
    m_failureReported = true;
    m_retry.start();
    emit connectionChanged();
}

void SerialPanel::readAvailable() {
    const QByteArray bytes = m_port.readAll();
    const bool greeted = m_session.helloSeen();
    m_session.received(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                 static_cast<std::size_t>(bytes.size())),
                       m_clock());
    // Each read that leaves an unfinished message restarts the 300 ms, so they count from the last
    // bytes and not from the message's start.
    if (m_session.bufferedBytes() > 0)
        m_quiet.start();
    if (!greeted && m_session.helloSeen()) {
        m_print(QStringLiteral("panel: %1: board \"%2\" connected")
                    .arg(m_endpoint.path, panelwire::printableName(m_session.name())));
        emit connectionChanged();
    }
    service();
}

void SerialPanel::ticked(std::uint64_t tick, bool changed) {
    // Kept even when nothing is sent now, because service() also runs from timers and reads and
    // hands this number to the session.
    m_tick = tick;
    if (changed || m_session.waitsForTick())
        service();
}

void SerialPanel::service() {
    if (!m_port.isOpen())
        return;
    const std::int64_t now = m_clock();
    // Above the limit nothing is taken from the session, so values wait there and not in Qt's
    // buffer; bytesWritten calls service() again once that buffer is empty.
    if (m_port.bytesToWrite() <= kMaxUnwritten) {
        const std::vector<std::uint8_t> out = m_session.takeOutput(m_state, m_tick, now);
        qCDebug(lcSerialPanel) << m_endpoint.path << "sends" << out.size() << "bytes";
        if (!out.empty() && m_port.write(reinterpret_cast<const char*>(out.data()),
                                         static_cast<qint64>(out.size())) < 0) {
            lost(m_port.errorString());
            return;
        }
    }
    if (const std::optional<std::int64_t> wake = m_session.nextWakeNs()) {
        // Rounded up, so the timer does not fire before the moment is due: 1,500,000 ns left gives
        // 2 ms. A moment already past gives 0, and a distant one is looked at again after 1000 ms.
        const std::int64_t ms =
            std::clamp<std::int64_t>((*wake - now + 999'999) / 1'000'000, 0, 1000);
        // Most ticks leave the next look where it was (the heartbeat's second): moving a timer
        // costs more than the whole message.
        if (!m_wake.isActive() || std::abs(m_wake.remainingTime() - ms) > 1)
            m_wake.start(static_cast<int>(ms));
    }
}

} // namespace zavrix
