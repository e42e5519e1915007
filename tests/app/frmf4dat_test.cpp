// The main window on Qt's offscreen platform, with a real shared-memory area and a real
// connection server; only the end of the process is faked.

#include "announce/qrcode.h"
#include "app/frmf4dat.h"
#include "app/processcontrol.h"
#include "fakechannel.h"
#include "flightdata/posixsharedmemory.h"
#include "flightdata/recordchanges.h"
#include "flightdata/recordfields.h"
#include "net/connectionserver.h"
#include "recordingreporter.h"
#include "server/channelset.h"
#include "server/exitcodes.h"
#include "server/refreshloop.h"
#include "testarea.h"
#include "web/dashboardaddress.h"
#include "web/webchannel.h"
#include "webtestsupport.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QNetworkInterface>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QSlider>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

using namespace zavrix;

namespace {

using namespace std::chrono_literals;
using test::FakeChannel;
using test::RecordingReporter;

// Long enough for a loaded machine to run a few ticks; the tests wait for a condition, not for
// this time.
constexpr int kWaitMs = 30000;

// One window with everything it needs. The server's clock is the test's: it moves only when a
// test moves it. The link keeps the real clock, so that it looks at the area's name as it runs.
struct Harness {
    // webInput: the web channel is the real one with --web-input on loopback, and the window
    // forgets its paired pages as the program's does; confirmAnswer answers the question.
    explicit Harness(bool duplicate = false, bool webInput = false)
        : areaName(test::uniqueAreaName())
        , source(areaName)
        , link(state, source, reporter)
        , changes(state, [this] { return now.count(); })
        , server(state, reporter)
        , loop(link, reporter, [this](int code) { exitCodes.push_back(code); })
        , channels(reporter, {}) {
        // The detector looks at the state when a tick of the link ends, and dates what it finds by
        // the test's clock.
        QObject::connect(&link, &SharedMemoryLink::tickEnded, &changes,
                         &RecordChangeDetector::update);
        // The channels with a part in the services line, in the program's order.
        if (webInput) {
            WebOptions options;
            // Port 0 lets the system choose a free one, so runs side by side do not collide; the
            // test asks the service for the number.
            options.endpoint = WebEndpoint{QHostAddress(QHostAddress::LocalHost), 0};
            options.input = true;
            // The set owns the channel; web is a plain pointer to it.
            web = &channels.add(std::make_unique<WebChannel>(
                ChannelContext{state, reporter, [this](const QString& line) { webLines << line; }},
                options, WebStatus{}));
            // This handler accepts each action, so a refused press in a test comes from the web
            // service and not from here.
            web->setInputHandlers({[](const ActionRequest&) {
                                       return ActionAnswer{true, {}};
                                   },
                                   [](const QString&) {},
                                   {}});
        }
        // The fakes fill channel in this order: 0 is web, 1 mqtt, 2 panels and 3 mirror. With the
        // real web channel the fake one is left out, and 0 is then mqtt.
        for (const char* name : {"web", "mqtt", "panels", "mirror"})
            if (!web || name != std::string_view("web"))
                channel.push_back(&channels.add(
                    std::make_unique<FakeChannel>(QString::fromLatin1(name), channelLog)));
        // Filled by position, so the order must match the members of FormServices. The window
        // reads the same clock as the detector; with two clocks the ages it shows would be
        // meaningless. The lambdas read the harness's fields when called, so a test can change an
        // answer later.
        FormServices services{state,
                              link,
                              reporter,
                              server,
                              loop,
                              [duplicate] { return duplicate; },
                              [this](int code) { exitCodes.push_back(code); },
                              [this](const QString& line) { lines << line; },
                              &changes,
                              [this] { return now.count(); },
                              &channels,
                              [this] { return dashboardUrls; }};
        if (web) {
            // The service is looked up at the call, not here, where the channels have not been
            // started yet.
            services.forgetPairedDevices = [this] {
                return web->service()->input()->forgetPairedDevices();
            };
            services.confirm = [this](const QString& title, const QString& text) {
                // Title and text are kept as one string with a bar between them, so that a test
                // can compare both at once.
                questions << title + QLatin1Char('|') + text;
                return confirmAnswer;
            };
        }
        form = std::make_unique<frmF4Dat>(std::move(services));
    }

    // The window loaded, shown and active, as a user has it before using its controls.
    bool loadAndActivate() {
        // The window may refuse to load, as it does for a second instance; it is not shown then.
        if (!form->Form_Load())
            return false;
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get()))
            return false;
        form->activateWindow();
        // Qt gives the keyboard focus to a control of the active window, so the tests about focus
        // cannot begin before this.
        return QTest::qWaitForWindowActive(form.get());
    }

    std::string areaName;
    FlightDataState state;
    PosixSharedMemory source;
    RecordingReporter reporter;
    SharedMemoryLink link;
    // Stands before changes and form, whose clock callbacks read it, so it has its value whenever
    // they are called.
    std::chrono::nanoseconds now = 1000s; // on the server's MonotonicClock
    RecordChangeDetector changes;
    ConnectionServer server;
    // Both the refresh loop and the window add to this list in place of ending the process, so a
    // test can look at what is left after an exit.
    std::vector<int> exitCodes;
    RefreshLoop loop;
    std::shared_ptr<QStringList> channelLog = std::make_shared<QStringList>();
    ChannelSet channels;
    std::vector<FakeChannel*> channel;
    QStringList lines;
    QStringList dashboardUrls; // none: no --web
    WebChannel* web = nullptr;
    QStringList webLines;
    QStringList questions;
    bool confirmAnswer = false;
    // Declared last and so destroyed first, while all that the window refers to still exists.
    std::unique_ptr<frmF4Dat> form;
};

