/*
 * Shows the server's state in one fixed-size window and hands the user's choices to the services
 * it was given. The constructor builds the controls and ties the signals of the server, the link,
 * the change detector and the channels to the labels. Form_Load() comes after it: it fills the
 * model list, commits the first model and starts the refresh loop. The handlers that take a
 * control index act on 0 and ignore other values. Simulator changes pass through
 * enterSimulatorState() and refreshSimulatorTexts() to the services line and the status tooltip.
 * Closing the window runs the shutdown.
 */
#include "app/frmf4dat.h"

#include "announce/qrcode.h"
#include "app/twips.h"
#include "flightdata/recordchanges.h"
#include "net/connectionserver.h"
#include "server/channelset.h"
#include "server/exitcodes.h"
#include "server/refreshloop.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFocusEvent>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

namespace zavrix {
namespace {

// Window size and place, in twips.
constexpr int kWindowWidth = 9660;
// Must stay tall enough for the services line, which ends at 3000 + 285 = 3285.
constexpr int kLoadedWindowHeight = 3660;
constexpr int kRightMargin = 100;
constexpr int kTopEdge = 500;
// The shortened frame ends at 990 + 1965 = 2955, just above the services line at 3000. The port
// box still fits inside it (1455 + 360 = 1815); the debug list, which starts at 1995, does not.
constexpr int kLoadedTcpFrameHeight = 1965;

const QColor kInactiveColour(255, 0, 0);
const QColor kActiveColour(0, 255, 0);

QFont arial(double points, bool bold = false) {
    QFont font(QStringLiteral("Arial"));
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

// The geometry is in pixels relative to the parent, which owns the label. Callers pass the
// horizontal alignment; vertical centring is added here.
QLabel* makeLabel(QWidget* parent, const QRect& geometry, const QString& caption,
                  Qt::Alignment alignment, bool bordered) {
    auto* label = new QLabel(caption, parent);
    label->setGeometry(geometry);
    label->setFont(arial(9.75));
    label->setAlignment(alignment | Qt::AlignVCenter);
    if (bordered) {
        // A sunken single line, drawn in the frame colours rather than the text colour (the
        // status label's text turns red and green).
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        label->setLineWidth(1);
    }
    return label;
}

QGroupBox* makeFrame(QWidget* parent, const QRect& geometry, const QString& caption) {
    auto* frame = new QGroupBox(caption, parent);
    frame->setGeometry(geometry);
    frame->setFont(arial(8.25, true));
    return frame;
}

} // namespace

// Nothing is started here. The connections are in place before Form_Load() runs, so what the
// services report during the load already reaches the labels.
frmF4Dat::frmF4Dat(FormServices services, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint)
    , m_services(std::move(services)) {
    setObjectName(QStringLiteral("frmF4Dat"));
    setFont(arial(8.25));
    setWindowIcon(QIcon(QStringLiteral(":/zavrix/zavrix-server.png")));
    buildControls();

    // clicked comes from the user's action, not from setChecked(). When a failed listen unticks
    // the box below, setTransmit() is therefore not called a second time.
    connect(m_transmit, &QCheckBox::clicked, this, [this] { chkF4Dat_Click(0); });
    connect(m_terminate, &QPushButton::clicked, this, [this] { cmdF4Dat_Click(0); });
    // A choice made in the list (a click on an item, Return in the popup) is served at once;
    // the list must never show one model while the server serves another.
    connect(m_modelList, &QComboBox::activated, this, [this] { cboF4Dat_Click(0); });
    // The slider's mouse release and the list's loss of focus are picked up in eventFilter().
    m_slider->installEventFilter(this);
    m_modelList->installEventFilter(this);

    ConnectionServer& server = m_services.server;
    connect(&server, &ConnectionServer::hostInfoChanged, this,
            [this](const QString& hostName, const QString& ipAddress) {
                m_labels[7]->setText(hostName);
                m_labels[8]->setText(ipAddress);
            });
    connect(&server, &ConnectionServer::connectionCountChanged, this,
            [this](int count) { setConnectionsLabel(count); });
    connect(&server, &ConnectionServer::listeningChanged, this,
            [this](bool listening, quint16 port) {
                say(listening ? QStringLiteral("listening: port %1").arg(port)
                              : QStringLiteral("listening: off"));
            });
    // A listen that failed has been reported; the box shows that nothing listens.
    connect(&server, &ConnectionServer::listenFailed, this,
            [this] { m_transmit->setChecked(false); });

    connect(&m_services.link, &SharedMemoryLink::statusShown, this,
            [this](bool active) { setStatusLabel(active); });
    // The caption says "Zavrix" even when the area is too short for the selected model and
    // nothing is read from it; the tooltip says so where the user looks.
    connect(&m_services.link, &SharedMemoryLink::tickEnded, this,
            [this] { updateStatusToolTip(); });

    // The caption stays "Zavrix" once the area was opened (clients rely on SimActive); the
    // services line and the tooltip say when the simulator froze or quit.
    if (m_services.changes) {
        // The detector is optional. refreshSimulatorTexts() uses the timer and, when frozen, the
        // detector without checking them, so the calls that lead to it are set up inside this
        // block.
        connect(m_services.changes, &RecordChangeDetector::changed, this,
                [this](const RecordChanges& changes, const FlightDataState& state) {
                    enterSimulatorState(simulatorState(changes.freshness, state.simActive()));
                });
        m_simulatorTimer = new QTimer(this);
        m_simulatorTimer->setSingleShot(true);
        connect(m_simulatorTimer, &QTimer::timeout, this, [this] { refreshSimulatorTexts(); });
        // Run once by hand, so that the texts match the initial state before the detector reports
        // anything.
        refreshSimulatorTexts();
    }
    m_forgetDevicesButton->setVisible(static_cast<bool>(m_services.forgetPairedDevices));
    if (m_services.channels) {
        connect(m_services.channels, &ChannelSet::servicesChanged, this,
                [this] { updateServicesLine(); });
        // The signal tells of later changes; what the channels already have to say is fetched
        // here.
        updateServicesLine();
    }
}

frmF4Dat::~frmF4Dat() = default;

QString frmF4Dat::captionText() {
    // The revision follows the minor number directly: version 2.0.1 reads "v2.01".
    return QStringLiteral(ZAVRIX_FILE_DESCRIPTION " (v%1.%2%3)")
        .arg(ZAVRIX_VERSION_MAJOR)
        .arg(ZAVRIX_VERSION_MINOR)
        .arg(ZAVRIX_VERSION_PATCH);
}

// Child positions are in twips relative to the frame or window that holds the control.
void frmF4Dat::buildControls() {
    // Design size; the load shortens the window and the TCP frame.
    resize(px(kWindowWidth), px(4725));

    m_frames[0] = makeFrame(this, twipRect(60, 105, 6945, 870), QStringLiteral("Program Status"));
    m_frames[1] = makeFrame(this, twipRect(7125, 105, 2475, 870), QStringLiteral("Memory Model"));
    m_frames[2] = makeFrame(this, twipRect(60, 990, 6945, 3645), QStringLiteral("TCP/IP Info"));

    QGroupBox* status = m_frames[0];
    m_labels[0] = makeLabel(status, twipRect(90, 315, 1770, 390), QStringLiteral("Falcon Active"),
                            Qt::AlignHCenter, true);
    {
        // Caption and colour here last until Form_Load() calls setStatusLabel(false).
        QPalette palette = m_labels[0]->palette();
        palette.setColor(QPalette::WindowText, kInactiveColour);
        m_labels[0]->setPalette(palette);
    }
    m_labels[1] = makeLabel(status, twipRect(1980, 405, 1845, 270),
                            QStringLiteral("F4 Timer (ms):"), Qt::AlignRight, false);
    m_slider = new QSlider(Qt::Horizontal, status);
    m_slider->setGeometry(twipRect(3840, 420, 1890, 270));
    // The range has to be set before the value: a new slider ends at 99 and would cut 250 down to
    // that. The lower end of 1 keeps the interval handed to the loop above 0.
    m_slider->setRange(1, 500);
    m_slider->setValue(250);
    m_slider->setTickPosition(QSlider::NoTicks);
    m_slider->setSingleStep(1);
    m_slider->setPageStep(5);
    m_labels[3] =
        makeLabel(status, twipRect(5865, 360, 690, 330), QString(), Qt::AlignHCenter, true);

    m_modelList = new QComboBox(m_frames[1]);
    m_modelList->setGeometry(twipRect(135, 360, 2220, 360));
    m_modelList->setFont(arial(9.75));
    // With no free typing, the current text is one of the entries Form_Load() put in, and that
    // text is what selects the memory model.
    m_modelList->setEditable(false);

    QGroupBox* tcp = m_frames[2];
    m_transmit = new QCheckBox(QStringLiteral("Transmit TCP/IP"), tcp);
    m_transmit->setGeometry(twipRect(1005, 210, 1755, 285));
    m_transmit->setFont(arial(9.75));
    m_labels[5] = makeLabel(tcp, twipRect(135, 660, 810, 270), QStringLiteral("Host ID:"),
                            Qt::AlignRight, false);
    m_labels[7] = makeLabel(tcp, twipRect(1005, 630, 1545, 345), QString(), Qt::AlignHCenter, true);
    m_labels[6] = makeLabel(tcp, twipRect(150, 1065, 795, 270), QStringLiteral("Host IP:"),
                            Qt::AlignRight, false);
    m_labels[8] =
        makeLabel(tcp, twipRect(1005, 1035, 1545, 345), QString(), Qt::AlignHCenter, true);
    m_labels[9] = makeLabel(tcp, twipRect(150, 1440, 795, 270), QStringLiteral("Port:"),
                            Qt::AlignRight, false);
    // Read when the transmit box is clicked; an edit made while the server listens has no effect
    // until the next click.
    m_port = new QLineEdit(QStringLiteral("1001"), tcp);
    m_port->setGeometry(twipRect(1005, 1455, 1545, 360));
    m_port->setAlignment(Qt::AlignCenter);
    m_port->setFont(arial(9.75));
    m_labels[11] = makeLabel(tcp, twipRect(3585, 660, 1230, 270), QStringLiteral("Connections:"),
                             Qt::AlignRight, false);
    m_labels[10] =
        makeLabel(tcp, twipRect(4875, 630, 1545, 345), QString(), Qt::AlignHCenter, true);
    m_debugList = new QListWidget(tcp);
    m_debugList->setGeometry(twipRect(105, 1995, 6690, 1530));

    m_terminate = new QPushButton(QStringLiteral("&Terminate Zavrix Server"), this);
    m_terminate->setGeometry(twipRect(7155, 2250, 2370, 600));
    m_terminate->setFont(arial(9.75, true));

    // Below the frames, in the room the loaded window leaves there; no specified control moves.
    m_servicesLine =
        makeLabel(this, twipRect(90, 3000, 9000, 285), QString(), Qt::AlignLeft, false);
    m_servicesLine->setObjectName(QStringLiteral("lblServices"));
    // The address is there to be copied into a browser.
    m_servicesLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Stays hidden until updateServicesLine() has something to show.
    m_servicesLine->hide();

    m_qrButton = new QPushButton(QStringLiteral("QR"), this);
    m_qrButton->setObjectName(QStringLiteral("cmdQr"));
    // Sits just right of the services line, which ends at 90 + 9000 = 9090; the button's own end
    // at 9570 is still inside the window's 9660.
    m_qrButton->setGeometry(twipRect(9135, 2985, 435, 315));
    m_qrButton->setFont(arial(8.25, false));
    m_qrButton->setToolTip(QStringLiteral("Show the dashboard's address as a QR code for a "
                                          "tablet's camera"));
    m_qrButton->hide();
    connect(m_qrButton, &QPushButton::clicked, this, [this] { cmdQr_Click(); });

    // In the free room of the right-hand column above the terminate button: the services line
    // below holds the pairing code and has no room left beside it.
    m_forgetDevicesButton = new QPushButton(QStringLiteral("Forget paired devices"), this);
    m_forgetDevicesButton->setObjectName(QStringLiteral("cmdForgetDevices"));
    // Ends at 1755 + 390 = 2145, which leaves 105 twips to the terminate button at 2250.
    m_forgetDevicesButton->setGeometry(twipRect(7155, 1755, 2370, 390));
    m_forgetDevicesButton->setFont(arial(8.25, false));
    m_forgetDevicesButton->setToolTip(
        QStringLiteral("Pages paired to press controls must pair again with a new code; the "
                       "token file's tokens still work"));
    m_forgetDevicesButton->hide();
    connect(m_forgetDevicesButton, &QPushButton::clicked, this,
            [this] { cmdForgetDevices_Click(); });

    // The indexes are listed because 2 and 4 have no label; a plain count from 0 to 11 would reach
    // entries that were not made.
    for (int index : {0, 1, 3, 5, 6, 7, 8, 9, 10, 11})
        m_labels[index]->setObjectName(QStringLiteral("lblF4Dat%1").arg(index));
}

// An index outside 0 to 11 gives null. buildControls() makes no label for 2 and 4 either, so a
// caller should be ready for null there too.
QLabel* frmF4Dat::lblF4Dat(int index) const {
    return index >= 0 && index < 12 ? m_labels[index] : nullptr;
}

QGroupBox* frmF4Dat::fraF4Dat(int index) const {
    return index >= 0 && index < 3 ? m_frames[index] : nullptr;
}

// True means the refresh loop has been started. False comes after a report has been shown, either
// for a second instance or for a failure during the load.
bool frmF4Dat::Form_Load() {
    try {
        if (m_services.anotherInstanceRunning && m_services.anotherInstanceRunning()) {
            // Nothing is open yet, so no shutdown: the running instance is left alone.
            m_services.reporter.show(reports::duplicateExecution());
            // The return below keeps the rest of the load from running should endProcess() come
            // back.
            m_services.endProcess(exitcode::Duplicate);
            return false;
        }
        setWindowTitle(captionText());
        placeWindow();
        // Cuts the frame to the height that fits the shortened window. The debug list would lie
        // below its edge and is hidden.
        m_frames[2]->resize(m_frames[2]->width(), px(kLoadedTcpFrameHeight));
        m_debugList->hide();
        m_services.state.setSimActive(false);

        // Emptied first, so that a second load does not list the models twice.
        m_modelList->clear();
        for (const MemoryModel model : kAllMemoryModels)
            m_modelList->addItem(QString::fromLatin1(modelDisplayText(model)));
        m_modelList->setCurrentIndex(0);
        // setCurrentIndex() does not emit activated, so the handler is called directly to bring
        // the state into line with the entry shown.
        cboF4Dat_LostFocus(0);

        setStatusLabel(false);
        // The loop takes its interval from the slider before it starts, and the label next to it
        // shows the same number.
        m_services.loop.setInterval(m_slider->value());
        m_labels[3]->setText(QString::number(m_slider->value()));
        // Lets the waiting events run, such as the window's first painting. They may run handlers
        // of this form, so SimActive is put back to false after them and the loop starts from the
        // inactive state.
        QCoreApplication::processEvents();
        m_services.state.setSimActive(false);
        m_services.loop.start();
        return true;
    } catch (...) {
        // The exception is not passed along but taken from the one being handled, so this call has
        // to stay inside the catch block.
        m_services.reporter.show(
            reports::windowLoad(failureFromCurrentException(QStringLiteral("frmF4Dat"))));
        // Unlike the duplicate case, the load may already have changed the state or started the
        // loop, so the full shutdown runs.
        m_services.loop.ShutdownServer(exitcode::FailureShutdown);
        return false;
    }
}

// Puts the right edge of the outer frame kRightMargin from the right edge of the screen. The
// screen's own left and top are added in, so it also works on a second screen: with left 1920,
// width 1920, a frame of 650 and a margin of 7 pixels, x is 3183.
void frmF4Dat::placeWindow() {
    setFixedSize(px(kWindowWidth), px(kLoadedWindowHeight));
    // The window manager's frame is known only once the window is shown, so the place is set
    // again then; move() places the outer frame.
    const int outerWidth = frameGeometry().width();
    const QScreen* screen = this->screen();
    // Without a screen, a 1024 by 768 area at the origin stands in.
    const QRect area = screen ? screen->geometry() : QRect(0, 0, 1024, 768);
    move(area.left() + area.width() - outerWidth - px(kRightMargin), area.top() + px(kTopEdge));
}

// Places the window again on the first show made by the program. Later shows, and those the window
// system causes, such as a restore after minimising, leave it where the user has put it.
void frmF4Dat::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_placedWhenShown && !event->spontaneous()) {
        m_placedWhenShown = true;
        placeWindow();
    }
}

