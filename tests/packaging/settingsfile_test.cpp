// Start options from the settings file and the command line, read the way the server reads
// them at start.

#include "app/serveroptions.h"
#include "app/settingsfile.h"

#include "linux/mirrorreceiver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace zavrix;

namespace {

// Feeds settings files and command lines to parseCommandLine() and checks the options or the error
// it returns. Tests that need a file write it into a temporary folder with writeFile() and pass
// its path, either in StartEnvironment as the default file or after --config, so the user's own
// file plays no part. The basic options are compared through the one line that describe() builds.
// Slots ending in _data supply rows for the slot of the same name, which runs once for each row. A
// failed check inside writeFile() ends only that helper, not the test.
void writeFile(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(text), text.size());
}

// Every option of a result as one comparable line.
QString describe(const ServerOptions& options) {
    // Switches come out as 1 or 0, and a dash stands for a port, model or interval that was not
    // set. Broker, web and mirror options do not appear in the line.
    return QStringLiteral("headless=%1 transmit=%2 port=%3 model=%4 interval=%5 shm=%6")
        .arg(options.headless)
        .arg(options.tcp.transmit)
        .arg(options.tcp.portText.value_or(QStringLiteral("-")))
        .arg(options.model ? QString::fromLatin1(modelCode(*options.model).data())
                           : QStringLiteral("-"))
        .arg(options.intervalMs ? QString::number(*options.intervalMs) : QStringLiteral("-"))
        .arg(options.shmName);
}

} // namespace

class SettingsFileTest : public QObject {
    Q_OBJECT
private slots:
    void goodFiles_data();
    void goodFiles();
    void badFiles_data();
    void badFiles();
    void commandLineWinsOverTheFile();
    void configNamesAnotherFile();
    void aMissingNamedFileIsAnError();
    void aBadValueOnTheCommandLineNamesTheOption();
    void theFileIsNeverWritten();
    void defaultFileFollowsXdgConfigHome_data();
    void defaultFileFollowsXdgConfigHome();
    void lineOfKey_data();
    void lineOfKey();
    void noConfigReadsNoFile();
    void configAndNoConfigTogetherIsAUsageError();
    void aMistypedOptionGetsASuggestion_data();
    void aMistypedOptionGetsASuggestion();
    void mirrorOptions_data();
    void mirrorOptions();
    void everyTableOptionIsInTheHelp();
    void helpNamesTheProgram();
};

void SettingsFileTest::goodFiles_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");
    // What a start without any setting gives; rows that set only some keys repeat it with just
    // those fields changed.
    const QString defaults = QStringLiteral(
        "headless=0 transmit=0 port=- model=- interval=- shm=/FalconSharedMemoryArea");
    QTest::newRow("empty file") << QByteArray() << defaults;
    QTest::newRow("only comments") << QByteArray("; a comment\n# another\n\n") << defaults;
    // The area name is taken as given: BridgeArea gets no slash in front, though the default name
    // has one.
    QTest::newRow("every option")
        << QByteArray("headless=true\ntransmit=true\nport=1001\nmodel=BMS2\ninterval=100\n"
                      "shm-name=BridgeArea\n")
        << QStringLiteral("headless=1 transmit=1 port=1001 model=BMS2 interval=100 shm=BridgeArea");
    // Keys under [General] count as if they stood outside any section. The carriage return at the
    // end must not stay in the value, or AF would not be recognised.
    QTest::newRow("General section, blanks around =")
        << QByteArray("[General]\n  transmit = true\nmodel = AF\r\n")
        << QStringLiteral(
               "headless=0 transmit=1 port=- model=AF interval=- shm=/FalconSharedMemoryArea");
    QTest::newRow("switches off, 1 and 0")
        << QByteArray("headless=false\ntransmit=0\ninterval=1\n")
        << QStringLiteral(
               "headless=0 transmit=0 port=- model=- interval=1 shm=/FalconSharedMemoryArea");
    // Switch words ignore case, unlike model names and keys: badFiles_data() has rows that refuse
    // model=bms2 and the key Model.
    QTest::newRow("switch words in any case")
        << QByteArray("transmit=TRUE\nheadless=1\n")
        << QStringLiteral(
               "headless=1 transmit=1 port=- model=- interval=- shm=/FalconSharedMemoryArea");
    // The Port box takes any text; it is read when the box is ticked.
    QTest::newRow("port text as typed")
        << QByteArray("port=\"1001abc\"\n")
        << QStringLiteral(
               "headless=0 transmit=0 port=1001abc model=- interval=- shm=/FalconSharedMemoryArea");
    // QSettings reads a value with an unquoted comma as a list, so the parts 1 and 5 must come out
    // as the one text 1,5.
    QTest::newRow("value with a comma is one text")
        << QByteArray("port=1,5\n")
        << QStringLiteral(
               "headless=0 transmit=0 port=1,5 model=- interval=- shm=/FalconSharedMemoryArea");
}

