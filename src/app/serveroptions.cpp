#include "app/serveroptions.h"

#include "app/settingsfile.h"
#include "common/nearestname.h"
#include "common/wholenumber.h"
#include "flightdata/posixsharedmemory.h"

#include "core/mirrorkey.h"
#include "core/mirrorprotocol.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

#include <cstring>
#include <utility>

namespace zavrix {
namespace {

const QString kProgramName = QStringLiteral("zavrix-server");

QString quoted(const QString& value) {
    return QLatin1Char('"') + value + QLatin1Char('"');
}

OptionSpec switchOption(const QString& name, const QString& description,
                        bool ServerOptions::*member) {
    return {name, {}, description, [member](const QString& value, ServerOptions& options) {
                if (value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
                    value == QLatin1String("1"))
                    options.*member = true;
                else if (value.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 ||
                         value == QLatin1String("0"))
                    options.*member = false;
                else
                    return Checked::failure(
                        QStringLiteral("must be true or false, not %1").arg(quoted(value)));
                return accepted();
            }};
}

// An option kept as text: check looks at the value alone; how it fits the other options is
// checked once all are read.
OptionSpec textOption(const QString& name, const QString& valueName, const QString& description,
                      std::optional<QString> ServerOptions::*member,
                      std::function<Checked(const QString&)> check) {
    return {name, valueName, description,
            [member, check](const QString& value, ServerOptions& options) {
                Checked checked = check(value);
                if (checked)
                    options.*member = value;
                return checked;
            }};
}

// An option that may be given more than once; apply adds each value to the ones before.
OptionSpec repeatableOption(const QString& name, const QString& valueName,
                            const QString& description,
                            std::function<Checked(const QString&, ServerOptions&)> apply) {
    OptionSpec option{name, valueName, description, std::move(apply)};
    option.repeatable = true;
    return option;
}

// Adds deadbands or rates to the MQTT limits: later settings of a field win.
Checked addMqttLimits(const Parsed<ValueLimits>& parsed, ServerOptions& options) {
    if (!parsed)
        return Checked::failure(parsed.reason());
    options.mqttLimits.merge(*parsed);
    return accepted();
}

// Accepts the values a parser accepts; the parsed value itself is built once all are read.
template <typename T> Checked checkedBy(const Parsed<T>& parsed) {
    return parsed ? accepted() : Checked::failure(parsed.reason());
}

Checked applyModel(const QString& value, ServerOptions& options) {
    const auto chosen = modelFromCode(value.toStdString());
    if (!chosen)
        return Checked::failure(
            QStringLiteral("must be OF, BMS2 or AF, not %1").arg(quoted(value)));
    options.model = chosen;
    return accepted();
}

Checked applyInterval(const QString& value, ServerOptions& options) {
    const Result<std::uint64_t> ms = readWholeNumber(value.toStdString(), 1, 500);
    if (!ms)
        return Checked::failure(
            QStringLiteral("must be a whole number of milliseconds from 1 to 500, not %1")
                .arg(quoted(value)));
    options.intervalMs = static_cast<int>(*ms);
    return accepted();
}

Checked applyShmName(const QString& value, ServerOptions& options) {
    // A POSIX shared-memory name is one path component, optionally led by "/".
    const QString bare = value.startsWith(QLatin1Char('/')) ? value.mid(1) : value;
    if (bare.isEmpty() || bare.contains(QLatin1Char('/')) || bare == QLatin1String(".") ||
        bare == QLatin1String("..") || bare.toLocal8Bit().size() > 250)
        return Checked::failure(QStringLiteral("must be a single name without \"/\" inside, not %1")
                                    .arg(quoted(value)));
    options.shmName = value;
    return accepted();
}

const OptionSpec* findOption(const QString& name) {
    for (const OptionSpec& option : serverOptionTable()) {
        if (option.name == name)
            return &option;
    }
    return nullptr;
}

QStringList knownKeys() {
    QStringList names;
    for (const OptionSpec& option : serverOptionTable())
        names << option.name;
    return names;
}

// " (did you mean ...?)" for a near slip of a known name, else nothing.
QString suggestion(const QString& given, const QStringList& known, const QString& prefix) {
    const QString near = nearestName(given, known);
    return near.isEmpty() ? QString() : QStringLiteral(" (did you mean %1%2?)").arg(prefix, near);
}

// "3 and 7", "3, 5 and 7".
QString lineList(const std::vector<int>& lines) {
    QString text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text += i + 1 == lines.size() ? QStringLiteral(" and ") : QStringLiteral(", ");
        text += QString::number(lines[i]);
    }
    return text;
}

// "FILE:LINE: " as compilers and editors know it; without the line when it is not known.
QString filePlace(const QString& path, int line) {
    return line > 0 ? QStringLiteral("%1:%2: ").arg(path).arg(line) : path + QStringLiteral(": ");
}

Checked applySettingsFile(const QString& path, bool named, ServerOptions& options) {
    const SettingsFileContents contents = readSettingsFile(path);
    if (!contents.exists)
        return named
                   ? Checked::failure(
                         QStringLiteral("cannot read the settings file %1: no such file").arg(path))
                   : accepted();
    if (contents.errorLine > 0)
        return Checked::failure(filePlace(path, contents.errorLine) + contents.error);
    if (!contents.error.isEmpty())
        return Checked::failure(
            QStringLiteral("cannot read the settings file %1: %2").arg(path, contents.error));
    for (const SettingsEntry& entry : contents.entries) {
        const OptionSpec* option = findOption(entry.key);
        if (!option)
            return Checked::failure(filePlace(path, entry.line) + QStringLiteral("unknown key ") +
                                    quoted(entry.key) + suggestion(entry.key, knownKeys(), {}) +
                                    QStringLiteral("; known keys: ") +
                                    knownKeys().join(QStringLiteral(", ")));
        // QSettings keeps only the last line: values meant to add up would be lost, and of
        // two values the user may well have meant the first.
        if (entry.lines.size() > 1)
            return Checked::failure(
                filePlace(path, entry.lines[1]) + entry.key + QStringLiteral(" is set on lines ") +
                lineList(entry.lines) +
                (option->repeatable
                     ? QStringLiteral("; give its values in one line, separated by commas")
                     : QStringLiteral("; keep one of them")));
        if (const Checked checked = option->apply(entry.value, options); !checked)
            return Checked::failure(filePlace(path, entry.line) + entry.key + QLatin1Char(' ') +
                                    checked.reason());
    }
    return accepted();
}

// QCommandLineParser names the program after QCoreApplication's first argument, which does not
// exist yet when the command line is read: the usage line always names the program.
QString helpTextOf(const QCommandLineParser& parser) {
    const QString text = parser.helpText();
    const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
    return QStringLiteral("Usage: %1 [options]").arg(kProgramName) +
           (lineEnd < 0 ? QStringLiteral("\n") : text.mid(lineEnd));
}

// Builds the broker settings from the MQTT options, once the file and the command line are
// both read, or says why they do not fit together.
Checked resolveMqtt(ServerOptions& options, const QString& password) {
    if (!options.mqttUrl) {
        for (const auto& [name, value] : {std::pair{"mqtt-topic", &options.mqttTopic},
                                          {"mqtt-client-id", &options.mqttClientId},
                                          {"mqtt-qos", &options.mqttQos},
                                          {"mqtt-ca", &options.mqttCa}}) {
            if (*value)
                return Checked::failure(
                    QStringLiteral("--%1 needs --mqtt URL").arg(QLatin1String(name)));
        }
        if (options.mqttLimits.rateHz != 0 || !options.mqttLimits.rates.empty())
            return Checked::failure(QStringLiteral("--mqtt-rate needs --mqtt URL"));
        if (!options.mqttLimits.deadbands.empty())
            return Checked::failure(QStringLiteral("--mqtt-deadband needs --mqtt URL"));
        return accepted();
    }
    Parsed<BrokerSettings> broker = parseBrokerUrl(*options.mqttUrl, password);
    if (!broker)
        return Checked::failure(QStringLiteral("--mqtt ") + broker.reason());
    BrokerSettings& settings = broker.value();
    if (options.mqttTopic) {
        const Parsed<QString> base = parseTopicBase(*options.mqttTopic);
        if (!base)
            return Checked::failure(QStringLiteral("--mqtt-topic ") + base.reason());
        settings.topicBase = base.value();
    }
    if (options.mqttClientId) {
        const Parsed<QString> clientId = parseClientId(*options.mqttClientId);
        if (!clientId)
            return Checked::failure(QStringLiteral("--mqtt-client-id ") + clientId.reason());
        settings.clientId = clientId.value();
    }
    if (options.mqttQos) {
        if (*options.mqttQos != QLatin1String("0") && *options.mqttQos != QLatin1String("1"))
            return Checked::failure(
                QStringLiteral("--mqtt-qos must be 0 or 1, not \"%1\"").arg(*options.mqttQos));
        settings.qos = options.mqttQos->toInt();
    }
    if (options.mqttCa) {
        if (!settings.tls)
            return Checked::failure(QStringLiteral("--mqtt-ca needs an mqtts:// URL"));
        settings.caFile = *options.mqttCa;
        const QFileInfo file(settings.caFile);
        if (!file.isFile() || !file.isReadable())
            return Checked::failure(
                QStringLiteral("--mqtt-ca: cannot read the file \"%1\"").arg(settings.caFile));
    }
    options.mqtt = std::move(settings);
    return accepted();
}

// Builds the mirror receiver's settings once the file and the command line are both read.
Checked resolveMirror(ServerOptions& options, const std::optional<QByteArray>& keyText) {
    if (!options.mirrorListen) {
        if (options.mirrorKeyFile)
            return Checked::failure(QStringLiteral("--mirror-key-file needs --mirror-listen"));
        if (options.mirrorAsPrefix)
            return Checked::failure(QStringLiteral("--mirror-as-prefix needs --mirror-listen"));
        return accepted();
    }
    const auto endpoint =
        mirror::readEndpoint(options.mirrorListen->toStdString(), HostRule::Listen);
    if (!endpoint)
        return Checked::failure(QStringLiteral("--mirror-listen must be PORT or ADDRESS:PORT "
                                               "(port 1 to 65535), not %1")
                                    .arg(quoted(*options.mirrorListen)));
    const auto key = mirror::readKey(options.mirrorKeyFile ? options.mirrorKeyFile->toStdString()
                                                           : std::string(),
                                     keyText ? keyText->constData() : nullptr);
    if (!key)
        return Checked::failure(
            (options.mirrorKeyFile ? QStringLiteral("--mirror-key-file: ") : QString()) +
            QString::fromStdString(key.reason()));
    mirror::ReceiverConfig config;
    config.listen = *endpoint;
    config.key = *key;
    if (options.mirrorAsPrefix) {
        // The area named by --shm-name (the sender's name for it) is stored prefixed, and that
        // is what the server then reads.
        const bool slash = options.shmName.startsWith(QLatin1Char('/'));
        const QString stored = *options.mirrorAsPrefix + options.shmName.mid(slash ? 1 : 0);
        if (const Verdict verdict = mirror::checkAreaName(stored.toStdString()); !verdict)
            return Checked::failure(
                QStringLiteral("--mirror-as-prefix: the area would be stored as %1, which "
                               "cannot be: %2")
                    .arg(quoted(stored), QString::fromStdString(verdict.reason())));
        options.shmName = (slash ? QStringLiteral("/") : QString()) + stored;
        config.prefix = options.mirrorAsPrefix->toStdString();
    }
    options.mirror = std::move(config);
    return accepted();
}

} // namespace