// The label is set on every call, but the console gets a line just when the caption differs from
// the last one, so a status repeated tick after tick is printed once.
void frmF4Dat::setStatusLabel(bool simActive) {
    QLabel* label = m_labels[0];
    const QString caption =
        simActive ? QStringLiteral("Zavrix") : QStringLiteral("Falcon Inactive");
    label->setText(caption);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, simActive ? kActiveColour : kInactiveColour);
    label->setPalette(palette);
    QFont font = label->font();
    font.setBold(simActive);
    label->setFont(font);
    if (caption != m_lastStatusCaption) {
        m_lastStatusCaption = caption;
        // The active caption names the program, not the state: the console says it in words.
        say(QStringLiteral("status: ") + caption +
            (simActive ? QStringLiteral(" (simulator active)") : QString()));
    }
}

void frmF4Dat::setConnectionsLabel(int count) {
    m_labels[10]->setText(QString::number(count));
    say(QStringLiteral("connections: %1").arg(count));
}

// Acts on a change of state alone; a repeated state returns early and keeps the time at which Gone
// began.
void frmF4Dat::enterSimulatorState(SimulatorState state) {
    if (state == m_simulatorState)
        return;
    // The time shown for Gone counts from this moment, so it has to be taken before
    // refreshSimulatorTexts() works out the elapsed time.
    if (state == SimulatorState::Gone)
        m_goneSinceNs = m_services.clock();
    // Built from the old and the new state, hence before m_simulatorState is overwritten.
    const QString line = simulatorStateLine(m_simulatorState, state);
    m_simulatorState = state;
    if (!line.isEmpty())
        say(line);
    refreshSimulatorTexts();
}

