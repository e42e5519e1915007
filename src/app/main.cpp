// Main: starts the server, shows the window and hands over to its event loop.

#include "app/dashboardaddress.h"
#include "app/frmf4dat.h"
#include "app/messageboxreporter.h"
#include "app/mirrorservice.h"
#include "app/processcontrol.h"
#include "app/reporters.h"
#include "app/serveroptions.h"
#include "app/singleinstance.h"
#include "automation/automationhost.h"
#include "common/heaptrim.h"
#include "flightdata/posixsharedmemory.h"
#include "flightdata/recordchanges.h"
#include "mqtt/mqttpublisher.h"
#include "net/connectionserver.h"
#include "panels/panelhub.h"
#include "web/webservice.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QLineEdit>
#include <QSlider>
#include <QTimer>

#include <csignal>
#include <cstdio>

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
void printLine(const QString& line, FILE* stream = stdout) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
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

// The web service is optional: a port it cannot open is reported and the rest goes on.
std::unique_ptr<WebService>
startWebService(const WebEndpoint& endpoint, const std::optional<QString>& webRoot,
                const FlightDataState& state, RecordChangeDetector& changes, const frmF4Dat& form,
                const ConnectionServer& server, const PanelHub& panels, const MirrorService* mirror,
                ErrorReporter& reporter, bool headless) {
    auto web = std::make_unique<WebService>(
        state, WebStatusSources{[&form] { return form.tmrF4Dat()->interval(); },
                                [&server] { return server.connectionCount(); },
                                [&changes] { return changes.liveStatus(); },
                                {},
                                [&panels] { return panels.statusJson(); },
                                [mirror] { return mirror ? mirror->mirroredFrom() : QString(); }});
    if (webRoot)
        web->setWebRoot(*webRoot);
    // The port is in range: the command line refused any other.
    if (!web->start(endpoint.address, static_cast<quint16>(endpoint.port))) {
        reporter.show(reports::general(
            QStringLiteral("The web service cannot listen on port %1: %2\rThe server goes on "
                           "without it.")
                .arg(endpoint.port)
                .arg(web->errorString())));
        return nullptr;
    }
    QObject::connect(&changes, &RecordChangeDetector::changed, web.get(), &WebService::publish);
    QObject::connect(&changes, &RecordChangeDetector::stillTick, web.get(), &WebService::stillTick);
    if (headless)
        printLine(QStringLiteral("web: ") + dashboardUrl(endpoint.address, web->port()));
    return web;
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
    if (options.portText)
        form.fldPort()->setText(*options.portText);
    if (options.transmit) {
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
    // loop, by which time the window exists.
    frmF4Dat* window = nullptr;
    TerminationSignals terminationSignals([&window] {
        if (window)
            window->ShutdownServer(exitcode::Normal);
        else
            endProcessNow(exitcode::Normal);
    });

    FlightDataState state;
    PosixSharedMemory area(options.shmName.toStdString());
    ConsoleReporter consoleReporter;
    MessageBoxReporter boxReporter;
    ErrorReporter& reporter = headless ? static_cast<ErrorReporter&>(consoleReporter) : boxReporter;
    SharedMemoryLink link(state, area, reporter);
    // After every tick, the subsystems that push values learn what changed.
    RecordChangeDetector changes(state);
    QObject::connect(&link, &SharedMemoryLink::tickEnded, &changes, &RecordChangeDetector::update);
    std::unique_ptr<MqttPublisher> mqtt;
    std::unique_ptr<MirrorService> mirror;
    ConnectionServer server(state, reporter);
    SingleInstance instance;

    FormServices services{
        state,
        link,
        reporter,
        server,
        [&instance] { return instance.anotherInstanceRunning(); },
        [&mqtt, &mirror, &instance](int exitCode) {
            if (exitCode == exitcode::Duplicate)
                printLine(runningInstanceText(instance), stderr);
            // The mirrored areas go with the server: left behind, they would show the last
            // flight as if the simulator still ran.
            if (mirror)
                mirror->stop();
            // Panels read "offline" now, not after the broker's keep-alive.
            if (mqtt)
                mqtt->stop();
            endProcessNow(exitCode);
        },
        headless ? std::function<void(const QString&)>([](const QString& line) { printLine(line); })
                 : nullptr};
    services.changes = &changes;
    frmF4Dat form(std::move(services));
    window = &form;
    boxReporter.setParent(&form);
    if (!form.Form_Load())
        return exitcode::FailureShutdown; // not reached: the load ended the process

    applyStartOptions(form, options);
    form.show();

    // Boards on serial lines and UDP ports; each problem is a line, and the rest goes on.
    PanelHub panels(state, [headless](const QString& line) {
        if (headless)
            printLine(line);
        else
            qInfo("%s", qUtf8Printable(line));
    });
    QObject::connect(&changes, &RecordChangeDetector::changed, &panels, &PanelHub::recordChanged);
    QObject::connect(&changes, &RecordChangeDetector::stillTick, &panels, &PanelHub::stillTick);
    QObject::connect(&panels, &PanelHub::connectedCountChanged, &form, [&form](int count) {
        form.showPanelState(QStringLiteral("%1 connected").arg(count));
    });
    for (const PanelSerialEndpoint& endpoint : options.panels)
        panels.addSerial(endpoint);
    for (const PanelUdpEndpoint& endpoint : options.panelListens) {
        if (!panels.listenUdp(endpoint))
            reporter.show(reports::general(
                QStringLiteral("Panels cannot listen on UDP port %1: %2\rThe server goes on "
                               "without it.")
                    .arg(endpoint.port)
                    .arg(panels.errorString())));
        else if (headless)
            printLine(QStringLiteral("panels: listening on udp port %1").arg(panels.udpPort()));
    }
    if (!options.panels.empty() || !options.panelListens.empty())
        form.showPanelState(QStringLiteral("0 connected"));

    QTimer mirrorStateTimer;
    if (options.mirror) {
        mirror = std::make_unique<MirrorService>(*options.mirror, [headless](const QString& line) {
            if (headless)
                printLine(QStringLiteral("mirror: ") + line);
        });
        if (!mirror->start()) {
            reporter.show(reports::general(
                QStringLiteral("The mirror receiver cannot listen: %1\rThe server goes on "
                               "without it.")
                    .arg(mirror->errorString())));
            form.showMirrorState(QStringLiteral("unavailable"));
            mirror.reset();
        } else {
            const QString listening = QStringLiteral("listening on ") + mirror->listenAddress();
            if (headless)
                printLine(QStringLiteral("mirror: ") + listening +
                          (mirror->authenticated()
                               ? QStringLiteral(", messages authenticated")
                               : QStringLiteral(": no key, so loopback only and messages not "
                                                "authenticated (--mirror-key-file to accept "
                                                "other machines)")));
            const auto showState = [&form, &mirror, listening] {
                const QString from = mirror->mirroredFrom();
                form.showMirrorState(from.isEmpty() ? listening
                                                    : QStringLiteral("mirrored from ") + from);
            };
            showState();
            QObject::connect(&mirrorStateTimer, &QTimer::timeout, &form, showState);
            mirrorStateTimer.start(500);
        }
    }

    std::unique_ptr<WebService> web;
    if (options.web) {
        web = startWebService(*options.web, options.webRoot, state, changes, form, server, panels,
                              mirror.get(), reporter, headless);
        if (web)
            form.showWebAddress(dashboardUrl(options.web->address, web->port()));
    }

    AutomationHost automation(state, reporter, QDBusConnection::sessionBus());
    if (!automation.start())
        printLine(QStringLiteral("automation: unavailable: ") + automation.errorString(), stderr);

    if (options.mqtt) {
        form.showMqttState(QStringLiteral("connecting to ") + options.mqtt->endpoint());
        mqtt = std::make_unique<MqttPublisher>(
            state, *options.mqtt, reporter,
            [&form, headless](const QString& line) {
                if (headless)
                    printLine(line);
                static const QString prefix = QStringLiteral("mqtt: ");
                form.showMqttState(line.startsWith(prefix) ? line.mid(prefix.size()) : line);
            },
            TopicPublisher::JsonDocument(), options.mqttLimits);
        if (!mqtt->start()) {
            // The server goes on without it, as without a broker; the user learns why.
            reporter.show(
                reports::general(QStringLiteral("MQTT is unavailable: ") + mqtt->errorString()));
            form.showMqttState(QStringLiteral("unavailable"));
            mqtt.reset();
        } else {
            QObject::connect(&changes, &RecordChangeDetector::changed, mqtt.get(),
                             &MqttPublisher::recordChanged);
            QObject::connect(&changes, &RecordChangeDetector::stillTick, mqtt.get(),
                             &MqttPublisher::stillTick);
        }
    }
    return application.exec();
}