const std::vector<OptionSpec>& serverOptionTable() {
    static const std::vector<OptionSpec> table{
        switchOption(QStringLiteral("headless"), QStringLiteral("Run without showing the window."),
                     &ServerOptions::headless),
        switchOption(QStringLiteral("transmit"),
                     QStringLiteral("Tick \"Transmit TCP/IP\" at start: listen for TCP clients."),
                     &ServerOptions::transmit),
        {QStringLiteral("port"), QStringLiteral("N"),
         QStringLiteral("Text of the Port box (default 1001)."),
         [](const QString& value, ServerOptions& options) {
             // Read as the box's text when the box is ticked, like typed text.
             options.portText = value;
             return accepted();
         }},
        {QStringLiteral("model"), QStringLiteral("OF|BMS2|AF"),
         QStringLiteral("Memory model at start: OF (Open Falcon, default), BMS2 (BMS 2.x) or AF "
                        "(Allied Force)."),
         &applyModel},
        {QStringLiteral("interval"), QStringLiteral("MS"),
         QStringLiteral("Refresh interval in milliseconds, 1 to 500 (default 250)."),
         &applyInterval},
        {QStringLiteral("shm-name"), QStringLiteral("NAME"),
         QStringLiteral("Shared-memory area to read (default FalconSharedMemoryArea)."),
         &applyShmName},
        {QStringLiteral("web"), QStringLiteral("[ADDRESS:]PORT"),
         QStringLiteral("Serve the live page, /api/flightdata and the /api/stream WebSocket on "
                        "PORT, on every interface or on ADDRESS only (e.g. 127.0.0.1:8080, "
                        "[::1]:8080). Off by default."),
         [](const QString& value, ServerOptions& options) {
             auto endpoint = parseWebEndpoint(value);
             if (!endpoint)
                 return Checked::failure(endpoint.reason());
             // Refused here like every other port option, not once the window is up (0: any
             // free port).
             if (!isPortInRange(endpoint->port))
                 return Checked::failure(QStringLiteral("the port must be from 0 to 65535, not %1")
                                             .arg(endpoint->port));
             options.web = std::move(endpoint).value();
             return accepted();
         }},
        {QStringLiteral("web-root"), QStringLiteral("DIR"),
         QStringLiteral("Also serve the files under DIR (your own pages, lamps.json, "
                        "rwr-names.json) on the --web port; the built-in pages win on a name "
                        "clash. No listings, dotfiles or links out of DIR."),
         [](const QString& value, ServerOptions& options) {
             const QFileInfo directory(value);
             if (!directory.isDir() || !directory.isReadable())
                 return Checked::failure(
                     QStringLiteral("%1 is not a folder that can be read").arg(quoted(value)));
             options.webRoot = directory.absoluteFilePath();
             return accepted();
         }},
        repeatableOption(
            QStringLiteral("panel"), QStringLiteral("serial:PATH[@BAUD]"),
            QStringLiteral("Feed a cockpit panel board on the serial port PATH (115200 baud by "
                           "default), e.g. serial:/dev/ttyACM0. Repeatable; several as "
                           "serial:/dev/ttyACM0,serial:/dev/ttyUSB0."),
            [](const QString& value, ServerOptions& options) {
                for (const QString& item : value.split(QLatin1Char(','))) {
                    auto endpoint = parsePanelSerial(item.trimmed());
                    if (!endpoint)
                        return Checked::failure(endpoint.reason());
                    options.panels.push_back(std::move(endpoint).value());
                }
                return accepted();
            }),
        repeatableOption(
            QStringLiteral("panel-listen"), QStringLiteral("udp:[ADDRESS:]PORT"),
            QStringLiteral("Feed Wi-Fi panel boards that subscribe on this UDP port, on every "
                           "interface or on ADDRESS only. Repeatable; several separated by "
                           "commas."),
            [](const QString& value, ServerOptions& options) {
                for (const QString& item : value.split(QLatin1Char(','))) {
                    auto endpoint = parsePanelUdp(item.trimmed());
                    if (!endpoint)
                        return Checked::failure(endpoint.reason());
                    options.panelListens.push_back(std::move(endpoint).value());
                }
                return accepted();
            }),
        textOption(QStringLiteral("mqtt"), QStringLiteral("URL"),
                   QStringLiteral("Publish to the MQTT broker at mqtt://[user@]host[:port] (port "
                                  "1883) or mqtts://[user@]host[:port] (TLS, port 8883)."),
                   &ServerOptions::mqttUrl,
                   [](const QString& url) { return checkedBy(parseBrokerUrl(url, {})); }),
        textOption(QStringLiteral("mqtt-topic"), QStringLiteral("BASE"),
                   QStringLiteral("Topic every MQTT topic starts with (default zavrix)."),
                   &ServerOptions::mqttTopic,
                   [](const QString& base) { return checkedBy(parseTopicBase(base)); }),
        textOption(QStringLiteral("mqtt-client-id"), QStringLiteral("ID"),
                   QStringLiteral("MQTT client id (default zavrix-<host name>-<process id>)."),
                   &ServerOptions::mqttClientId,
                   [](const QString& id) { return checkedBy(parseClientId(id)); }),
        textOption(QStringLiteral("mqtt-qos"), QStringLiteral("0|1"),
                   QStringLiteral("MQTT quality of service, 0 (default) or 1."),
                   &ServerOptions::mqttQos,
                   [](const QString& qos) {
                       return qos == QLatin1String("0") || qos == QLatin1String("1")
                                  ? accepted()
                                  : Checked::failure(
                                        QStringLiteral("must be 0 or 1, not %1").arg(quoted(qos)));
                   }),
        textOption(QStringLiteral("mqtt-ca"), QStringLiteral("FILE"),
                   QStringLiteral("CA certificates (PEM) for an mqtts:// broker instead of the "
                                  "system's."),
                   &ServerOptions::mqttCa, [](const QString&) { return accepted(); }),
        repeatableOption(
            QStringLiteral("mqtt-deadband"), QStringLiteral("FIELD=VALUE"),
            QStringLiteral("Publish the single FIELD (e.g. KIAS) only when it differs from what "
                           "the broker last got by more than VALUE; once it stops moving the "
                           "exact value follows. Repeatable; several as KIAS=1,Pitch=0.001."),
            [](const QString& value, ServerOptions& options) {
                return addMqttLimits(parseDeadbands(value), options);
            }),
        repeatableOption(
            QStringLiteral("mqtt-rate"), QStringLiteral("[FIELD=]HZ"),
            QStringLiteral("Publish each value at most HZ times a second (1 to 1000), or with "
                           "FIELD=HZ that field's; the newest value wins. Repeatable; several "
                           "as 10,KIAS=50."),
            [](const QString& value, ServerOptions& options) {
                return addMqttLimits(parseRates(value), options);
            }),
        textOption(QStringLiteral("mirror-listen"), QStringLiteral("[ADDRESS:]PORT"),
                   QStringLiteral("Receive areas mirrored by zavrix-mirror send or "
                                  "zavrix-bridge.exe --send from another machine on PORT, and "
                                  "make them in /dev/shm under their own names. Without a key "
                                  "on loopback only."),
                   &ServerOptions::mirrorListen,
                   [](const QString& value) {
                       return mirror::readEndpoint(value.toStdString(), HostRule::Listen)
                                  ? accepted()
                                  : Checked::failure(
                                        QStringLiteral("must be PORT or ADDRESS:PORT (port 1 to "
                                                       "65535), not %1")
                                            .arg(quoted(value)));
                   }),
        textOption(QStringLiteral("mirror-key-file"), QStringLiteral("FILE"),
                   QStringLiteral("The mirror's pre-shared key: 64 hexadecimal characters "
                                  "(ZAVRIX_MIRROR_KEY may hold them instead)."),
                   &ServerOptions::mirrorKeyFile, [](const QString&) { return accepted(); }),
        textOption(QStringLiteral("mirror-as-prefix"), QStringLiteral("PREFIX"),
                   QStringLiteral("Make the mirrored areas as PREFIX + the sender's names (e.g. "
                                  "Mirror-FalconSharedMemoryArea) and read PREFIX + the "
                                  "--shm-name area: the mirror tried on one machine leaves the "
                                  "sender's own areas alone."),
                   &ServerOptions::mirrorAsPrefix,
                   [](const QString& value) {
                       const Verdict verdict = mirror::checkAreaPrefix(value.toStdString());
                       return verdict ? accepted()
                                      : Checked::failure(
                                            QStringLiteral("must be a prefix of area names: %1")
                                                .arg(QString::fromStdString(verdict.reason())));
                   }),
    };
    return table;
}