// Runs on a change of state and again from its own timer, which it sets anew each time. With 3400
// ms elapsed the texts are made for 3 seconds and the timer is set to 600 ms, when the fourth
// second is reached. States that show no count stop the timer.
void frmF4Dat::refreshSimulatorTexts() {
    using std::chrono::milliseconds;
    std::int64_t elapsedMs = 0;
    // Frozen takes its age from the detector, or 0 when that has none; Gone is measured from
    // m_goneSinceNs, nanoseconds divided down to milliseconds.
    if (m_simulatorState == SimulatorState::Frozen)
        elapsedMs = m_services.changes->ageMs().value_or(0);
    else if (m_simulatorState == SimulatorState::Gone)
        elapsedMs = (m_services.clock() - m_goneSinceNs) / 1'000'000;
    const SimulatorStateTexts texts = simulatorStateTexts(m_simulatorState, elapsedMs / 1000);
    // The labels are touched when a text really differs. The stored texts are replaced first,
    // because both update methods read them from m_simulatorTexts.
    if (texts.servicesPart != m_simulatorTexts.servicesPart ||
        texts.toolTip != m_simulatorTexts.toolTip) {
        m_simulatorTexts = texts;
        updateServicesLine();
        updateStatusToolTip();
    }
    // The count goes up by whole seconds: wake when the next one is reached (ms).
    if (m_simulatorState == SimulatorState::Frozen || m_simulatorState == SimulatorState::Gone)
        m_simulatorTimer->start(milliseconds(elapsedMs >= 0 ? 1000 - elapsedMs % 1000 : 1000));
    else
        m_simulatorTimer->stop();
}