QColor textColour(const QLabel* label) {
    return label->palette().color(QPalette::WindowText);
}

} // namespace

// Each test builds its own harness with an area name of its own, so none sees another's state. A
// test drives the ticks in one of two ways: it stops the timer and calls tmrF4Dat_Timer(0) itself,
// where the outcome of a given tick matters, or it lets the timer run and waits for a condition.
class FormTest : public QObject {
    Q_OBJECT
private slots:
    void stateAfterLoad();
    void controlGeometry_data();
    void controlGeometry();
    void memoryModelAppliesOnLossOfFocus();
    void modelChosenInTheListIsServedAtOnce_data();
    void modelChosenInTheListIsServedAtOnce();
    void aNewModelIsReadFromTheAreaBeforeAnyTick();
    void sliderActsOnClickOnly();
    void servicesLineSaysWhereTheDashboardIs();
    void qrButtonShowsTheDashboardAddressAsACodeAPhoneReads();
    void dashboardUrl_data();
    void dashboardUrl();
    void statusFollowsTheArea();
    void servicesLineSaysWhenTheSimulatorFreezesAndQuits();
    void forgettingPairedDevicesRefusesThemInTheRunningServer();
    void terminateAndCloseBoxShutDown_data();
    void terminateAndCloseBoxShutDown();
    void fifthFailedTickEndsTheProgram();
    void noTickRunsWhileAReportIsOpen();
    void secondInstanceIsRefused();
    void numbersIgnoreTheLocale();
    void shortAreaForTheModelShowsInTheStatusTooltip();
};

void FormTest::stateAfterLoad() {
    Harness h;
    // No shared-memory area exists in this test, so what follows is the window before any
    // simulator: the caption in red and not bold, and the default model.
    QVERIFY(h.form->Form_Load());
    h.form->show();
    frmF4Dat& f = *h.form;

    QCOMPARE(f.windowTitle(), QStringLiteral("Zavrix Data Server (v2.01)"));
    QCOMPARE(f.lblF4Dat(0)->text(), QStringLiteral("Falcon Inactive"));
    QCOMPARE(textColour(f.lblF4Dat(0)), QColor(255, 0, 0));
    QVERIFY(!f.lblF4Dat(0)->font().bold());
    QCOMPARE(f.lblF4Dat(3)->text(), QStringLiteral("250"));
    QCOMPARE(f.cboF4Dat()->currentText(), QStringLiteral("Open Falcon"));
    QCOMPARE(f.cboF4Dat()->count(), 3);
    QCOMPARE(f.cboF4Dat()->itemText(1), QStringLiteral("BMS 2.x"));
    QCOMPARE(f.cboF4Dat()->itemText(2), QStringLiteral("Allied Force"));
    QCOMPARE(h.state.memoryModel(), MemoryModel::OF);
    QVERIFY(!h.state.simActive());
    QVERIFY(!f.chkF4Dat()->isChecked());
    QVERIFY(f.lblF4Dat(7)->text().isEmpty());
    QVERIFY(f.lblF4Dat(8)->text().isEmpty());
    QVERIFY(f.lblF4Dat(10)->text().isEmpty());
    QCOMPARE(f.fldPort()->text(), QStringLiteral("1001"));
    QVERIFY(!f.lstTCPIPDebug()->isVisible());
    QVERIFY(!f.cmdForgetDevices()->isVisible()); // no --web-input
    // Loading the window starts the ticks, at the interval that the label shows.
    QVERIFY(h.loop.tmrF4Dat()->isActive());
    QCOMPARE(h.loop.tmrF4Dat()->interval(), 250);
    QCOMPARE(h.lines, QStringList{QStringLiteral("status: Falcon Inactive")});

    // 3660 x 9660 twips, 500 twips from the top and 100 from the right edge of the screen.
    QCOMPARE(f.size(), QSize(644, 244));
    // The size is 9660 / 15 = 644 by 3660 / 15 = 244 pixels. An equal minimum and maximum keep the
    // user from changing it.
    QCOMPARE(f.minimumSize(), f.maximumSize());
    const QRect screen = f.screen()->geometry();
    // 500 / 15 is 33.3, so 33 pixels; the 100 twips on the right are 6.7, so 7.
    QCOMPARE(f.frameGeometry().top(), screen.top() + 33);
    // QRect::right() is the last pixel inside, one less than the edge, hence the + 1 on both
    // sides.
    QCOMPARE(f.frameGeometry().right() + 1, screen.right() + 1 - 7);
    QCOMPARE(f.fraF4Dat(2)->height(), 131);
}