void SettingsFileTest::goodFiles() {
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    QTemporaryDir folder;
    // The folder zavrix does not exist yet; writeFile() creates it.
    const QString path = folder.filePath(QStringLiteral("zavrix/zavrix-server.conf"));
    writeFile(path, text);
    const ParsedCommandLine parsed =
        parseCommandLine({QStringLiteral("zavrix-server")}, StartEnvironment{path, {}});
    // Checked first, so that a failure shows the parser's message rather than a line of defaults.
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    QCOMPARE(describe(parsed.options), expected);
}

void SettingsFileTest::badFiles_data() {
    QTest::addColumn<QByteArray>("text");
    // Each text begins with the line number and may stop early, because badFiles() compares only
    // the start of the error.
    QTest::addColumn<QString>("expected"); // after "FILE:"
    QTest::newRow("interval too long")
        << QByteArray("transmit=true\n\ninterval=900\n")
        << QStringLiteral("3: interval must be a whole number of milliseconds from 1 to 500, "
                          "not \"900\"");
    QTest::newRow("model in lower case")
        << QByteArray("model=bms2\n")
        << QStringLiteral("1: model must be OF, BMS2 or AF, not \"bms2\"");
    QTest::newRow("switch with another word")
        << QByteArray("; start listening\ntransmit=yes\n")
        << QStringLiteral("2: transmit must be true or false, not \"yes\"");
    // An empty value is an error, not a way to say off or to keep the default.
    QTest::newRow("empty switch") << QByteArray("headless=\n")
                                  << QStringLiteral("1: headless must be true or false, not \"\"");
    // Only a slash inside the name is refused; the default name itself starts with one.
    QTest::newRow("area name with a slash")
        << QByteArray("shm-name=a/b\n")
        << QStringLiteral("1: shm-name must be a single name without \"/\" inside, not \"a/b\"");
    // The valid first line shows that the error names the line of the faulty key, not the first
    // broker line.
    QTest::newRow("broker option with a bad value")
        << QByteArray("mqtt=mqtt://pi\nmqtt-qos=2\n")
        << QStringLiteral("2: mqtt-qos must be 0 or 1, not \"2\"");
    QTest::newRow("broker URL with another scheme")
        << QByteArray("mqtt=tcp://pi\n") << QStringLiteral("1: mqtt has the scheme");
    QTest::newRow("web port that is no number")
        << QByteArray("web=tablet\n")
        << QStringLiteral("1: web takes [ADDRESS:]PORT with a port number, not \"tablet\"");
    // Swapping two letters turns prot into port, near enough for a guess. The expected list of
    // known keys stops after three, so keys added behind them do not disturb the row.
    QTest::newRow("misspelt key")
        << QByteArray("transmit=true\nprot=1001\n")
        << QStringLiteral("2: unknown key \"prot\" (did you mean port?); known keys: headless, "
                          "transmit, port, ");
    // The key is refused for its capital M alone, yet the guess still finds model.
    QTest::newRow("key in the wrong case")
        << QByteArray("Model=AF\n")
        << QStringLiteral("1: unknown key \"Model\" (did you mean model?); known keys: ");
    QTest::newRow("key without its dash")
        << QByteArray("mqtt=mqtt://pi\nmqttqos=1\n")
        << QStringLiteral("2: unknown key \"mqttqos\" (did you mean mqtt-qos?); known keys: ");
    // The bracketed guess is absent here, and the semicolon follows the key directly.
    QTest::newRow("a key near no known one gets no guess")
        << QByteArray("colour=red\n") << QStringLiteral("1: unknown key \"colour\"; known keys: ");
    // A section name becomes part of the key, so port under [server] is not the known key port.
    QTest::newRow("key in another section")
        << QByteArray("[server]\nport=1001\n") << QStringLiteral("2: unknown key \"server/port\"");
    // config works on the command line only; a settings file cannot name another one.
    QTest::newRow("the command line's own options are no keys")
        << QByteArray("config=/etc/other.conf\n") << QStringLiteral("1: unknown key \"config\"");
    QTest::newRow("a name without a value")
        << QByteArray("port=1001\ntransmit\n") << QStringLiteral("2: not a name=value line");
    QTest::newRow("a value without a name")
        << QByteArray("; comment\n=1001\n") << QStringLiteral("2: not a name=value line");
    QTest::newRow("a section left open")
        << QByteArray("[General\nport=1001\n") << QStringLiteral("1: not a name=value line");
    // The three bytes before model must be dropped. If they stayed in the key, the error would be
    // about an unknown key and not about the value, which is refused for its lower case.
    QTest::newRow("after a byte-order mark")
        << QByteArray("\xEF\xBB\xBFmodel=of\n") << QStringLiteral("1: model must be");
    // QSettings would take the last line without a word; the user may have meant the first.
    QTest::newRow("a key set twice")
        << QByteArray("web=8080\ntransmit=true\nweb=8081\n")
        << QStringLiteral("3: web is set on lines 1 and 3; keep one of them");
    // Equal values do not excuse the repeat; the rule looks at the key alone.
    QTest::newRow("a key set twice to the same value")
        << QByteArray("interval=10\ninterval=10\n")
        << QStringLiteral("2: interval is set on lines 1 and 2; keep one of them");
    QTest::newRow("a key set three times, in [General]")
        << QByteArray("port=1\n[General]\nport=2\n; third\nport=3\n")
        << QStringLiteral("3: port is set on lines 1, 3 and 5; keep one of them");
    // A key that takes several values gets other advice, since keeping one line would lose a
    // panel.
    QTest::newRow("a repeatable key set twice")
        << QByteArray("panel=serial:/dev/ttyACM0\npanel=serial:/dev/ttyUSB0\n")
        << QStringLiteral("2: panel is set on lines 1 and 2; give its values in one line, "
                          "separated by commas");
    QTest::newRow("the first fault in the file is named")
        << QByteArray("model=XX\ninterval=0\n") << QStringLiteral("1: model must be");
}