// Joins up to two sentences, one a line: the area too short for the model, and the simulator's
// state. With neither, the tip is empty and Qt shows no tooltip.
void frmF4Dat::updateStatusToolTip() {
    QStringList sentences;
    if (const std::optional<AreaShortfall> shortfall = m_services.state.areaShortfall())
        sentences << QString::fromStdString(areaWarningText(*shortfall));
    if (!m_simulatorTexts.toolTip.isEmpty())
        sentences << m_simulatorTexts.toolTip;
    const QString tip = sentences.join(QLatin1Char('\n'));
    // This runs at the end of every tick, so an unchanged tip is not set again.
    if (m_labels[0]->toolTip() != tip)
        m_labels[0]->setToolTip(tip);
}

// Rebuilds the whole line from its sources, with the simulator's part first, and hides it when
// there is nothing to say.
void frmF4Dat::updateServicesLine() {
    QStringList parts;
    if (!m_simulatorTexts.servicesPart.isEmpty())
        parts << m_simulatorTexts.servicesPart;
    if (m_services.channels)
        parts << m_services.channels->servicesParts();
    m_servicesLine->setText(parts.join(QStringLiteral("     ")));
    m_servicesLine->setVisible(!parts.isEmpty());
    // The addresses are asked for afresh each time, so the button comes and goes with them
    // whenever the line is rebuilt.
    m_qrButton->setVisible(m_services.dashboardUrls && !m_services.dashboardUrls().isEmpty());
}

