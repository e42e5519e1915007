#pragma once

#include "app/reporters.h"
#include "app/simulatorstatetext.h"
#include "common/linesink.h"
#include "common/monotonicclock.h"
#include "common/parsed.h"
#include "flightdata/flightdatastate.h"
#include "flightdata/sharedmemorylink.h"

#include <QStringList>
#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSlider;
class QTimer;

namespace zavrix {

class ChannelSet;
class ConnectionServer;
class RecordChangeDetector;
class RefreshLoop;

// What the main window needs from outside; tests hand in fakes.
struct FormServices {
    FlightDataState& state;
    SharedMemoryLink& link;
    ErrorReporter& reporter;
    ConnectionServer& server;
    // The refresh timer and the shutdown; the slider sets its interval.
    RefreshLoop& loop;
    std::function<bool()> anotherInstanceRunning;
    // Ends the process with the given status, without the shutdown (a second instance has
    // opened nothing). Does not return in the real program.
    std::function<void(int exitCode)> endProcess;
    // One line per change of status, listening state or connection count (headless runs).
    LineSink say;
    // Whether the values are live, as every other interface says it; without it the window
    // says nothing beyond the caption.
    RecordChangeDetector* changes = nullptr;
    // The server's clock: how long the simulator has been gone is counted on it.
    MonotonicClock clock = &monotonicNowNs;
    // The channels, whose parts of the services line the window shows; none: only the
    // simulator's part.
    const ChannelSet* channels = nullptr;
    // Where a tablet on the LAN reaches the dashboard, best first; empty (or unset) while there
    // is no dashboard: the QR button beside the services line is hidden then.
    std::function<QStringList()> dashboardUrls = {};
    // With --web-input: forgets every paired page, in the running web service at once and in
    // their file as --forget-devices does; the number forgotten, or why the file could not go.
    // Unset: the window offers no such button.
    std::function<Parsed<int>()> forgetPairedDevices = {};
    // Asks the user a yes-or-no question (title, text) before something that cannot be undone;
    // true: yes. Unset: a message box.
    std::function<bool(const QString& title, const QString& text)> confirm = {};
};

// The one window of the program: status, refresh interval, memory model, the TCP controls and
// the terminate button. It is the view of the refresh loop, which owns the timer and the
// shutdown, and of the TCP channel.
class frmF4Dat : public QWidget {
    Q_OBJECT
public:
    explicit frmF4Dat(FormServices services, QWidget* parent = nullptr);
    ~frmF4Dat() override;

    // The load steps, run before the window is first shown. False when the load ended the
    // program (another instance, or a failure).
    bool Form_Load();

    // The control events, with their element index; only element 0 acts.
    void sldF4Dat_Click(int index);
    void cboF4Dat_Click(int index);
    void cboF4Dat_LostFocus(int index);
    void chkF4Dat_Click(int index);
    void cmdF4Dat_Click(int index);

    // Controls, for Main's start options and the tests.
    QLabel* lblF4Dat(int index) const;
    QGroupBox* fraF4Dat(int index) const;
    QSlider* sldF4Dat() const { return m_slider; }
    QComboBox* cboF4Dat() const { return m_modelList; }
    QCheckBox* chkF4Dat() const { return m_transmit; }
    QPushButton* cmdF4Dat() const { return m_terminate; }
    QLineEdit* fldPort() const { return m_port; }
    QListWidget* lstTCPIPDebug() const { return m_debugList; }

    static QString captionText();

    // The line under the frames, for a user who started the server from the menu and looks
    // for the dashboard: how the simulator stands when it froze or quit, then each channel's
    // part (where the web page is, how the MQTT link stands, ...); with none, it is hidden.
    QLabel* lblServices() const { return m_servicesLine; }
    // Beside it: opens the dashboard's address as a QR code, for a tablet's camera.
    QPushButton* cmdQr() const { return m_qrButton; }
    void cmdQr_Click();
    // With --web-input, beside the services line that shows the pairing code: forgets every
    // paired page after asking, and says how many it forgot.
    QPushButton* cmdForgetDevices() const { return m_forgetDevicesButton; }
    void cmdForgetDevices_Click();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    void placeWindow();
    void setStatusLabel(bool simActive);
    void setConnectionsLabel(int count);
    void say(const QString& line);
    void updateServicesLine();
    void enterSimulatorState(SimulatorState state);
    void refreshSimulatorTexts();
    void updateStatusToolTip();

    FormServices m_services;
    QGroupBox* m_frames[3] = {};
    QLabel* m_labels[12] = {};
    QSlider* m_slider = nullptr;
    QComboBox* m_modelList = nullptr;
    QCheckBox* m_transmit = nullptr;
    QLineEdit* m_port = nullptr;
    QListWidget* m_debugList = nullptr;
    QPushButton* m_terminate = nullptr;
    QLabel* m_servicesLine = nullptr;
    QPushButton* m_qrButton = nullptr;
    QPushButton* m_forgetDevicesButton = nullptr;
    // Shown while frozen or gone, and counted up by m_simulatorTimer.
    SimulatorState m_simulatorState = SimulatorState::NotSeen;
    SimulatorStateTexts m_simulatorTexts;
    std::int64_t m_goneSinceNs = 0; // on m_services.clock
    QTimer* m_simulatorTimer = nullptr;
    QString m_lastStatusCaption;
    bool m_placedWhenShown = false;
};

} // namespace zavrix
