// The programs of the package as a user meets them on a bad command line: the same words for
// the same mistake, exit status 2, and the same version.

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The build gives the paths as macros, so the programs are started from there and not looked up on
// the PATH.
const QString kServer = QStringLiteral(ZAVRIX_SERVER_PATH);
const QString kFeed = QStringLiteral(ZAVRIX_FEED_PATH);
const QString kMirror = QStringLiteral(ZAVRIX_MIRROR_PATH);

} // namespace

// Qt Test calls answers_data() once to fill the table, then answers() for each row of it.
class CommandLinesTest : public QObject {
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
};

void CommandLinesTest::answers_data() {
    // The values of each row below must follow this order and these types, and answers() fetches
    // them by these names.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("standardOutput");
    QTest::addColumn<QString>("standardError");
    const QString version = QStringLiteral(ZAVRIX_VERSION);
    const QString bogus = QStringLiteral("--bogus");
    // One ending for all three programs, so that none can drift from the others' wording.
    const QString unknown = QStringLiteral(": unknown option \"--bogus\" (see --help)\n");
    QTest::newRow("server, unknown option") << kServer << QStringList{bogus} << 2 << QString()
                                            << QStringLiteral("zavrix-server") + unknown;
    QTest::newRow("feed, unknown option")
        << kFeed << QStringList{bogus} << 2 << QString() << QStringLiteral("zavrix-feed") + unknown;
    QTest::newRow("mirror, unknown option") << kMirror << QStringList{bogus} << 2 << QString()
                                            << QStringLiteral("zavrix-mirror") + unknown;
    // Two letters changed places, near enough to --transmit for a suggestion; --bogus above is
    // near nothing and gets none.
    QTest::newRow("server, a near slip")
        << kServer << QStringList{QStringLiteral("--trnasmit")} << 2 << QString()
        << QStringLiteral("zavrix-server: unknown option \"--trnasmit\"; did you mean "
                          "--transmit? (see --help)\n");
    QTest::newRow("feed, a near slip")
        << kFeed << QStringList{QStringLiteral("--intreval")} << 2 << QString()
        << QStringLiteral("zavrix-feed: unknown option \"--intreval\"; did you mean --interval? "
                          "(see --help)\n");
    // Refused before the start, as --panel-listen is, not reported once the server runs.
    QTest::newRow("server, web port out of range")
        << kServer
        << QStringList{QStringLiteral("--no-config"), QStringLiteral("--web"),
                       QStringLiteral("70000")}
        << 2 << QString()
        << QStringLiteral("zavrix-server: --web the port must be from 0 to 65535, not 70000 (see "
                          "--help)\n");
    // 65536 is the first number past the range. An address before the port changes neither the
    // words nor the number they quote.
    QTest::newRow("server, web address and port out of range")
        << kServer
        << QStringList{QStringLiteral("--no-config"), QStringLiteral("--web"),
                       QStringLiteral("127.0.0.1:65536")}
        << 2 << QString()
        << QStringLiteral("zavrix-server: --web the port must be from 0 to 65535, not 65536 (see "
                          "--help)\n");
    // A version that was asked for is an answer, not a mistake: it goes to standard output with
    // exit status 0, and standard error stays empty.
    QTest::newRow("server, version")
        << kServer << QStringList{QStringLiteral("--version")} << 0
        << QStringLiteral("zavrix-server ") + version + QLatin1Char('\n') << QString();
    QTest::newRow("feed, version")
        << kFeed << QStringList{QStringLiteral("--version")} << 0
        << QStringLiteral("zavrix-feed ") + version + QLatin1Char('\n') << QString();
    QTest::newRow("mirror, version")
        << kMirror << QStringList{QStringLiteral("--version")} << 0
        << QStringLiteral("zavrix-mirror ") + version + QLatin1Char('\n') << QString();
}

void CommandLinesTest::answers() {
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, standardOutput);
    QFETCH(QString, standardError);
    // No display, bus or settings file of the developer's: the answer comes before any of them
    // would be looked at, and must not depend on them.
    QTemporaryDir home;
    // Starts from the real environment, so that whatever else the programs need from it, such as
    // library paths, is kept.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Both point to a new, empty folder, which is removed when the row ends.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    // Fails too if the program could not be started; the message then names its path.
    QVERIFY2(process.waitForFinished(30000), qPrintable(program));
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // The first mismatch ends the row, so the error text is compared first: it says more than a
    // wrong exit code would.
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()), standardError);
    QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), standardOutput);
    QCOMPARE(process.exitCode(), exitCode);
}

// Makes a QCoreApplication, so the test itself needs no display either.
QTEST_GUILESS_MAIN(CommandLinesTest)
#include "commandlines_test.moc"