void FormTest::controlGeometry_data() {
    // A kind of control in three letters, followed by its index where the window has several:
    // "lbl11" is label 11. The other names stand for a single control.
    QTest::addColumn<QString>("control");
    QTest::addColumn<QRect>("pixels");
    QTest::addColumn<QString>("caption");
    // Twips / 15, rounded.
    QTest::newRow("status frame") << "fra0" << QRect(4, 7, 463, 58) << "Program Status";
    QTest::newRow("model frame") << "fra1" << QRect(475, 7, 165, 58) << "Memory Model";
    QTest::newRow("status label") << "lbl0" << QRect(6, 21, 118, 26) << "Falcon Inactive";
    QTest::newRow("timer caption") << "lbl1" << QRect(132, 27, 123, 18) << "F4 Timer (ms):";
    QTest::newRow("interval label") << "lbl3" << QRect(391, 24, 46, 22) << "250";
    QTest::newRow("slider") << "sld" << QRect(256, 28, 126, 18) << "";
    QTest::newRow("model list") << "cbo" << QRect(9, 24, 148, 24) << "Open Falcon";
    QTest::newRow("transmit") << "chk" << QRect(67, 14, 117, 19) << "Transmit TCP/IP";
    QTest::newRow("host id caption") << "lbl5" << QRect(9, 44, 54, 18) << "Host ID:";
    QTest::newRow("host name") << "lbl7" << QRect(67, 42, 103, 23) << "";
    QTest::newRow("host ip caption") << "lbl6" << QRect(10, 71, 53, 18) << "Host IP:";
    QTest::newRow("host ip") << "lbl8" << QRect(67, 69, 103, 23) << "";
    QTest::newRow("port caption") << "lbl9" << QRect(10, 96, 53, 18) << "Port:";
    QTest::newRow("port") << "port" << QRect(67, 97, 103, 24) << "1001";
    QTest::newRow("connections caption") << "lbl11" << QRect(239, 44, 82, 18) << "Connections:";
    QTest::newRow("connections") << "lbl10" << QRect(325, 42, 103, 23) << "";
    QTest::newRow("terminate") << "cmd" << QRect(477, 150, 158, 40) << "&Terminate Zavrix Server";
}

void FormTest::controlGeometry() {
    QFETCH(QString, control);
    QFETCH(QRect, pixels);
    QFETCH(QString, caption);
    Harness h;
    QVERIFY(h.form->Form_Load());
    frmF4Dat& f = *h.form;
    // Stays null for a name that no branch knows, so a misspelt row fails below and is not passed
    // over.
    QWidget* widget = nullptr;
    QString text;
    if (control.startsWith(QLatin1String("lbl"))) {
        auto* label = f.lblF4Dat(control.mid(3).toInt());
        widget = label;
        text = label->text();
    } else if (control.startsWith(QLatin1String("fra"))) {
        auto* frame = f.fraF4Dat(control.mid(3).toInt());
        widget = frame;
        text = frame->title();
    } else if (control == QLatin1String("sld")) {
        // The slider has no caption: text stays a null string, which equals the empty one in the
        // table.
        widget = f.sldF4Dat();
    } else if (control == QLatin1String("cbo")) {
        widget = f.cboF4Dat();
        text = f.cboF4Dat()->currentText();
    } else if (control == QLatin1String("chk")) {
        widget = f.chkF4Dat();
        text = f.chkF4Dat()->text();
    } else if (control == QLatin1String("port")) {
        widget = f.fldPort();
        text = f.fldPort()->text();
    } else if (control == QLatin1String("cmd")) {
        widget = f.cmdF4Dat();
        text = f.cmdF4Dat()->text();
    }
    QVERIFY(widget);
    // Geometry is relative to the parent, so a control inside a frame is measured from that
    // frame's corner and not from the window's.
    QCOMPARE(widget->geometry(), pixels);
    QCOMPARE(text, caption);
}

void FormTest::memoryModelAppliesOnLossOfFocus() {
    Harness h;
    // A control loses focus properly in an active window alone, so loading is not enough here.
    QVERIFY(h.loadAndActivate());

    QComboBox* list = h.form->cboF4Dat();
    list->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(list->hasFocus());
    // A change the user did not make in the list (no activation) waits for the focus to go.
    list->setCurrentIndex(1);
    QCOMPARE(h.state.memoryModel(), MemoryModel::OF);

    h.form->fldPort()->setFocus(Qt::TabFocusReason);
    // The focus event may come a little later, so this waits, while the check before it could look
    // at once.
    QTRY_COMPARE(h.state.memoryModel(), MemoryModel::BMS2);

    list->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(list->hasFocus());
    list->setCurrentIndex(2);
    // The second round leaves the list for another control and for another reason, as a click
    // would, with the same result.
    h.form->sldF4Dat()->setFocus(Qt::MouseFocusReason);
    QTRY_COMPARE(h.state.memoryModel(), MemoryModel::AF);
}

void FormTest::modelChosenInTheListIsServedAtOnce_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("click on the popup's item") << "mouse";
    QTest::newRow("arrow and Return in the popup") << "popup keys";
    QTest::newRow("arrow on the closed list") << "list keys";
}

// The list showed "Open Falcon" while BMS2 was served for as long as the focus stayed in it.
void FormTest::modelChosenInTheListIsServedAtOnce() {
    QFETCH(QString, how);
    Harness h;
    QVERIFY(h.loadAndActivate());
    QComboBox* list = h.form->cboF4Dat();
    list->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(list->hasFocus());

    // The list starts at row 0, so the first pass goes down to BMS2 and the second back up to OF.
    // The rows must be neighbours, as a pass presses the arrow once.
    for (const auto& [row, model] : {std::pair{1, MemoryModel::BMS2}, {0, MemoryModel::OF}}) {
        const Qt::Key arrow = row > list->currentIndex() ? Qt::Key_Down : Qt::Key_Up;
        if (how == QLatin1String("list keys")) {
            QTest::keyClick(list, arrow);
        } else {
            list->showPopup();
            QAbstractItemView* popup = list->view();
            // The items have no place to click until the popup is on the screen.
            QVERIFY(QTest::qWaitForWindowExposed(popup->window()));
            if (how == QLatin1String("mouse")) {
                const QRect item = popup->visualRect(popup->model()->index(row, 0));
                // The rectangle is in the coordinates of the viewport, so the click has to go
                // there and not to the view.
                QTest::mouseClick(popup->viewport(), Qt::LeftButton, {}, item.center());
            } else {
                // In the popup the arrow just moves the highlight; Return makes the choice. On the
                // closed list the arrow alone does both.
                QTest::keyClick(popup, arrow);
                QTest::keyClick(popup, Qt::Key_Return);
            }
            // The popup may take a moment to close.
            QTRY_VERIFY(!popup->window()->isVisible());
        }
        QCOMPARE(list->currentIndex(), row);
        // Compared without waiting: the model must be in force as soon as the list has closed.
        QCOMPARE(h.state.memoryModel(), model);
        // With the focus still in the list, the model cannot have been applied by the other way,
        // the loss of focus.
        QVERIFY(list->hasFocus());
    }
}