void SettingsFileTest::badFiles() {
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("zavrix-server.conf"));
    writeFile(path, text);
    const ParsedCommandLine parsed =
        parseCommandLine({QStringLiteral("zavrix-server")}, StartEnvironment{path, {}});
    // An error reads path, colon, line number, colon, message: the first row expects the path
    // followed by :3: and then its text.
    QVERIFY2(parsed.error.startsWith(path + QLatin1Char(':') + expected), qPrintable(parsed.error));
}

void SettingsFileTest::mirrorOptions_data() {
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("keyFile");     // written to the key file the file or line names
    QTest::addColumn<QByteArray>("keyVariable"); // ZAVRIX_MIRROR_KEY; empty: unset
    QTest::addColumn<QString>("expected");       // "HOST PORT keyed", or the start of the error
    // Has the 64 hexadecimal characters a key must have, and begins with the digits that
    // mirrorOptions() searches for in error texts.
    const QByteArray key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    // No address is given, so the host is empty and the expected text starts with the blank that
    // follows it.
    QTest::newRow("a port alone, no key")
        << QByteArray() << QStringList{QStringLiteral("--mirror-listen"), QStringLiteral("41001")}
        << QByteArray() << QByteArray() << QStringLiteral(" 41001 open");
    // mirrorOptions() replaces KEY with the path of the key file. The single line end after the
    // key is accepted, unlike the second line of text in the last row.
    QTest::newRow("address and key file in the settings file")
        << QByteArray("mirror-listen=192.0.2.5:5000\nmirror-key-file=KEY\n") << QStringList{}
        << key + '\n'
        << QByteArray() << QStringLiteral("192.0.2.5 5000 keyed");
    QTest::newRow("key in the environment")
        << QByteArray() << QStringList{QStringLiteral("--mirror-listen"), QStringLiteral("5000")}
        << QByteArray() << key << QStringLiteral(" 5000 keyed");
    // The key itself is good; what is missing is a listener to use it.
    QTest::newRow("a key file needs the listener")
        << QByteArray("mirror-key-file=KEY\n") << QStringList{} << key << QByteArray()
        << QStringLiteral("--mirror-key-file needs --mirror-listen or --input-listen");
    QTest::newRow("no port") << QByteArray()
                             << QStringList{QStringLiteral("--mirror-listen"), QStringLiteral("pi")}
                             << QByteArray() << QByteArray()
                             << QStringLiteral("--mirror-listen must be PORT");
    // Four characters instead of 64. The error names the variable, as the key came from there.
    QTest::newRow("a short key")
        << QByteArray() << QStringList{QStringLiteral("--mirror-listen"), QStringLiteral("5000")}
        << QByteArray() << QByteArray("abcd")
        << QStringLiteral("ZAVRIX_MIRROR_KEY: a key is 64 hexadecimal characters");
    QTest::newRow("a key file with more than a key")
        << QByteArray("mirror-listen=5000\nmirror-key-file=KEY\n") << QStringList{}
        << key + "\nsecond line\n"
        << QByteArray() << QStringLiteral("--mirror-key-file: the key file");
}

