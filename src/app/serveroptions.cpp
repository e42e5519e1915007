#include "serveroptions.h"

#include "posixsharedmemory.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

#include <cstring>

namespace zavrix {

ParsedCommandLine parseCommandLine(const QStringList& arguments, const QString& mqttPassword) {
    ParsedCommandLine result;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Republishes the flight-data record of a Falcon 4 family simulator, read from its\n"
        "shared memory, as text frames over TCP and as clsFlightData objects on the D-Bus\n"
        "session bus (name Zavrix.DataServer).\n"
        "\n"
        "Without a display (or with --headless) the window runs off screen: error reports go\n"
        "to standard error and are answered OK at once, and every change of the simulator\n"
        "status, the listening state and the connection count prints one line.\n"
        "SIGINT and SIGTERM shut the server down like the terminate button.\n"
        "\n"
        "With --mqtt the record is also published to an MQTT broker, one retained topic per\n"
        "value (BASE/KIAS, BASE/Bearing/3, ...), changed values only. A user name goes in the\n"
        "URL (mqtt://user@host); its password is best given in ZAVRIX_MQTT_PASSWORD, as\n"
        "command lines can be read by other users.\n"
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
    const QCommandLineOption mqtt(
        QStringLiteral("mqtt"),
        QStringLiteral("Publish to the MQTT broker at mqtt://[user@]host[:port] (port 1883) or "
                       "mqtts://[user@]host[:port] (TLS, port 8883)."),
        QStringLiteral("URL"));
    const QCommandLineOption mqttTopic(
        QStringLiteral("mqtt-topic"),
        QStringLiteral("Topic every MQTT topic starts with (default zavrix)."),
        QStringLiteral("BASE"));
    const QCommandLineOption mqttClientId(
        QStringLiteral("mqtt-client-id"),
        QStringLiteral("MQTT client id (default zavrix-<host name>-<process id>)."),
        QStringLiteral("ID"));
    const QCommandLineOption mqttQos(QStringLiteral("mqtt-qos"),
                                     QStringLiteral("MQTT quality of service, 0 (default) or 1."),
                                     QStringLiteral("0|1"));
    const QCommandLineOption mqttCa(
        QStringLiteral("mqtt-ca"),
        QStringLiteral("CA certificates (PEM) for an mqtts:// broker instead of the system's."),
        QStringLiteral("FILE"));
    parser.addOptions({help, version, headless, transmit, port, model, interval, shmName, mqtt,
                       mqttTopic, mqttClientId, mqttQos, mqttCa});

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

    if (!parser.isSet(mqtt)) {
        for (const QCommandLineOption* option : {&mqttTopic, &mqttClientId, &mqttQos, &mqttCa}) {
            if (parser.isSet(*option)) {
                result.error =
                    QStringLiteral("--%1 needs --mqtt URL").arg(option->names().constFirst());
                return result;
            }
        }
        return result;
    }
    BrokerUrlResult broker = parseBrokerUrl(parser.value(mqtt), mqttPassword);
    if (!broker.settings) {
        result.error = broker.error;
        return result;
    }
    BrokerSettings& settings = *broker.settings;
    if (parser.isSet(mqttTopic)) {
        settings.topicBase = parser.value(mqttTopic);
        if (const QString why = topicBaseError(settings.topicBase); !why.isEmpty()) {
            result.error = why;
            return result;
        }
    }
    if (parser.isSet(mqttClientId)) {
        settings.clientId = parser.value(mqttClientId);
        if (const QString why = clientIdError(settings.clientId); !why.isEmpty()) {
            result.error = why;
            return result;
        }
    }
    if (parser.isSet(mqttQos)) {
        const QString qos = parser.value(mqttQos);
        if (qos != QLatin1String("0") && qos != QLatin1String("1")) {
            result.error = QStringLiteral("--mqtt-qos must be 0 or 1, not \"%1\"").arg(qos);
            return result;
        }
        settings.qos = qos.toInt();
    }
    if (parser.isSet(mqttCa)) {
        if (!settings.tls) {
            result.error = QStringLiteral("--mqtt-ca needs an mqtts:// URL");
            return result;
        }
        settings.caFile = parser.value(mqttCa);
        const QFileInfo file(settings.caFile);
        if (!file.isFile() || !file.isReadable()) {
            result.error =
                QStringLiteral("--mqtt-ca: cannot read the file \"%1\"").arg(settings.caFile);
            return result;
        }
    }
    options.mqtt = std::move(settings);
    return result;
}

void maskMqttPassword(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        char* url = nullptr;
        if (std::strcmp(argv[i], "--mqtt") == 0 && i + 1 < argc)
            url = argv[++i];
        else if (std::strncmp(argv[i], "--mqtt=", 7) == 0)
            url = argv[i] + 7;
        if (!url)
            continue;
        char* authority = std::strstr(url, "://");
        if (!authority)
            continue;
        authority += 3;
        char* const authorityEnd = authority + std::strcspn(authority, "/?#");
        // The user part ends at the last "@" before the path; the password follows its ":".
        char* at = nullptr;
        for (char* c = authority; c < authorityEnd; ++c) {
            if (*c == '@')
                at = c;
        }
        if (!at)
            continue;
        char* colon = static_cast<char*>(
            std::memchr(authority, ':', static_cast<std::size_t>(at - authority)));
        if (!colon)
            continue;
        for (char* c = colon + 1; c < at; ++c)
            *c = '*';
    }
}

} // namespace zavrix
