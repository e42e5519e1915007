/*
 * Turns the settings file and the command line into one ParsedCommandLine. A single table of
 * options drives both: it sets up the command-line parser, gives the file its known keys and feeds
 * the suggestions for misspelt names. Each entry's apply checks one value and stores it in a
 * GivenOptions; the file is applied first and the command line over it. After that the sections
 * are checked or resolved as a whole, and the first failure on the way ends the reading with its
 * text in error.
 */
#include "app/serveroptions.h"

#include "app/settingsfile.h"
#include "common/nearestname.h"
#include "common/wholenumber.h"
#include "flightdata/posixsharedmemory.h"

#include <QCommandLineParser>
#include <QDir>

#include <utility>

namespace zavrix {

// While the settings file and the command line are read: the start's own options and the
// sections that need nothing more as they are given, and what the others gathered until they
// are resolved.
struct GivenOptions {
    ServerOptions options;
    // These two stay as given until the end, because resolving them takes more than their own
    // rows: the password or key from the environment and, for the mirror, the shared-memory name
    // and whether the input channel listens.
    MqttOptionsGiven mqtt;
    MirrorOptionsGiven mirror;
};

namespace {

const QString kProgramName = QStringLiteral("zavrix-server");

// A section of its own, so that --help can list this switch ahead of the TCP channel's options
// while the start's other options follow them.
std::vector<OptionRow<ServerOptions>> headlessRow() {
    return {switchRow(QStringLiteral("headless"), QStringLiteral("Run without showing the window."),
                      &ServerOptions::headless)};
}

// The start's own options after the TCP channel's.
std::vector<OptionRow<ServerOptions>> startOptionRows() {
    // A row holds the option's name, the name of its value in --help, the description and the
    // function that checks and stores a value. A failure is worded as the rest of a sentence,
    // since the callers put the name before it: "--interval must be a whole number ..." or, from
    // the file, "interval must be ...".
    return {
        {QStringLiteral("model"), QStringLiteral("OF|BMS2|AF"),
         QStringLiteral("Memory model at start: OF (Open Falcon, default), BMS2 (BMS 2.x) or AF "
                        "(Allied Force)."),
         [](const QString& value, ServerOptions& options) {
             const auto chosen = modelFromCode(value.toStdString());
             if (!chosen)
                 return Checked::failure(
                     QStringLiteral("must be OF, BMS2 or AF, not %1").arg(quotedValue(value)));
             options.model = chosen;
             return accepted();
         }},
        {QStringLiteral("interval"), QStringLiteral("MS"),
         QStringLiteral("Refresh interval in milliseconds, 1 to 500 (default 250)."),
         [](const QString& value, ServerOptions& options) {
             const Result<std::uint64_t> ms = readWholeNumber(value.toStdString(), 1, 500);
             if (!ms)
                 return Checked::failure(
                     QStringLiteral("must be a whole number of milliseconds from 1 to 500, not %1")
                         .arg(quotedValue(value)));
             // The value is between 1 and 500 here, so the cast from 64 bits loses nothing.
             options.intervalMs = static_cast<int>(*ms);
             return accepted();
         }},
        {QStringLiteral("shm-name"), QStringLiteral("NAME"),
         QStringLiteral("Shared-memory area to read (default FalconSharedMemoryArea)."),
         [](const QString& value, ServerOptions& options) {
             // A POSIX shared-memory name is one path component, optionally led by "/".
             const QString bare = value.startsWith(QLatin1Char('/')) ? value.mid(1) : value;
             // "/Area" is checked as "Area" and passes, while "/a/b" still has a slash inside and
             // is refused. The limit counts encoded bytes, not characters: in a UTF-8 locale 130
             // two-byte letters make 260 and are too long.
             if (bare.isEmpty() || bare.contains(QLatin1Char('/')) || bare == QLatin1String(".") ||
                 bare == QLatin1String("..") || bare.toLocal8Bit().size() > 250)
                 return Checked::failure(
                     QStringLiteral("must be a single name without \"/\" inside, not %1")
                         .arg(quotedValue(value)));
             // Stored as given, with its leading "/" if it had one; only the check works on the
             // bare name.
             options.shmName = value;
             return accepted();
         }},
    };
}

// Puts a section's rows into the table; part finds the section's options in what is read.
template <typename Options, typename Part>
void addSection(std::vector<OptionSpec>& table, std::vector<OptionRow<Options>> rows, Part part) {
    // A row's apply knows only its own section's type. Wrapping it with part gives each entry the
    // same signature on GivenOptions, which lets sections of different types share one table. Both
    // are kept by value in the lambda, because the table outlives this call.
    for (OptionRow<Options>& row : rows) {
        table.push_back(
            {std::move(row.name), std::move(row.valueName), std::move(row.description),
             [part, apply = std::move(row.apply)](const QString& value, GivenOptions& given) {
                 return apply(value, part(given));
             },
             row.repeatable});
    }
}

// Null for an unknown name. The pointer stays valid after the call, as the table is built once and
// never changed.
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
    // The leading blank lets callers append the result as it is: for a near name "port" and an
    // empty prefix it is " (did you mean port?)".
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

// Applies the entries one by one and stops at the first bad one. Those before it stay applied, so
// after a failure the caller must not use given. The flag named says that the user chose the path
// with --config: such a file has to exist, while a missing default file is the normal case of a
// user without settings. The empty path that stands for --no-config must pass through the same
// branch as a missing file.
Checked applySettingsFile(const QString& path, bool named, GivenOptions& given) {
    const SettingsFileContents contents = readSettingsFile(path);
    if (!contents.exists)
        return named
                   ? Checked::failure(
                         QStringLiteral("cannot read the settings file %1: no such file").arg(path))
                   : accepted();
    // An error with a line number points into the file; one without concerns the file as a whole
    // and is worded differently below.
    if (contents.errorLine > 0)
        return Checked::failure(filePlace(path, contents.errorLine) + contents.error);
    if (!contents.error.isEmpty())
        return Checked::failure(
            QStringLiteral("cannot read the settings file %1: %2").arg(path, contents.error));
    for (const SettingsEntry& entry : contents.entries) {
        // The options help, version, config and no-config are not in the table, so as keys in the
        // file they end in the unknown-key error.
        const OptionSpec* option = findOption(entry.key);
        if (!option)
            return Checked::failure(
                filePlace(path, entry.line) + QStringLiteral("unknown key ") +
                quotedValue(entry.key) + suggestion(entry.key, knownKeys(), {}) +
                QStringLiteral("; known keys: ") + knownKeys().join(QStringLiteral(", ")));
        // QSettings keeps only the last line: values meant to add up would be lost, and of
        // two values the user may well have meant the first.
        if (entry.lines.size() > 1)
            return Checked::failure(
                filePlace(path, entry.lines[1]) + entry.key + QStringLiteral(" is set on lines ") +
                lineList(entry.lines) +
                (option->repeatable
                     ? QStringLiteral("; give its values in one line, separated by commas")
                     : QStringLiteral("; keep one of them")));
        // The same apply serves the command line, so a value is accepted or refused alike in both
        // places. Here the reason follows the place and the key, as in "FILE:4: interval must be
        // ...".
        if (const Checked checked = option->apply(entry.value, given); !checked)
            return Checked::failure(filePlace(path, entry.line) + entry.key + QLatin1Char(' ') +
                                    checked.reason());
    }
    return accepted();
}

// QCommandLineParser names the program after QCoreApplication's first argument, which does not
// exist yet when the command line is read: the usage line always names the program.
QString helpTextOf(const QCommandLineParser& parser) {
    // Replaces the first line of Qt's text, the usage line, and keeps the rest. The part from
    // lineEnd on begins with the line feed itself, so none is added unless the text had no line
    // feed at all.
    const QString text = parser.helpText();
    const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
    return QStringLiteral("Usage: %1 [options]").arg(kProgramName) +
           (lineEnd < 0 ? QStringLiteral("\n") : text.mid(lineEnd));
}

} // namespace

// Built on the first call and shared from then on. A new option needs only a row in its section to
// reach --help, the settings file and the suggestions.
const std::vector<OptionSpec>& serverOptionTable() {
    // The order --help lists them in: the start's and the TCP channel's first, then the
    // channels that are off by default.
    static const std::vector<OptionSpec> table = [] {
        std::vector<OptionSpec> rows;
        const auto own = [](GivenOptions& given) -> ServerOptions& { return given.options; };
        addSection(rows, headlessRow(), own);
        addSection(rows, tcpOptionRows(),
                   [](GivenOptions& given) -> TcpOptions& { return given.options.tcp; });
        addSection(rows, startOptionRows(), own);
        addSection(rows, webOptionRows(),
                   [](GivenOptions& given) -> WebOptions& { return given.options.web; });
        addSection(rows, panelsOptionRows(),
                   [](GivenOptions& given) -> PanelsOptions& { return given.options.panels; });
        addSection(rows, mqttOptionRows(),
                   [](GivenOptions& given) -> MqttOptionsGiven& { return given.mqtt; });
        addSection(rows, mirrorOptionRows(),
                   [](GivenOptions& given) -> MirrorOptionsGiven& { return given.mirror; });
        addSection(rows, recordOptionRows(),
                   [](GivenOptions& given) -> RecordOptions& { return given.options.record; });
        addSection(rows, inputOptionRows(),
                   [](GivenOptions& given) -> InputOptions& { return given.options.input; });
        addSection(rows, announceOptionRows(),
                   [](GivenOptions& given) -> AnnounceOptions& { return given.options.announce; });
        return rows;
    }();
    return table;
}

QString defaultSettingsFile() {
    // An unset variable reads as an empty string, so one test covers both.
    // XDG_CONFIG_HOME=/srv/conf gives /srv/conf/zavrix/zavrix-server.conf; when it is unset, empty
    // or relative, the path starts at .config in the home directory.
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The XDG base directory rules ignore a relative path.
    if (configHome.isEmpty() || QDir::isRelativePath(configHome))
        configHome = QDir::homePath() + QStringLiteral("/.config");
    return configHome + QStringLiteral("/zavrix/zavrix-server.conf");
}

// Collects the settings path, the MQTT password and the mirror key from the environment; the
// overload below takes them from its caller, which can therefore pass others.
ParsedCommandLine parseCommandLine(const QStringList& arguments) {
    return parseCommandLine(arguments,
                            {defaultSettingsFile(), qEnvironmentVariable("ZAVRIX_MQTT_PASSWORD"),
                             mirrorKeyFromEnvironment()});
}

// Fills result.options only at the very end. When helpShown or error is set, the options are still
// the defaults of the type and lack even the shared-memory name, so a caller has to look at those
// two first.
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
        // An option without a value name is a switch: the parser then takes no value for it.
        parser.addOption(
            option.valueName.isEmpty()
                ? QCommandLineOption(option.name, option.description)
                : QCommandLineOption(option.name, option.description, option.valueName));
    }

    // Unlike process(), parse() neither prints nor exits on an error, which leaves the wording and
    // the exit status to the caller. Errors other than an unknown option, such as a missing value,
    // keep Qt's own text.
    if (!parser.parse(arguments)) {
        result.error = parser.errorText();
        if (!parser.unknownOptionNames().isEmpty()) {
            // Worded as every other program of the package words it.
            const QString name = parser.unknownOptionNames().first();
            // A name of one letter is shown with one dash. Qt reads "-xyz" as three one-letter
            // options, so if x is unknown the message names "-x", not the whole word.
            result.error =
                QStringLiteral("unknown option \"%1%2\"")
                    .arg(name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), name);
            // The four options declared above are not in the table and are added by hand; another
            // one declared beside them would have to be added here too.
            QStringList known = knownKeys();
            known << QStringLiteral("help") << QStringLiteral("version") << QStringLiteral("config")
                  << QStringLiteral("no-config");
            if (const QString near = nearestName(name, known); !near.isEmpty())
                result.error += QStringLiteral("; did you mean --%1?").arg(near);
        }
        return result;
    }
    // Answered before the settings file is read, so that a broken file cannot keep the user from
    // the help. An unknown option has already ended the call by now, even beside --help. With both
    // switches set, help wins over version.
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

    GivenOptions given;
    // Set before the file and the command line are applied, either of which may replace it.
    given.options.shmName = QString::fromLatin1(kDefaultAreaName);
    const bool named = parser.isSet(config);
    if (named && parser.isSet(noConfig)) {
        result.error = QStringLiteral("--config and --no-config cannot be used together");
        return result;
    }
    // With --no-config, scripts and test runs start from the defaults whatever the user set.
    const QString settingsPath = parser.isSet(noConfig) ? QString()
                                 : named                ? parser.value(config)
                                                        : environment.settingsPath;
    // The file has to come before the command line, because each later value overwrites the
    // earlier one: interval=100 in the file and --interval 50 give 50. The file is still checked
    // in full, so interval=900 in it is an error even when --interval 50 is given.
    if (const Checked file = applySettingsFile(settingsPath, named, given); !file) {
        result.error = file.reason();
        return result;
    }

    // Goes through the options in the table's order, not in the order they were typed; with two
    // bad values, the one whose option stands first in the table is reported.
    for (const OptionSpec& option : serverOptionTable()) {
        if (!parser.isSet(option.name))
            continue;
        // A switch is applied as "true", the same text as name=true in the file. An option given
        // twice counts with its last value, so --interval 100 --interval 50 gives 50, unless it is
        // repeatable: then each value is applied in turn.
        const QStringList values = option.valueName.isEmpty() ? QStringList{QStringLiteral("true")}
                                   : option.repeatable        ? parser.values(option.name)
                                                       : QStringList{parser.value(option.name)};
        for (const QString& value : values) {
            if (const Checked checked = option.apply(value, given); !checked) {
                result.error = QStringLiteral("--%1 %2").arg(option.name, checked.reason());
                return result;
            }
        }
    }

    // How each section's options fit together, once all are read.
    ServerOptions& options = given.options;
    Parsed<MqttOptions> mqtt = resolveMqttOptions(given.mqtt, environment.mqttPassword);
    if (!mqtt) {
        result.error = mqtt.reason();
        return result;
    }
    options.mqtt = std::move(mqtt).value();
    // Runs before web.recordings is filled in below, so this check does not see the recorder's
    // folder.
    if (const Checked web = checkWebOptions(options.web); !web) {
        result.error = web.reason();
        return result;
    }
    if (const Checked record = checkRecordOptions(options.record); !record) {
        result.error = record.reason();
        return result;
    }
    if (const Checked input = checkInputOptions(options.input); !input) {
        result.error = input.reason();
        return result;
    }
    // The recordings page reads the recorder's folder; the recorder alone writes it.
    options.web.recordings = options.record.folder;
    // The input link shares the mirror's key.
    options.input.linkKeyFile = given.mirror.keyFile;
    // Must follow the file and the command line: only now are the shared-memory name and the input
    // channel's listen setting final. Resolved earlier, the mirror could be judged against a name
    // that --shm-name replaces afterwards.
    Parsed<MirrorOptions> mirror = resolveMirrorOptions(
        given.mirror, environment.mirrorKey, options.shmName, options.input.listen.has_value());
    if (!mirror) {
        result.error = mirror.reason();
        return result;
    }
    options.mirror = std::move(mirror).value();
    // Here options refers to given.options, so given is spent after this move and must not be read
    // again.
    result.options = std::move(options);
    return result;
}

} // namespace zavrix