void SettingsFileTest::mirrorOptions() {
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, keyFile);
    QFETCH(QByteArray, keyVariable);
    QFETCH(QString, expected);
    QTemporaryDir folder;
    const QString keyPath = folder.filePath(QStringLiteral("mirror.key"));
    // Written for every row, and left empty where the row supplies no key file text.
    writeFile(keyPath, keyFile);
    // Its owner's alone, as a key file must be.
    QVERIFY(QFile::setPermissions(keyPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QString path = folder.filePath(QStringLiteral("zavrix-server.conf"));
    // Rows without settings give an empty file here, which adds nothing to their arguments.
    writeFile(path, QByteArray(settings).replace("KEY", keyPath.toUtf8()));
    StartEnvironment environment{path, {}};
    // Left untouched for an empty column, so the row tests an unset key and not an empty one.
    if (!keyVariable.isEmpty())
        environment.mirrorKey = keyVariable;
    const ParsedCommandLine parsed =
        parseCommandLine(QStringList{QStringLiteral("zavrix-server")} + arguments, environment);
    // A row that should succeed fails here on any error, as its expected text matches no message.
    // A row that should fail but gives no error is caught by the checks further down.
    if (!parsed.error.isEmpty()) {
        QVERIFY2(parsed.error.startsWith(expected), qPrintable(parsed.error));
        // The key itself is never repeated in an error.
        QVERIFY(!parsed.error.contains(QStringLiteral("0001020304")));
        return;
    }
    // Must hold before the next line reads through it.
    QVERIFY(parsed.options.mirror.receiver);
    const mirror::ReceiverConfig& mirror = *parsed.options.mirror.receiver;
    QCOMPARE(QStringLiteral("%1 %2 %3")
                 .arg(QString::fromStdString(mirror.listen.host))
                 .arg(mirror.listen.port)
                 .arg(mirror.key ? QStringLiteral("keyed") : QStringLiteral("open")),
             expected);
}

// Port and model are set in both places and come out as 3000 and AF. Interval and transmit stand
// only in the file and stay, while headless comes only from the command line.
void SettingsFileTest::commandLineWinsOverTheFile() {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("zavrix-server.conf"));
    writeFile(path, "port=2000\nmodel=BMS2\ninterval=100\ntransmit=true\n");
    const ParsedCommandLine parsed = parseCommandLine(
        {QStringLiteral("zavrix-server"), QStringLiteral("--port"), QStringLiteral("3000"),
         QStringLiteral("--model"), QStringLiteral("AF"), QStringLiteral("--headless")},
        StartEnvironment{path, {}});
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    QCOMPARE(
        describe(parsed.options),
        QStringLiteral(
            "headless=1 transmit=1 port=3000 model=AF interval=100 shm=/FalconSharedMemoryArea"));
}