// Regression: for about a tick after the model was changed, frames carried the new model's
// record copy as it was, all zeros at first, beside SimActive. Across 100 changes with no tick
// between them, the model's record is what the area holds the moment it is chosen.
void FormTest::aNewModelIsReadFromTheAreaBeforeAnyTick() {
    Harness h;
    // Large enough for the longest record, so that whichever model is chosen can be read in full.
    test::TestArea area(h.areaName, std::max(kOpenFalconSize, kBms2Size));
    // The same byte everywhere, so a field reads the same wherever a model's layout puts it.
    const std::vector<std::byte> pattern(std::max(kOpenFalconSize, kBms2Size), std::byte{0x41});
    area.write(pattern);
    QVERIFY(h.form->Form_Load());
    h.loop.tmrF4Dat()->stop(); // ticks are driven by hand: none runs below
    // One tick finds the area and makes the simulator active; the model changes below have to do
    // without another.
    h.loop.tmrF4Dat_Timer(0);
    QVERIFY(h.state.simActive());
    QComboBox* list = h.form->cboF4Dat();
    for (int change = 1; change <= 100; ++change) {
        // Gives 1, 2, 0, 1 and so on. The list starts at 0, so each round is a real change, and
        // each model comes up again with an older copy of its record.
        list->setCurrentIndex(change % 3);
        // Setting the index from code does not apply the model, and this window is not shown, so
        // the loss of focus is called by hand.
        h.form->cboF4Dat_LostFocus(0);
        // The values of MemoryModel are the rows of the list: 0 is OF, 1 BMS2 and 2 AF.
        QCOMPARE(static_cast<int>(h.state.memoryModel()), change % 3);
        // Four bytes of 0x41, compared as bits so that no rounding of the float comes into it. A
        // record not yet read would give 0.
        QCOMPARE(std::bit_cast<std::uint32_t>(h.state.currentRecord().KIAS), 0x41414141u);
    }
}

void FormTest::sliderActsOnClickOnly() {
    Harness h;
    QVERIFY(h.form->Form_Load());
    h.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.form.get()));
    QSlider* slider = h.form->sldF4Dat();

    // The keyboard moves the slider but neither the timer nor the label.
    slider->setFocus();
    // Home takes the slider to its minimum of 1, while the timer and the label stay at 250.
    QTest::keyClick(slider, Qt::Key_Home);
    QCOMPARE(slider->value(), 1);
    QCOMPARE(h.loop.tmrF4Dat()->interval(), 250);
    QCOMPARE(h.form->lblF4Dat(3)->text(), QStringLiteral("250"));

    // A click on the handle at the left end leaves it at 1 and applies it.
    QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(3, slider->height() / 2));
    QCOMPARE(slider->value(), 1);
    // The slider was at 1 before the click, so it is the click and not a change of value that
    // applies the interval.
    QCOMPARE(h.loop.tmrF4Dat()->interval(), 1);
    QCOMPARE(h.form->lblF4Dat(3)->text(), QStringLiteral("1"));

    QTest::keyClick(slider, Qt::Key_End);
    // End has moved the slider on, but the label still shows what was last clicked.
    QCOMPARE(h.form->lblF4Dat(3)->text(), QStringLiteral("1"));
    // Three pixels from the right edge, on the handle that End has just put there.
    QTest::mouseClick(slider, Qt::LeftButton, {},
                      QPoint(slider->width() - 3, slider->height() / 2));
    QCOMPARE(slider->value(), 500);
    QCOMPARE(h.loop.tmrF4Dat()->interval(), 500);
    QCOMPARE(h.form->lblF4Dat(3)->text(), QStringLiteral("500"));
}

void FormTest::qrButtonShowsTheDashboardAddressAsACodeAPhoneReads() {
    Harness h;
    QVERIFY(h.form->Form_Load());
    h.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.form.get()));
    QPushButton* button = h.form->cmdQr();
    QVERIFY(!button->isVisible()); // no dashboard

    const QString url = QStringLiteral("http://192.168.1.20:8080/");
    // Set before the services text, because the window asks for the URLs through a callback, and
    // the change of text is what makes the button appear.
    h.dashboardUrls = {url, QStringLiteral("http://[2001:db8::7]:8080/")};
    h.channel[0]->setServices(QStringLiteral("Dashboard: http://cockpit-pc:8080/"));
    QVERIFY(button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    // The dialog and its labels are found by object name, so those names must not change without
    // this test.
    auto* dialog = h.form->findChild<QDialog*>(QStringLiteral("dlgQr"));
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // The dialog lists all the addresses, one a line, while its code holds the first alone.
    QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("lblQrUrl"))->text(),
             h.dashboardUrls.join(QLatin1Char('\n')));

    // Skipped this late so that the button and the dialog are checked on machines without the
    // reader too.
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
        QSKIP("zbarimg (zbar-tools) is not installed");
    // The picture is taken from the label itself, so what is read back is the code as the user
    // sees it, margin included.
    const QPixmap code = dialog->findChild<QLabel*>(QStringLiteral("lblQrCode"))->pixmap();
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("window-code.png"));
    QVERIFY(code.save(path));
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"),
               {QStringLiteral("--quiet"), QStringLiteral("--raw"), path});
    QVERIFY(zbar.waitForFinished(30000));
    QCOMPARE(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), url);
}

