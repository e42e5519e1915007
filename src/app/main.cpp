// Main: starts the server, shows the window and hands over to its event loop.

#include "announce/announcechannel.h"
#include "app/frmf4dat.h"
#include "app/messageboxreporter.h"
#include "app/processcontrol.h"
#include "app/reporters.h"
#include "app/serveroptions.h"
#include "app/singleinstance.h"
#include "automation/automationchannel.h"
#include "common/heaptrim.h"
#include "flightdata/posixsharedmemory.h"
#include "flightdata/recordchanges.h"
#include "input/inputchannel.h"
#include "mirrorreceiver/mirrorchannel.h"
#include "mqtt/mqttchannel.h"
#include "net/hostinfo.h"
#include "net/tcpchannel.h"
#include "panels/panelschannel.h"
#include "recorder/recorderchannel.h"
#include "server/channelset.h"
#include "server/exitcodes.h"
#include "server/refreshloop.h"
#include "web/webchannel.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QLineEdit>
#include <QSlider>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace zavrix;

namespace {

QStringList argumentsOf(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

bool hasDisplay() {
    return !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// Every line the running server prints starts with what it is about ("status: ",
// "listening: ", "web: ", "mqtt: ", "report: ", "automation: ", "lock: "), so that scripts can
// pick out theirs; state on standard output, trouble on standard error.
void printLine(const QString& line, FILE* stream) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

void printStateLine(const QString& line) {
    printLine(line, stdout);
}

// Said under a refused second start's report: with nothing to press, the user needs to know
// which server to stop.
QString runningInstanceText(const SingleInstance& instance) {
    return instance.holderPid() > 0
               ? QStringLiteral("  The running server is process %1; its lock file is %2.")
                     .arg(instance.holderPid())
                     .arg(instance.lockPath())
               : QStringLiteral("  The running server holds the lock file %1.")
                     .arg(instance.lockPath());
}

// The start options act as the user would: through the controls and their events.
void applyStartOptions(frmF4Dat& form, const ServerOptions& options) {
    if (options.model) {
        form.cboF4Dat()->setCurrentIndex(static_cast<int>(*options.model));
        form.cboF4Dat_LostFocus(0);
    }
    if (options.intervalMs) {
        form.sldF4Dat()->setValue(*options.intervalMs);
        form.sldF4Dat_Click(0);
    }
    if (options.tcp.portText)
        form.fldPort()->setText(*options.tcp.portText);
    if (options.tcp.transmit) {
        form.chkF4Dat()->setChecked(true);
        form.chkF4Dat_Click(0);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Before anything large is allocated: a crowd of web clients or a huge bus message must
    // not leave the process larger for good.
    fixLargeAllocationThreshold();
    const ParsedCommandLine parsed = parseCommandLine(argumentsOf(argc, argv));
    maskMqttPassword(argc, argv);
    if (parsed.helpShown) {
        std::fputs(parsed.helpText.toLocal8Bit().constData(), stdout);
        return exitcode::Normal;
    }
    if (!parsed.error.isEmpty()) {
        std::fprintf(stderr, "zavrix-server: %s (see --help)\n",
                     parsed.error.toLocal8Bit().constData());
        return exitcode::Usage;
    }
    const ServerOptions& options = parsed.options;
    const bool headless = options.headless || !hasDisplay();
    if (headless)
        qputenv("QT_QPA_PLATFORM", "offscreen");

    // A client that vanishes while we write to it must cost us that connection only.
    std::signal(SIGPIPE, SIG_IGN);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zavrix-server"));
    QApplication::setApplicationVersion(QStringLiteral(ZAVRIX_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);
    pinNumericLocale();
    // Watched from the start: a SIGTERM while the window loads or the bus connects must end the
    // server cleanly too, not by the signal's default action. It is acted on from the event
    // loop, by which time the refresh loop exists.
    RefreshLoop* refresh = nullptr;
    std::function<void(int)> exitServer = &endProcessNow;
    TerminationSignals terminationSignals([&refresh, &exitServer] {
        if (refresh)
            refresh->ShutdownServer(exitcode::Normal);
        else
            exitServer(exitcode::Normal);
    });

    FlightDataState state;
    PosixSharedMemory area(options.shmName.toStdString());
    ConsoleReporter consoleReporter;
    MessageBoxReporter boxReporter;
    ErrorReporter& reporter = headless ? static_cast<ErrorReporter&>(consoleReporter) : boxReporter;
    SharedMemoryLink link(state, area, reporter);
    // After every tick, the channels that push values learn what changed.
    RecordChangeDetector changes(state);
    QObject::connect(&link, &SharedMemoryLink::tickEnded, &changes, &RecordChangeDetector::update);
    SingleInstance instance;
    RefreshLoop loop(link, reporter, [&exitServer](int exitCode) { exitServer(exitCode); });
    refresh = &loop;

    // The channels start in this order; it is also the order of their parts of the services
    // line and of their members of /api/status.
    ChannelSet channels(reporter, [](const QString& line) { printLine(line, stderr); });
    channels.follow(changes);
    const ChannelContext context{state, reporter, headless ? LineSink(printStateLine) : nullptr};
    TcpChannel& tcp = channels.add(std::make_unique<TcpChannel>(state, reporter));
    // Before the sources that hand it actions (the web, MQTT, the panels), so that it is let go
    // after them; before automation, whose start claims the bus name, so that a client the name
    // starts the server for finds /Zavrix/Input there already. No link toward
    // zavrix-bridge.exe --input is made here yet: the channel says "absent".
    InputChannel& input = channels.add(std::make_unique<InputChannel>(
        context, options.input, QDBusConnection::sessionBus(), nullptr));
    WebChannel& web = channels.add(
        std::make_unique<WebChannel>(context, options.web,
                                     WebStatus{[&loop] { return loop.interval(); },
                                               [&changes] { return changes.liveStatus(); },
                                               {},
                                               [&channels] { return channels.statusMembers(); }}));
    MqttChannel& mqtt = channels.add(std::make_unique<MqttChannel>(context, options.mqtt));
    PanelsChannel& panels = channels.add(std::make_unique<PanelsChannel>(context, options.panels));
    // Without --keys or --input-listen the sources answer that input is not set up.
    if (options.input.asked()) {
        web.setInputHandlers({input.actionHandler(), input.releaseHandler(),
                              [&input] { return input.router().boundActions(); }});
        mqtt.setInputHandlers(input.actionHandler(), input.releaseHandler());
        panels.setActionHandlers(input.actionHandler(), input.releaseHandler());
        // Boards usually greet before the pilot starts the simulator with its bridge: their
        // switches' positions were refused then, and are said again once it is there.
        input.router().onBridgeConnected([&panels] { panels.hub().bridgeConnected(); });
    }
    channels.add(std::make_unique<MirrorChannel>(context, options.mirror));
    channels.add(std::make_unique<AutomationChannel>(context, QDBusConnection::sessionBus()));
    RecorderChannel& recorder =
        channels.add(std::make_unique<RecorderChannel>(context, options.record));
    // Every action the router answers goes into the flight being recorded, refused ones too:
    // a recording then shows what a panel or a page tried, and why nothing happened.
    if (options.input.asked() && !options.record.folder.isEmpty())
        input.router().onHandled(
            [&recorder](const ActionRequest& request, const ActionAnswer& answer) {
                recording::Action action;
                action.source = request.source;
                action.action = request.action;
                action.kind =
                    request.kind == ActionRequest::Kind::Press      ? recording::Action::Kind::Press
                    : request.kind == ActionRequest::Kind::HoldDown ? recording::Action::Kind::Down
                                                                    : recording::Action::Kind::Up;
                action.accepted = answer.accepted;
                action.reason = answer.reason;
                recorder.recordAction(std::move(action));
            });
    // Last: it announces the endpoints of every channel before it. The QR code is drawn only for
    // a person at a terminal, never into a log or a pipe.
    AnnounceChannel& announce = channels.add(std::make_unique<AnnounceChannel>(
        context, channels,
        AnnounceChannel::Setup{options.announce, QStringLiteral(ZAVRIX_VERSION), localHostName(),
                               headless && ::isatty(STDOUT_FILENO) == 1}));
    exitServer = channels.exitThrough([&instance](int exitCode) {
        if (exitCode == exitcode::Duplicate)
            printLine(runningInstanceText(instance), stderr);
        endProcessNow(exitCode);
    });

    FormServices services{state,      link,
                          reporter,   tcp.server(),
                          loop,       [&instance] { return instance.anotherInstanceRunning(); },
                          exitServer, headless ? LineSink(printStateLine) : nullptr,
                          &changes};
    services.channels = &channels;
    services.dashboardUrls = [&announce] { return announce.dashboardUrls(); };
    if (options.web.input)
        services.forgetPairedDevices = [&web] {
            // A service that could not listen has no tokens in memory: its file is all there is.
            WebInput* input = web.service() ? web.service()->input() : nullptr;
            return input ? input->forgetPairedDevices()
                         : InputTokens::forgetDevices(InputTokens::defaultDevicesPath());
        };
    frmF4Dat form(std::move(services));
    boxReporter.setParent(&form);
    if (!form.Form_Load())
        return exitcode::FailureShutdown; // not reached: the load ended the process

    applyStartOptions(form, options);
    form.show();
    channels.startAll();
    return application.exec();
}