void frmF4Dat::cmdQr_Click() {
    // Asked for again at the click, since the addresses may have gone since the button was last
    // shown.
    const QStringList urls = m_services.dashboardUrls ? m_services.dashboardUrls() : QStringList();
    if (urls.isEmpty())
        return;
    // The code holds the first address alone; the label below the picture lists them all. An
    // address that does not fit a code opens no dialog.
    const std::optional<QrMatrix> code = encodeQr(urls.first().toUtf8());
    if (!code)
        return;
    // Six pixels a module: a phone reads it from an arm's length off a laptop's screen.
    constexpr int kScale = 6;
    // The quiet zone goes on both sides: a code of 29 modules gives 29 + 8 = 37, and 37 * 6 = 222
    // pixels in the dialog.
    const int side = code->size + 2 * kQrQuietZone;
    QImage image(side, side, QImage::Format_Grayscale8);
    // White everywhere first, which leaves the quiet zone and the light modules done; the loop
    // then paints the dark modules, one pixel each, shifted by the zone.
    image.fill(255);
    for (int y = 0; y < code->size; ++y)
        for (int x = 0; x < code->size; ++x)
            if (code->at(x, y))
                image.setPixel(x + kQrQuietZone, y + kQrQuietZone, qRgb(0, 0, 0));

    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("dlgQr"));
    // The dialog is deleted when it is closed, or together with this window if that goes first.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Dashboard for a tablet"));
    auto* layout = new QVBoxLayout(dialog);
    auto* picture = new QLabel(dialog);
    picture->setObjectName(QStringLiteral("lblQrCode"));
    // A whole factor and the default fast scaling turn every module into a sharp square of kScale
    // pixels, with no grey edges.
    picture->setPixmap(QPixmap::fromImage(image.scaled(side * kScale, side * kScale)));
    layout->addWidget(picture, 0, Qt::AlignHCenter);
    auto* address = new QLabel(urls.join(QLatin1Char('\n')), dialog);
    address->setObjectName(QStringLiteral("lblQrUrl"));
    address->setAlignment(Qt::AlignHCenter);
    address->setFont(arial(9.75, false));
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(address);
    // show() returns at once, so the server's loop goes on while the code is on the screen.
    dialog->show();
}