void FormTest::servicesLineSaysWhereTheDashboardIs() {
    Harness h;
    QVERIFY(h.form->Form_Load());
    h.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.form.get()));
    frmF4Dat& f = *h.form;
    QLabel* line = f.lblServices();
    QVERIFY(!line->isVisible()); // neither --web nor --mqtt

    // The indexes are the harness's order without the real web channel, and the parts of the line
    // follow it too.
    FakeChannel& web = *h.channel[0];
    FakeChannel& mqtt = *h.channel[1];
    FakeChannel& panels = *h.channel[2];
    FakeChannel& mirror = *h.channel[3];
    web.setServices(QStringLiteral("Dashboard: http://192.0.2.7:8080/"));
    QVERIFY(line->isVisible());
    QCOMPARE(line->text(), QStringLiteral("Dashboard: http://192.0.2.7:8080/"));
    mqtt.setServices(QStringLiteral("MQTT: connecting to pi:1883"));
    // Five spaces part one channel's words from the next.
    QCOMPARE(line->text(),
             QStringLiteral("Dashboard: http://192.0.2.7:8080/     MQTT: connecting to pi:1883"));
    // A new text takes the place of the channel's old one; it is not added to it.
    mqtt.setServices(QStringLiteral("MQTT: broker lost, retrying in 1 s"));
    QVERIFY(line->text().endsWith(QStringLiteral("MQTT: broker lost, retrying in 1 s")));
    web.setServices({});
    // An empty text removes the channel's part together with the spaces, so the line does not
    // start with a gap.
    QCOMPARE(line->text(), QStringLiteral("MQTT: broker lost, retrying in 1 s"));
    panels.setServices(QStringLiteral("Panels: 2 connected"));
    QCOMPARE(line->text(),
             QStringLiteral("MQTT: broker lost, retrying in 1 s     Panels: 2 connected"));
    panels.setServices({});
    mirror.setServices(QStringLiteral("Mirror: mirrored from 192.0.2.20"));
    QCOMPARE(line->text(), QStringLiteral("MQTT: broker lost, retrying in 1 s     Mirror: "
                                          "mirrored from 192.0.2.20"));

    // Under the frames and the button, inside the window, which keeps its size.
    QCOMPARE(f.size(), QSize(644, 244));
    // The line has to clear both the lowest frame and the button, since the window does not grow
    // to make room for it.
    QVERIFY(line->geometry().top() > f.fraF4Dat(2)->geometry().bottom());
    QVERIFY(line->geometry().top() > f.cmdF4Dat()->geometry().bottom());
    QVERIFY(f.rect().contains(line->geometry()));
    // Lets the user select the address with the mouse and copy it.
    QVERIFY(line->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
}

void FormTest::dashboardUrl_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected"); // empty: a network address of this machine
    QTest::newRow("one IPv4 address") << "127.0.0.1"
                                      << "http://127.0.0.1:8080/";
    QTest::newRow("one IPv6 address") << "::1"
                                      << "http://[::1]:8080/";
    // A server that listens everywhere has no single address to expect, so the column stays empty
    // and the test looks among the machine's own.
    QTest::newRow("every interface") << "0.0.0.0"
                                     << "";
    QTest::newRow("every interface, both protocols") << "any"
                                                     << "";
}

void FormTest::dashboardUrl() {
    QFETCH(QString, address);
    QFETCH(QString, expected);
    // "any" is not the text of an address, so it is turned into Qt's wildcard for IPv4 and IPv6
    // together.
    const QHostAddress listen =
        address == QLatin1String("any") ? QHostAddress(QHostAddress::Any) : QHostAddress(address);
    // The namespace is needed: inside this class the plain name finds the test method.
    const QString url = zavrix::dashboardUrl(listen, 8080);
    if (!expected.isEmpty()) {
        QCOMPARE(url, expected);
        return;
    }
    // A tablet cannot use a loopback address or, often, the host name: a network address.
    QVector<QHostAddress> networkAddresses;
    for (const QHostAddress& candidate : QNetworkInterface::allAddresses()) {
        // The choice is narrowed to IPv4 without loopback and link-local, the addresses another
        // device on the network could use.
        if (candidate.protocol() == QAbstractSocket::IPv4Protocol && !candidate.isLoopback() &&
            !candidate.isLinkLocal())
            networkAddresses << candidate;
    }
    if (networkAddresses.isEmpty())
        QSKIP("this machine has no network IPv4 address");
    const QUrl parsed(url);
    // Which address is chosen depends on the machine, so any of them will do, and the message
    // shows the URL if none matches.
    QVERIFY2(networkAddresses.contains(QHostAddress(parsed.host())), qPrintable(url));
    QCOMPARE(parsed.port(), 8080);
}

