#include "serveroptions.h"

#include "posixsharedmemory.h"

#include <QCommandLineParser>
#include <QCoreApplication>

namespace zavrix {

ParsedCommandLine parseCommandLine(const QStringList& arguments) {
    ParsedCommandLine result;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Republishes the flight-data record of a Falcon 4 family simulator, read from its\n"
        "shared memory, as text frames over TCP and as clsFlightData objects on the D-Bus\n"
        "session bus (name Zavrix.DataServer). With --web it also serves a live page, a JSON\n"
        "API and a WebSocket stream of the same values (read-only).\n"
        "\n"
        "Without a display (or with --headless) the window runs off screen: error reports go\n"
        "to standard error and are answered OK at once, and every change of the simulator\n"
        "status, the listening state and the connection count prints one line.\n"
        "SIGINT and SIGTERM shut the server down like the terminate button.\n"
        "\n"
        "Exit status: 0 after a normal shutdown, 1 after a shutdown forced by a failure,\n"
        "2 for a bad command line, 3 when another instance is already running."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("Run without showing the window."));
    const QCommandLineOption transmit(
        QStringLiteral("transmit"),
        QStringLiteral("Tick \"Transmit TCP/IP\" at start: listen for TCP clients."));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Text of the Port box (default 1001)."),
                                  QStringLiteral("N"));
    const QCommandLineOption model(
        QStringLiteral("model"),
        QStringLiteral("Memory model at start: OF (Open Falcon, default), BMS2 (BMS 2.x) "
                       "or AF (Allied Force)."),
        QStringLiteral("OF|BMS2|AF"));
    const QCommandLineOption interval(
        QStringLiteral("interval"),
        QStringLiteral("Refresh interval in milliseconds, 1 to 500 (default 250)."),
        QStringLiteral("MS"));
    const QCommandLineOption shmName(
        QStringLiteral("shm-name"),
        QStringLiteral("Shared-memory area to read (default FalconSharedMemoryArea)."),
        QStringLiteral("NAME"));
    const QCommandLineOption web(
        QStringLiteral("web"),
        QStringLiteral("Serve the live page, /api/flightdata and the /api/stream WebSocket on "
                       "PORT, on every interface or on ADDRESS only (e.g. 127.0.0.1:8080, "
                       "[::1]:8080). Off by default."),
        QStringLiteral("[ADDRESS:]PORT"));
    parser.addOptions({help, version, headless, transmit, port, model, interval, shmName, web});

    if (!parser.parse(arguments)) {
        result.error = parser.errorText();
        return result;
    }
    if (parser.isSet(help) || parser.isSet(version)) {
        result.helpShown = true;
        result.helpText =
            parser.isSet(help)
                ? parser.helpText()
                : QStringLiteral("zavrix-server %1\n").arg(QStringLiteral(ZAVRIX_VERSION));
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.error =
            QStringLiteral("Unexpected argument: %1").arg(parser.positionalArguments().first());
        return result;
    }

    ServerOptions& options = result.options;
    options.headless = parser.isSet(headless);
    options.transmit = parser.isSet(transmit);
    if (parser.isSet(port))
        options.portText = parser.value(port);
    if (parser.isSet(model)) {
        const auto chosen = modelFromCode(parser.value(model).toStdString());
        if (!chosen) {
            result.error = QStringLiteral("--model must be OF, BMS2 or AF, not \"%1\"")
                               .arg(parser.value(model));
            return result;
        }
        options.model = chosen;
    }
    if (parser.isSet(interval)) {
        bool ok = false;
        const int ms = parser.value(interval).toInt(&ok);
        if (!ok || ms < 1 || ms > 500) {
            result.error =
                QStringLiteral(
                    "--interval must be a whole number of milliseconds from 1 to 500, not \"%1\"")
                    .arg(parser.value(interval));
            return result;
        }
        options.intervalMs = ms;
    }
    if (parser.isSet(web)) {
        auto endpoint = parseWebEndpoint(parser.value(web));
        if (const QString* error = std::get_if<QString>(&endpoint)) {
            result.error = *error;
            return result;
        }
        options.web = std::get<WebEndpoint>(endpoint);
    }
    options.shmName =
        parser.isSet(shmName) ? parser.value(shmName) : QString::fromLatin1(kDefaultAreaName);
    // A POSIX shared-memory name is one path component, optionally led by "/".
    const QString bare =
        options.shmName.startsWith(QLatin1Char('/')) ? options.shmName.mid(1) : options.shmName;
    if (bare.isEmpty() || bare.contains(QLatin1Char('/')) || bare == QLatin1String(".") ||
        bare == QLatin1String("..") || bare.toLocal8Bit().size() > 250) {
        result.error =
            QStringLiteral("--shm-name must be a single name without \"/\" inside, not \"%1\"")
                .arg(options.shmName);
        return result;
    }
    return result;
}

} // namespace zavrix