// Asks first, then forgets, then reports the outcome either way.
void frmF4Dat::cmdForgetDevices_Click() {
    if (!m_services.forgetPairedDevices)
        return;
    const QString title = QStringLiteral("Forget paired devices");
    const QString question =
        QStringLiteral("Forget every device paired to press controls?\n\nEach must pair again "
                       "with a new code; the token file's tokens still work.");
    // A confirm function from the services takes the place of the message box. In the box, No is
    // the default, so a stray Return forgets nothing.
    const bool yes =
        m_services.confirm
            ? m_services.confirm(title, question)
            : QMessageBox::question(this, title, question, QMessageBox::Yes | QMessageBox::No,
                                    QMessageBox::No) == QMessageBox::Yes;
    if (!yes)
        return;
    // Holds either the number of devices forgotten or the reason for a failure. A count of 1 reads
    // "Forgot 1 paired device", others, 0 included, "devices".
    const Parsed<int> forgotten = m_services.forgetPairedDevices();
    // Report lines are separated by a carriage return alone.
    const QString text =
        forgotten ? QStringLiteral("Forgot %1 paired %2: they must pair again to press controls.")
                        .arg(*forgotten)
                        .arg(QLatin1String(*forgotten == 1 ? "device" : "devices"))
                  : QStringLiteral("The paired devices can press no more, but their file could "
                                   "not be removed: %1\rThey are known again when the server "
                                   "restarts.")
                        .arg(forgotten.reason());
    m_services.reporter.show(ErrorReport{text, title});
}