void FormTest::statusFollowsTheArea() {
    Harness h;
    QVERIFY(h.form->Form_Load());
    h.loop.tmrF4Dat()->stop(); // ticks are driven by hand
    // A tick without an area is no error: the window simply stays as it was loaded.
    h.loop.tmrF4Dat_Timer(0);
    QCOMPARE(h.form->lblF4Dat(0)->text(), QStringLiteral("Falcon Inactive"));

    test::TestArea area(h.areaName, kOpenFalconSize);
    // The area appeared between two ticks, and the next one finds it without any restart.
    h.loop.tmrF4Dat_Timer(0);
    QLabel* status = h.form->lblF4Dat(0);
    QCOMPARE(status->text(), QStringLiteral("Zavrix"));
    QCOMPARE(textColour(status), QColor(0, 255, 0));
    QVERIFY(status->font().bold());
    QVERIFY(h.state.simActive());
    // One line per change, not per tick.
    QCOMPARE(h.lines, (QStringList{QStringLiteral("status: Falcon Inactive"),
                                   QStringLiteral("status: Zavrix (simulator active)")}));
}

// Regression: after the simulator quit, the window stayed "Zavrix" in green and said nothing
// else while /api/status said "inactive".
void FormTest::servicesLineSaysWhenTheSimulatorFreezesAndQuits() {
    Harness h;
    // Held by pointer, so that the test can take the area away and make it again while the window
    // runs.
    auto area = std::make_unique<test::TestArea>(h.areaName, kOpenFalconSize);
    QVERIFY(h.form->Form_Load());
    h.form->show();
    QLabel* line = h.form->lblServices();
    QLabel* status = h.form->lblF4Dat(0);
    // The timer runs in this test, so the states are waited for. The ages in the texts come from
    // h.now, which stands still until the test moves it, and so they can be compared exactly.
    QTRY_COMPARE_WITH_TIMEOUT(status->toolTip(), QStringLiteral("Simulator active"), kWaitMs);
    QCOMPARE(status->text(), QStringLiteral("Zavrix"));
    QVERIFY(!line->isVisible());

    // No change for 4.5 s on the server's clock: frozen, counted from the last change.
    h.now += 4500ms;
    // 4.5 s shows as 4: the seconds are cut, not rounded.
    QTRY_COMPARE_WITH_TIMEOUT(line->text(), QStringLiteral("frozen 4 s"), kWaitMs);
    QVERIFY(line->isVisible());
    QCOMPARE(status->toolTip(),
             QStringLiteral("Simulator frozen for 4 s: the area has not changed"));

    area.reset(); // the simulator quits: the name goes
    // The wait is for the beginning of the text alone; the next line then checks the number, which
    // is 0 because the clock has not moved since the area went.
    QTRY_VERIFY_WITH_TIMEOUT(line->text().startsWith(QStringLiteral("Simulator gone ")), kWaitMs);
    QCOMPARE(line->text(), QStringLiteral("Simulator gone 0 s ago"));
    QCOMPARE(status->toolTip(),
             QStringLiteral("Simulator gone 0 s ago: values are the last ones read"));
    // Counted up on the server's clock while the state lasts.
    h.now += 12s;
    // The clock moved by 12 s in one step, and the next tick brings the text up to date.
    QTRY_COMPARE_WITH_TIMEOUT(line->text(), QStringLiteral("Simulator gone 12 s ago"), kWaitMs);
    QCOMPARE(status->toolTip(),
             QStringLiteral("Simulator gone 12 s ago: values are the last ones read"));
    // The caption and SimActive stay as clients know them.
    QCOMPARE(status->text(), QStringLiteral("Zavrix"));
    QCOMPARE(textColour(status), QColor(0, 255, 0));
    // The simulator is gone, yet simActive() stays true and the caption stays green; just the
    // services line and the tooltip tell the difference.
    QVERIFY(h.state.simActive());

    // The simulator starts again: nothing is added while the area changes.
    area = std::make_unique<test::TestArea>(h.areaName, kOpenFalconSize);
    // The line goes away as a whole when its last text does.
    QTRY_VERIFY_WITH_TIMEOUT(!line->isVisible(), kWaitMs);
    QCOMPARE(line->text(), QString());
    QCOMPARE(status->toolTip(), QStringLiteral("Simulator active"));
    // One entry for each change of state. The counted seconds are left out of these lines, since
    // they would otherwise add one every second.
    QCOMPARE(h.lines, (QStringList{QStringLiteral("status: Falcon Inactive"),
                                   QStringLiteral("status: Zavrix (simulator active)"),
                                   QStringLiteral("status: simulator frozen: the area has not "
                                                  "changed"),
                                   QStringLiteral("status: simulator gone: values are the last "
                                                  "ones read"),
                                   QStringLiteral("status: simulator active")}));
}

void FormTest::terminateAndCloseBoxShutDown_data() {
    QTest::addColumn<bool>("viaButton");
    QTest::newRow("terminate button") << true;
    QTest::newRow("close box") << false;
}

void FormTest::terminateAndCloseBoxShutDown() {
    QFETCH(bool, viaButton);
    Harness h;
    test::TestArea area(h.areaName, kOpenFalconSize);
    QVERIFY(h.form->Form_Load());
    h.form->show();
    h.loop.tmrF4Dat_Timer(0);
    // Makes sure that there is a view to let go of; without this the check after the shutdown
    // would prove nothing.
    QVERIFY(h.link.holdsView());

    if (viaButton)
        QTest::mouseClick(h.form->cmdF4Dat(), Qt::LeftButton);
    else
        h.form->close();
    // Both ways out give the normal code, and give it once. The process goes on because the exit
    // is a callback here.
    QCOMPARE(h.exitCodes, std::vector<int>{exitcode::Normal});
    QVERIFY(!h.loop.tmrF4Dat()->isActive());
    QVERIFY(!h.link.holdsView());
    QVERIFY(h.reporter.reports.empty());
    // A second way out does not run the shutdown twice.
    h.loop.ShutdownServer(exitcode::Normal);
    // Still one code after the second call, though the timer and the view are already gone.
    QCOMPARE(h.exitCodes.size(), 1u);
}