void SettingsFileTest::configNamesAnotherFile() {
    QTemporaryDir folder;
    const QString defaultPath = folder.filePath(QStringLiteral("default.conf"));
    const QString other = folder.filePath(QStringLiteral("other.conf"));
    // This text is no valid interval, so reading the file would give an error and fail the test.
    writeFile(defaultPath, "interval=this default file is not read\n");
    writeFile(other, "interval=42\n");
    const ParsedCommandLine parsed =
        parseCommandLine({QStringLiteral("zavrix-server"), QStringLiteral("--config"), other},
                         StartEnvironment{defaultPath, {}});
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    QCOMPARE(parsed.options.intervalMs, 42);
}

void SettingsFileTest::aMissingNamedFileIsAnError() {
    QTemporaryDir folder;
    const QString missing = folder.filePath(QStringLiteral("missing.conf"));
    // Without a file in the default place the server starts from the defaults ...
    QVERIFY(parseCommandLine({QStringLiteral("zavrix-server")}, StartEnvironment{missing, {}})
                .error.isEmpty());
    // ... but a file the user names must be there.
    const ParsedCommandLine parsed = parseCommandLine(
        {QStringLiteral("zavrix-server"), QStringLiteral("--config"), missing}, StartEnvironment{});
    QCOMPARE(parsed.error,
             QStringLiteral("cannot read the settings file %1: no such file").arg(missing));
    // A folder exists but cannot be read as a file. Only the start of the error is compared, which
    // leaves the reason open.
    const ParsedCommandLine folderNamed = parseCommandLine(
        {QStringLiteral("zavrix-server"), QStringLiteral("--config"), folder.path()},
        StartEnvironment{});
    QVERIFY2(folderNamed.error.startsWith(
                 QStringLiteral("cannot read the settings file %1: ").arg(folder.path())),
             qPrintable(folderNamed.error));
}

void SettingsFileTest::aBadValueOnTheCommandLineNamesTheOption() {
    QTemporaryDir folder;
    // The default file does not exist, so the 0 can come only from the command line. It lies just
    // below the lowest value, 1, and the error starts with the option where a file error has path
    // and line.
    const ParsedCommandLine parsed = parseCommandLine(
        {QStringLiteral("zavrix-server"), QStringLiteral("--interval"), QStringLiteral("0")},
        StartEnvironment{folder.filePath(QStringLiteral("none.conf")), {}});
    QCOMPARE(parsed.error,
             QStringLiteral("--interval must be a whole number of milliseconds from 1 to 500, "
                            "not \"0\""));
}

