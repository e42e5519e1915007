#pragma once

#include "common/linesink.h"
#include "common/monotonicclock.h"
#include "input/actionrequest.h"
#include "panels/panelbindings.h"
#include "panels/panelcontrols.h"
#include "panels/panelendpoints.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

namespace zavrix {

class FlightDataState;
struct RecordChanges;
class SerialPanel;
class UdpPanels;

// Every cockpit panel the server feeds: boards on serial lines and Wi-Fi boards on UDP ports.
// It sends after every tick that changed something (and settles held-back values after one that
// changed nothing), keeps the heartbeats and the retries going
// on its own timers, and counts the boards that are connected.
class PanelHub : public QObject {
    Q_OBJECT
public:
    // print receives one line per event ("panel: ..."); clock times the boards (the steady
    // clock when empty).
    PanelHub(const FlightDataState& state, LineSink print, MonotonicClock clock = {},
             QObject* parent = nullptr);
    ~PanelHub() override;

    // How the boards' controls are read; before the first board is added.
    void setBindings(std::shared_ptr<const PanelBindings> bindings) { m_bindings = bindings; }
    void setInputKey(std::optional<std::array<std::uint8_t, panelwire::kInputKeySize>> key) {
        m_key = key;
    }
    void setSync(bool sync) { m_sync = sync; }
    // Where the boards' inputs go (the router); any time. Without one they are refused.
    void setActionHandlers(ActionHandler handle, ReleaseHandler release) {
        m_handle = std::move(handle);
        m_release = std::move(release);
    }
    // Each board with its controls and their actions now, for the services line.
    QString controlsSummary() const;

    void addSerial(const PanelSerialEndpoint& endpoint);
    // False when the port cannot be bound; errorString() says why.
    bool listenUdp(const PanelUdpEndpoint& endpoint);
    QString errorString() const { return m_error; }
    // The port the last listenUdp() bound (useful with port 0).
    quint16 udpPort() const;

    // Listener of the change detector: after every tick that changed something, and after
    // every one that changed nothing (held-back values settle then).
    void recordChanged(const RecordChanges& changes, const FlightDataState& state);
    void stillTick(std::uint64_t tick);
    // A bridge came where there was none (the router's news): what the boards' switches said
    // before was refused ("no bridge is connected"), so every board says again where they stand.
    void bridgeConnected() { syncSwitches(); }

    // Boards that said hello and were heard within the last 5 s.
    int connectedCount() const;
    // [{"link":"serial:/dev/ttyACM0","board":"LampPanel","connected":true,"values":1,
    //   "updatesPerSecond":3}, ...]
    QByteArray statusJson() const;

signals:
    void connectedCountChanged(int count);

private:
    void tickAll(std::uint64_t tick, bool changed);
    void syncSwitches();
    void checkCount();
    // For the board on `where` (a serial port, a UDP sender's address).
    PanelInputSettings inputSettings(const QString& where);
    ActionAnswer handOn(const ActionRequest& request, const QString& where);
    void releaseSource(const QString& source, const QString& where);

    const FlightDataState& m_state;
    LineSink m_print;
    MonotonicClock m_clock;
    std::vector<SerialPanel*> m_serial;
    std::vector<UdpPanels*> m_udp;
    QTimer m_second;
    QString m_error;
    int m_lastCount = 0;
    std::shared_ptr<const PanelBindings> m_bindings;
    std::optional<std::array<std::uint8_t, panelwire::kInputKeySize>> m_key;
    bool m_sync = true;
    ActionHandler m_handle;
    ReleaseHandler m_release;
    bool m_areaPresent = false;
};

} // namespace zavrix