void FormTest::fifthFailedTickEndsTheProgram() {
    Harness h;
    test::TestArea area(h.areaName, kOpenFalconSize);
    QVERIFY(h.form->Form_Load());
    h.loop.tmrF4Dat()->stop();
    // The first tick takes hold of the area, so the failures below happen with a view held.
    h.loop.tmrF4Dat_Timer(0);
    for (int failure = 1; failure <= 5; ++failure) {
        // A good tick before each failure shows that success does not set the count back: five
        // failures in all end the program, not five in a row.
        h.loop.tmrF4Dat_Timer(0);
        // Makes the next tick fail, and no more than that one.
        h.link.failNextTickForTest(Failure{QStringLiteral("Bad copy"), 5, {}, {}, 0});
        h.loop.tmrF4Dat_Timer(0);
        // True for failures 1 to 4 and false at the fifth, so this fails for an exit that comes
        // too early as well as for one that is missing.
        QCOMPARE(h.exitCodes.empty(), failure < 5);
    }
    QCOMPARE(h.exitCodes, std::vector<int>{exitcode::FailureShutdown});
    // Each failure is reported, the last one included, before the view is let go.
    QCOMPARE(h.reporter.reports.size(), 5u);
    QVERIFY(!h.link.holdsView());
}

void FormTest::noTickRunsWhileAReportIsOpen() {
    Harness h;
    test::TestArea area(h.areaName, kOpenFalconSize);
    QVERIFY(h.form->Form_Load());
    h.loop.tmrF4Dat()->stop();
    h.loop.tmrF4Dat_Timer(0);
    int nestedTicks = 0;
    // Timer events delivered by the box's own event loop, each of which would fail.
    h.reporter.whileShowing = [&] {
        // Ten is more than the five failures that end the program, so if these ticks ran, the
        // count and the exit codes below would show it.
        for (int i = 0; i < 10; ++i) {
            h.link.failNextTickForTest(Failure{QStringLiteral("Bad copy"), 5, {}, {}, 0});
            h.loop.tmrF4Dat_Timer(0);
            ++nestedTicks;
        }
    };
    h.link.failNextTickForTest(Failure{QStringLiteral("Bad copy"), 5, {}, {}, 0});
    // This tick fails and opens the report, during which the callback above runs.
    h.loop.tmrF4Dat_Timer(0);
    // Shows that the callback did run; without it, the checks that follow would pass for nothing.
    QCOMPARE(nestedTicks, 10);
    QCOMPARE(h.link.tickErrorCount(), 1);
    QCOMPARE(h.reporter.reports.size(), 1u);
    QVERIFY(h.exitCodes.empty());
}

void FormTest::secondInstanceIsRefused() {
    Harness h(/*duplicate=*/true);
    // The refusal comes out of loading itself, so the caller knows not to show the window.
    QVERIFY(!h.form->Form_Load());
    QCOMPARE(h.exitCodes, std::vector<int>{exitcode::Duplicate});
    QCOMPARE(h.reporter.reports.size(), 1u);
    QCOMPARE(h.reporter.reports[0], reports::duplicateExecution());
    // The ticks were not started, so the refused instance does not read the area beside the first
    // one.
    QVERIFY(!h.loop.tmrF4Dat()->isActive());
}

void FormTest::numbersIgnoreTheLocale() {
    // The test runs with LC_ALL=de_DE.UTF-8; QApplication has applied it to the C library.
    pinNumericLocale();
    char text[16];
    // snprintf takes its decimal sign from the C library's locale, which would give "1,25" for
    // German.
    std::snprintf(text, sizeof text, "%.2f", 1.25);
    QCOMPARE(QByteArray(text), QByteArray("1.25"));
    QCOMPARE(QString::number(1.25), QStringLiteral("1.25"));
    // This one follows Qt's default locale, which is separate from the C library's, so both have
    // to be pinned.
    QCOMPARE(QLocale().toString(1.25), QStringLiteral("1.25"));
}

// Regression: a server set to OF reading a BMS2 area showed "Zavrix" and nothing else; the
// only hint was a line on standard error.
void FormTest::shortAreaForTheModelShowsInTheStatusTooltip() {
    Harness h;
    QVERIFY(h.form->Form_Load());
    h.loop.tmrF4Dat()->stop(); // ticks are driven by hand
    test::TestArea area(h.areaName, kBms2Size);
    // The model is still OF, whose record of 1948 bytes does not fit into the 1320 bytes of this
    // area. The tick goes through all the same, so the caption alone would not tell.
    h.loop.tmrF4Dat_Timer(0);
    QLabel* status = h.form->lblF4Dat(0);
    QCOMPARE(status->text(), QStringLiteral("Zavrix"));
    QVERIFY2(status->toolTip().startsWith(
                 QStringLiteral("the shared memory holds 1320 bytes but the OF record needs 1948; "
                                "is the simulator BMS 2.x?")),
             qPrintable(status->toolTip()));

    // Choosing the simulator's model clears it at the next tick, and the wrong one brings it back.
    QComboBox* list = h.form->cboF4Dat();
    list->setCurrentIndex(1);
    h.form->cboF4Dat_LostFocus(0);
    // The BMS2 record is exactly as long as the area, so the warning goes and the usual tooltip
    // returns.
    h.loop.tmrF4Dat_Timer(0);
    QCOMPARE(status->toolTip(), QStringLiteral("Simulator active"));
    list->setCurrentIndex(2);
    h.form->cboF4Dat_LostFocus(0);
    h.loop.tmrF4Dat_Timer(0);
    // The AF record needs 1948 bytes, as the OF one does, so the area is too short again.
    QVERIFY2(status->toolTip().contains(QStringLiteral("the AF record needs 1948")),
             qPrintable(status->toolTip()));
    QCOMPARE(status->text(), QStringLiteral("Zavrix"));
}