void SettingsFileTest::theFileIsNeverWritten() {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("zavrix-server.conf"));
    // Spacing, comments and order that a QSettings write would change.
    const QByteArray text = "# mine\ntransmit = true\n\n[General]\nport=1001 ; trailing\n";
    writeFile(path, text);
    // Read-only, octal 440. Root could still write to it, so the bytes and the time are compared
    // as well.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup);
    // Taken after the test's own write, so that write cannot account for a later time.
    const QDateTime before = QFileInfo(path).lastModified();
    QVERIFY(parseCommandLine({QStringLiteral("zavrix-server")}, StartEnvironment{path, {}})
                .error.isEmpty());

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), text);
    QCOMPARE(QFileInfo(path).lastModified(), before);
    // No lock or temporary file beside it either.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("zavrix-server.conf")});
}

void SettingsFileTest::defaultFileFollowsXdgConfigHome_data() {
    QTest::addColumn<QByteArray>("configHome");
    QTest::addColumn<QString>("expected");
    const QString home = QDir::homePath() + QStringLiteral("/.config/zavrix/zavrix-server.conf");
    QTest::newRow("set") << QByteArray("/srv/cfg")
                         << QStringLiteral("/srv/cfg/zavrix/zavrix-server.conf");
    // An empty column stands for an unset variable; the test removes it from the environment.
    QTest::newRow("unset") << QByteArray() << home;
    // cfg has no leading slash and would depend on the current folder, so the home folder is used
    // instead.
    QTest::newRow("relative, ignored") << QByteArray("cfg") << home;
}

void SettingsFileTest::defaultFileFollowsXdgConfigHome() {
    QFETCH(QByteArray, configHome);
    QFETCH(QString, expected);
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    // Asked separately, because qgetenv() gives an empty result both for an unset variable and for
    // one set to nothing.
    const bool wasSet = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    if (configHome.isEmpty())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", configHome);
    const QString found = defaultSettingsFile();
    // Put back before the comparison: a failed QCOMPARE returns at once and would leave the
    // changed variable to the tests that follow.
    if (wasSet)
        qputenv("XDG_CONFIG_HOME", saved);
    else
        qunsetenv("XDG_CONFIG_HOME");
    QCOMPARE(found, expected);
}

void SettingsFileTest::lineOfKey_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");
    // Lines count from 1; 0 means the key is not there.
    QTest::addColumn<int>("line");
    QTest::newRow("first line") << QStringLiteral("port=1\n") << QStringLiteral("port") << 1;
    QTest::newRow("after comments")
        << QStringLiteral("; port=1\n# port=2\n port = 3\n") << QStringLiteral("port") << 3;
    QTest::newRow("not a prefix") << QStringLiteral("portable=1\nport=2\n")
                                  << QStringLiteral("port") << 2;
    QTest::newRow("General is no section")
        << QStringLiteral("[a]\nport=1\n[General]\nport=2\n") << QStringLiteral("port") << 4;
    QTest::newRow("in a section") << QStringLiteral("port=1\n[a]\nport=2\n")
                                  << QStringLiteral("a/port") << 3;
    // With a repeated key the later line is returned, here 2 and not 1.
    QTest::newRow("the last one") << QStringLiteral("port=1\nport=2\r\n") << QStringLiteral("port")
                                  << 2;
    QTest::newRow("absent") << QStringLiteral("model=OF\n") << QStringLiteral("port") << 0;
}

void SettingsFileTest::lineOfKey() {
    QFETCH(QString, text);
    QFETCH(QString, key);
    QFETCH(int, line);
    // The qualifier is needed: inside this slot the plain name would find the slot itself, not the
    // function under test.
    QCOMPARE(zavrix::lineOfKey(text, key), line);
}

void SettingsFileTest::noConfigReadsNoFile() {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("zavrix-server.conf"));
    // A file that would change the start, and one that would stop it.
    for (const QByteArray& text :
         {QByteArray("model=BMS2\ninterval=100\ntransmit=true\n"), QByteArray("nonsense\n")}) {
        writeFile(path, text);
        // The interval of 7 shows that the command line still counts; an interval of 100 or
        // transmit=1 would show that the file was read.
        const ParsedCommandLine parsed =
            parseCommandLine({QStringLiteral("zavrix-server"), QStringLiteral("--no-config"),
                              QStringLiteral("--interval"), QStringLiteral("7")},
                             StartEnvironment{path, {}});
        QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
        QCOMPARE(describe(parsed.options),
                 QStringLiteral("headless=0 transmit=0 port=- model=- interval=7 "
                                "shm=/FalconSharedMemoryArea"));
    }
}

