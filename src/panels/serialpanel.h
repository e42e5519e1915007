#pragma once

#include "common/linesink.h"
#include "common/monotonicclock.h"
#include "panels/panelendpoints.h"
#include "panels/panelsession.h"

#include <QObject>
#include <QSerialPort>
#include <QTimer>

#include <functional>

namespace zavrix {

// The line said when the port cannot be opened. groupToJoin not empty: the user may not open
// the device and would by joining that group ("dialout" on Debian); the line says how.
QString serialOpenFailureLine(const QString& path, const QString& errorString,
                              const QString& groupToJoin);
// The group to join when the user is refused the device for its permissions (EACCES; Qt calls
// a lock held by another program a permission error too), else empty. The device file's group,
// or "dialout" when that cannot be told or is root's.
QString serialGroupToJoin(const QString& path);

// One board on a serial line (USB serial of an Arduino, or a pty in the tests). The port is
// opened raw, 8N1, without flow control and without touching DTR/RTS (opening resets most
// boards anyway; a pty refuses those calls). Nothing is sent before the board's hello. A port
// that fails or goes away is reopened every second, reported in one line each way.
class SerialPanel : public QObject {
    Q_OBJECT
public:
    // Bytes the server lets Qt hold for the port at most: beyond this the board is not reading,
    // and values wait (the newest wins) instead of piling up.
    static constexpr qint64 kMaxUnwritten = 1024;

    SerialPanel(const PanelSerialEndpoint& endpoint, const FlightDataState& state,
                MonotonicClock clock, LineSink print, PanelInputSettings inputs = {},
                QObject* parent = nullptr);

    // Opens the port now, and keeps trying every second until it opens.
    void start();
    // After every refresh tick (tick: its number): what is due goes out; after a tick that
    // changed nothing, only a value waiting for a tick to settle.
    void ticked(std::uint64_t tick, bool changed);

    // The simulator's area appeared, or a bridge came: the board's switches say where they
    // stand.
    void syncSwitches() {
        m_session.syncSwitches(m_clock());
        service();
    }
    // Once a second: a board silent for its timeout lets go of what it held.
    void checkSilent() { m_session.releaseIfSilent(m_clock()); }

    const PanelSerialEndpoint& endpoint() const { return m_endpoint; }
    const PanelSession& session() const { return m_session; }
    PanelSession& session() { return m_session; }
    bool isOpen() const { return m_port.isOpen(); }

signals:
    void connectionChanged();

private:
    bool open();
    void lost(const QString& why);
    void readAvailable();
    // Sends what is due; after a tick and by the session's own timer.
    void service();

    PanelSerialEndpoint m_endpoint;
    const FlightDataState& m_state;
    MonotonicClock m_clock;
    LineSink m_print;
    QSerialPort m_port;
    PanelSession m_session;
    QTimer m_wake;
    QTimer m_retry;
    QTimer m_helloWait;
    QTimer m_quiet;
    bool m_failureReported = false;
    bool m_wasConnected = false;
    std::uint64_t m_tick = 0; // the newest tick the panel was told of
};

} // namespace zavrix