// The window with the real web service behind it: the pairing code shows in the services line
// while a page asks, and the button forgets the page the user paired, after asking, so that
// its token is refused by the running server at once.
void FormTest::forgettingPairedDevicesRefusesThemInTheRunningServer() {
    QTemporaryDir stateHome;
    // A variable that is not set gives a null array, a set but empty one does not, and the guard
    // below tells the two apart when it puts things back.
    const QByteArray stateBefore = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome.path()));
    // A failed check returns from the test at once, and the guard still restores the variable
    // then, for the tests that follow.
    const auto restore = qScopeGuard([&] {
        if (stateBefore.isNull())
            qunsetenv("XDG_STATE_HOME");
        else
            qputenv("XDG_STATE_HOME", stateBefore);
    });
    // Built after the variable is set, so the real web channel keeps its devices in the temporary
    // folder and not in the user's. Declared after the guard too, so it is destroyed before the
    // variable is put back and the folder removed.
    Harness h(false, true);
    QVERIFY(h.loadAndActivate());
    h.channels.startAll();
    // The service is there once the channels have been started, and the button's callback needs
    // it.
    QVERIFY(h.web->service());
    frmF4Dat& f = *h.form;
    QPushButton* forget = f.cmdForgetDevices();
    QVERIFY(forget->isVisible());
    QCOMPARE(forget->text(), QStringLiteral("Forget paired devices"));
    // The button must be inside the fixed window and lie over neither the button that ends the
    // server nor the model frame.
    QVERIFY(f.rect().contains(forget->geometry()));
    QVERIFY(!forget->geometry().intersects(f.cmdF4Dat()->geometry()));
    QVERIFY(!forget->geometry().intersects(f.fraF4Dat(1)->geometry()));

    const quint16 port = h.web->service()->port();
    // Sends one request written out by hand. Without a token there is no Authorization line, as
    // from a page that has not paired yet.
    auto post = [port](const QByteArray& path, const QByteArray& body,
                       const QByteArray& token = {}) {
        QByteArray request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!token.isEmpty())
            request += "Authorization: Bearer " + token + "\r\n";
        return test::httpExchange(port, request +
                                            "Content-Length: " + QByteArray::number(body.size()) +
                                            "\r\nConnection: close\r\n\r\n" + body);
    };
    // An empty body asks for a pairing code. The answer does not carry the code to the page's
    // user: it is read in the window.
    QCOMPARE(post("/api/pair", "").status, 200);
    static const QRegularExpression shown(
        QStringLiteral("pairing code (\\d{6}) for 127\\.0\\.0\\.1"));
    QRegularExpressionMatch code;
    // The window may show the code a moment after the answer, so the line is polled until the
    // pattern, six digits and the asking address, matches.
    QVERIFY(test::waitUntil([&] {
        code = shown.match(f.lblServices()->text());
        return code.hasMatch();
    }));
    QVERIFY(f.lblServices()->isVisible());
    const test::HttpAnswer paired =
        post("/api/pair", "{\"code\":\"" + code.captured(1).toLatin1() + "\"}");
    QCOMPARE(paired.status, 200);
    // The text before the token is 10 characters long, counting the brace, the quotes and the
    // colon, so the token starts at index 10.
    const QByteArray token = paired.body.mid(10, 43); // {"token":"...43 characters..."}
    QVERIFY(test::waitUntil(
        [&] { return !f.lblServices()->text().contains(QLatin1String("pairing code")); }));
    // Shows that the token works before anything is forgotten, so the refusal at the end must come
    // from the button.
    QCOMPARE(post("/api/input", R"({"press":"SimICPTILS"})", token).status, 200);

    // No: nothing is forgotten.
    forget->click();
    // confirmAnswer starts as false, so this first click is a user who says no: the question is
    // asked, and there is no report.
    QCOMPARE(h.questions.size(), 1);
    QVERIFY(h.questions[0].startsWith(
        QStringLiteral("Forget paired devices|Forget every device paired to press controls?")));
    QVERIFY(h.reporter.reports.empty());
    // The same token is still good after the refusal.
    QCOMPARE(post("/api/input", R"({"press":"SimICPTILS"})", token).status, 200);

    h.confirmAnswer = true;
    forget->click();
    QCOMPARE(h.questions.size(), 2);
    QCOMPARE(h.reporter.reports.size(), std::size_t(1));
    // The count in the message is 1 because one page was paired above.
    QCOMPARE(h.reporter.reports[0],
             (ErrorReport{QStringLiteral("Forgot 1 paired device: they must pair again to press "
                                         "controls."),
                          QStringLiteral("Forget paired devices")}));
    // The same request and token as before, to a server that has run on without a restart.
    QCOMPARE(post("/api/input", R"({"press":"SimICPTILS"})", token).status, 401);
    // The stored list is gone too, so that the device does not come back when the server is
    // started again.
    QVERIFY(!QFileInfo::exists(stateHome.filePath(QStringLiteral("zavrix/devices"))));
    h.channels.stopAll();
}

// Unlike a test of programs alone, this one shows widgets and so needs the full QApplication that
// this macro makes.
QTEST_MAIN(FormTest)
#include "frmf4dat_test.moc"