void SettingsFileTest::configAndNoConfigTogetherIsAUsageError() {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("other.conf"));
    // A good file, so the error can come only from using the two options together.
    writeFile(path, "interval=42\n");
    // Tried in both orders, because the option that comes later must not simply win.
    for (const QStringList& order :
         {QStringList{QStringLiteral("--config"), path, QStringLiteral("--no-config")},
          QStringList{QStringLiteral("--no-config"), QStringLiteral("--config"), path}}) {
        const ParsedCommandLine parsed = parseCommandLine(
            QStringList{QStringLiteral("zavrix-server")} + order, StartEnvironment{});
        QCOMPARE(parsed.error, QStringLiteral("--config and --no-config cannot be used together"));
    }
}

void SettingsFileTest::aMistypedOptionGetsASuggestion_data() {
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("expected");
    QTest::newRow("swapped letters")
        << QStringLiteral("--prot")
        << QStringLiteral("unknown option \"--prot\"; did you mean --port?");
    // --no-config is no key of the settings file, yet it is among the names a guess can offer.
    QTest::newRow("the command line's own option")
        << QStringLiteral("--noconfig")
        << QStringLiteral("unknown option \"--noconfig\"; did you mean --no-config?");
    // The whole error is compared, so nothing may follow the name when there is no guess.
    QTest::newRow("near nothing") << QStringLiteral("--bogus")
                                  << QStringLiteral("unknown option \"--bogus\"");
    QTest::newRow("a letter") << QStringLiteral("-x") << QStringLiteral("unknown option \"-x\"");
}

void SettingsFileTest::aMistypedOptionGetsASuggestion() {
    QFETCH(QString, given);
    QFETCH(QString, expected);
    const ParsedCommandLine parsed =
        parseCommandLine({QStringLiteral("zavrix-server"), given}, StartEnvironment{});
    QCOMPARE(parsed.error, expected);
}

void SettingsFileTest::everyTableOptionIsInTheHelp() {
    const ParsedCommandLine parsed = parseCommandLine(
        {QStringLiteral("zavrix-server"), QStringLiteral("--help")}, StartEnvironment{});
    QVERIFY(parsed.helpShown);
    // Runs over the table itself, so an option added there is checked without a change here.
    for (const OptionSpec& option : serverOptionTable())
        QVERIFY2(parsed.helpText.contains(QStringLiteral("--") + option.name),
                 qPrintable(option.name));
    QVERIFY(parsed.helpText.contains(QStringLiteral("--config <FILE>")));
    QVERIFY(parsed.helpText.contains(QStringLiteral("--no-config")));
}

void SettingsFileTest::helpNamesTheProgram() {
    // Whatever the program file is called, and before any QCoreApplication exists.
    const ParsedCommandLine parsed = parseCommandLine(
        {QStringLiteral("/opt/x/a.out"), QStringLiteral("--help")}, StartEnvironment{});
    QVERIFY(parsed.helpText.startsWith(QStringLiteral("Usage: zavrix-server [options]\n")));
    // The version text comes back in helpText as well, and the program's file name does not appear
    // in it.
    const ParsedCommandLine version = parseCommandLine(
        {QStringLiteral("a.out"), QStringLiteral("--version")}, StartEnvironment{});
    QCOMPARE(version.helpText, QStringLiteral("zavrix-server " ZAVRIX_VERSION "\n"));
}

// Creates no QCoreApplication, so the parser has to work without one in all these tests.
QTEST_APPLESS_MAIN(SettingsFileTest)
#include "settingsfile_test.moc"