// Without a sink the line is dropped, so callers need not check.
void frmF4Dat::say(const QString& line) {
    if (m_services.say)
        m_services.say(line);
}

// Called when the mouse button is released, so during a drag the loop keeps its old interval and
// the label its old number.
void frmF4Dat::sldF4Dat_Click(int index) {
    if (index != 0)
        return;
    m_services.loop.setInterval(m_slider->value());
    m_labels[3]->setText(QString::number(m_slider->value()));
}

void frmF4Dat::cboF4Dat_Click(int index) {
    cboF4Dat_LostFocus(index);
}

// Commits the entry shown. The link is told when the model really changed: after a click on an
// item has been served, the later loss of focus finds the same model and does nothing more.
void frmF4Dat::cboF4Dat_LostFocus(int index) {
    if (index != 0)
        return;
    // Remembered first, because applyDisplayText() changes the state in place and the comparison
    // below needs the old model.
    const MemoryModel before = m_services.state.memoryModel();
    m_services.state.applyDisplayText(m_modelList->currentText().toStdString());
    if (m_services.state.memoryModel() != before)
        m_services.link.modelSelected();
}

// Serves ticking and unticking alike. The outcome comes back through listeningChanged, or through
// listenFailed, which unticks the box.
void frmF4Dat::chkF4Dat_Click(int index) {
    if (index != 0)
        return;
    m_services.server.setTransmit(m_transmit->isChecked(), m_port->text());
}

void frmF4Dat::cmdF4Dat_Click(int index) {
    if (index != 0)
        return;
    close(); // the close runs the shutdown
}

// The terminate button and the window's own close button both end here, so the shutdown is written
// once. The close is accepted without a question.
void frmF4Dat::closeEvent(QCloseEvent* event) {
    event->accept();
    m_services.loop.ShutdownServer(exitcode::Normal);
}

// Sees the events of the slider and the list before they do. The slider's value already follows
// the mouse during a drag, so it is up to date when the release arrives.
bool frmF4Dat::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_slider && event->type() == QEvent::MouseButtonRelease) {
        sldF4Dat_Click(0);
    } else if (watched == m_modelList && event->type() == QEvent::FocusOut) {
        // Opening the list's popup takes the focus too; that is not leaving the list.
        if (static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason)
            cboF4Dat_LostFocus(0);
    }
    // The base class's answer is passed on rather than true, which would keep the event from the
    // slider or the list.
    return QWidget::eventFilter(watched, event);
}

} // namespace zavrix