QString defaultSettingsFile() {
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The XDG base directory rules ignore a relative path.
    if (configHome.isEmpty() || QDir::isRelativePath(configHome))
        configHome = QDir::homePath() + QStringLiteral("/.config");
    return configHome + QStringLiteral("/zavrix/zavrix-server.conf");
}

ParsedCommandLine parseCommandLine(const QStringList& arguments) {
    std::optional<QByteArray> mirrorKey;
    if (qEnvironmentVariableIsSet(mirror::kKeyEnvironmentVariable))
        mirrorKey = qgetenv(mirror::kKeyEnvironmentVariable);
    return parseCommandLine(arguments, {defaultSettingsFile(),
                                        qEnvironmentVariable("ZAVRIX_MQTT_PASSWORD"), mirrorKey});
}

ParsedCommandLine parseCommandLine(const QStringList& arguments,
                                   const StartEnvironment& environment) {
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
        "Every option below but --help, --version, --config and --no-config can also stand in\n"
        "the settings file $XDG_CONFIG_HOME/zavrix/zavrix-server.conf\n"
        "(~/.config/zavrix/zavrix-server.conf), one name=value line each, without the \"--\"\n"
        "(a switch as name=true); the command line wins over the file. The server reads the\n"
        "file and never writes it; --no-config reads none, for scripts and test runs.\n"
        "\n"
        "With --mqtt the record is also published to an MQTT broker, one retained topic per\n"
        "value (BASE/KIAS, BASE/Bearing/3, ...), changed values only. A user name goes in the\n"
        "URL (mqtt://user@host); its password is best given in ZAVRIX_MQTT_PASSWORD, as\n"
        "command lines can be read by other users.\n"
        "\n"
        "Ports below 1024 (the default 1001 included) need the capability\n"
        "cap_net_bind_service; installing as root, or the Debian package, grants it.\n"
        "\n"
        "Exit status: 0 after a normal shutdown, 1 after a shutdown forced by a failure,\n"
        "2 for a bad command line or settings file, 3 when another instance is already running."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption config(
        QStringLiteral("config"),
        QStringLiteral("Read the settings from FILE instead of the default settings file."),
        QStringLiteral("FILE"));
    const QCommandLineOption noConfig(
        QStringLiteral("no-config"),
        QStringLiteral("Read no settings file at all: only the command line and the defaults."));
    parser.addOptions({help, version, config, noConfig});
    for (const OptionSpec& option : serverOptionTable()) {
        parser.addOption(
            option.valueName.isEmpty()
                ? QCommandLineOption(option.name, option.description)
                : QCommandLineOption(option.name, option.description, option.valueName));
    }

    if (!parser.parse(arguments)) {
        result.error = parser.errorText();
        if (!parser.unknownOptionNames().isEmpty()) {
            // Worded as every other program of the package words it.
            const QString name = parser.unknownOptionNames().first();
            result.error =
                QStringLiteral("unknown option \"%1%2\"")
                    .arg(name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), name);
            QStringList known = knownKeys();
            known << QStringLiteral("help") << QStringLiteral("version") << QStringLiteral("config")
                  << QStringLiteral("no-config");
            if (const QString near = nearestName(name, known); !near.isEmpty())
                result.error += QStringLiteral("; did you mean --%1?").arg(near);
        }
        return result;
    }
    if (parser.isSet(help) || parser.isSet(version)) {
        result.helpShown = true;
        result.helpText =
            parser.isSet(help)
                ? helpTextOf(parser)
                : QStringLiteral("%1 %2\n").arg(kProgramName, QStringLiteral(ZAVRIX_VERSION));
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.error =
            QStringLiteral("Unexpected argument: %1").arg(parser.positionalArguments().first());
        return result;
    }

    ServerOptions& options = result.options;
    options.shmName = QString::fromLatin1(kDefaultAreaName);
    const bool named = parser.isSet(config);
    if (named && parser.isSet(noConfig)) {
        result.error = QStringLiteral("--config and --no-config cannot be used together");
        return result;
    }
    // With --no-config, scripts and test runs start from the defaults whatever the user set.
    const QString settingsPath = parser.isSet(noConfig) ? QString()
                                 : named                ? parser.value(config)
                                                        : environment.settingsPath;
    if (const Checked file = applySettingsFile(settingsPath, named, options); !file) {
        result.error = file.reason();
        return result;
    }

    for (const OptionSpec& option : serverOptionTable()) {
        if (!parser.isSet(option.name))
            continue;
        const QStringList values = option.valueName.isEmpty() ? QStringList{QStringLiteral("true")}
                                   : option.repeatable        ? parser.values(option.name)
                                                       : QStringList{parser.value(option.name)};
        for (const QString& value : values) {
            if (const Checked checked = option.apply(value, options); !checked) {
                result.error = QStringLiteral("--%1 %2").arg(option.name, checked.reason());
                return result;
            }
        }
    }
    result.error = resolveMqtt(options, environment.mqttPassword).reason();
    if (result.error.isEmpty() && options.webRoot && !options.web)
        result.error = QStringLiteral("--web-root needs --web [ADDRESS:]PORT");
    if (result.error.isEmpty())
        result.error = resolveMirror(options, environment.mirrorKey).reason();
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
