// Hostile and broken input against the real program, as built for users (the test script builds
// Release): areas truncated, shrunk or replaced under a running server, a FIFO at the area's
// name, another user's lock folder. The server must keep running and serving.

#include "app/singleinstance.h"
#include "flightdata/recordfields.h"
#include "formats/frameencoder.h"
#include "freeport.h"
#include "server/exitcodes.h"
#include "serverprocess.h"
#include "testarea.h"

#include <QFile>
#include <QTcpSocket>
#include <QTest>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zavrix;
using test::freePort;
using test::ServerProcess;

namespace {

FlightRecord sampleRecord(float kias) {
    FlightRecord record;
    record.KIAS = kias;
    record.ShipNorth = 1234.5f;
    record.Lethality[40] = 0.75f;
    std::memcpy(record.DEDLines.data(), "COM1 ", 5);
    return record;
}

void writeRecord(test::TestArea& area, const FlightRecord& record) {
    std::vector<std::byte> bytes(kOpenFalconSize);
    encodeRecord(RecordLayout::OpenFalcon, record, bytes);
    area.write(bytes);
}

QByteArray expectedFrame(const FlightRecord& record, bool simActive) {
    const std::string bytes = frameBytes(record, RecordLayout::OpenFalcon, simActive);
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Sends one request on a new connection and returns the answer once `bytes` have come.
QByteArray ask(quint16 port, const QByteArray& request, qsizetype bytes) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return "not connected: " + socket.errorString().toUtf8();
    socket.write(request);
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    while (answer.size() < bytes && timer.elapsed() < 10000) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    return answer;
}

// Ticks "Transmit TCP/IP" on the port and refreshes every intervalMs.
QStringList serving(quint16 port, int intervalMs) {
    return {QStringLiteral("--transmit"), QStringLiteral("--port"), QString::number(port),
            QStringLiteral("--interval"), QString::number(intervalMs)};
}

const QByteArray kActive("\xff\xff", 2);
const QByteArray kInactive("\x00\x00", 2);

QString devShmPath(const std::string& name) {
    return QStringLiteral("/dev/shm") + QString::fromStdString(name);
}

bool endsCleanlyOnSigterm(ServerProcess& server) {
    server.process().terminate();
    const bool ended = server.process().waitForFinished(10000);
    if (!ended || server.process().exitStatus() != QProcess::NormalExit ||
        server.process().exitCode() != exitcode::Normal) {
        qWarning() << "server ended:" << ended << server.process().exitStatus()
                   << server.process().exitCode();
        return false;
    }
    return true;
}

} // namespace

class HostileInputTest : public QObject {
    Q_OBJECT
private slots:
    void theOpeningTickAlreadyServesTheRecord();
    void anAreaTruncatedWhileServingKeepsTheLastRecord();
    void aFifoAtTheAreaNameNeverFreezesTheServer();
    void anotherUsersLockFolderDoesNotStopTheServer();
    void theLockOutsideTheRuntimeFolderStillKeepsOneInstance();
    void lockPlacesThatAreNotOurs_data();
    void lockPlacesThatAreNotOurs();
};

// Regression: the tick that opened the area set the flag and copied the record only on the
// next tick, so for one interval frames said "active" with every value zero.
void HostileInputTest::theOpeningTickAlreadyServesTheRecord() {
    QTemporaryDir runtime;
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    const FlightRecord record = sampleRecord(350.0f);
    writeRecord(area, record);
    const quint16 port = freePort();
    ServerProcess server(runtime, name, serving(port, 500));
    QVERIFY(server.waitForLine(QStringLiteral("listening: port %1").arg(port)));
    QVERIFY(server.waitForLine(QStringLiteral("status: Zavrix (simulator active)")));
    // Well inside the 500 ms before the next tick.
    QCOMPARE(ask(port, "?", expectedFrame(record, true).size()), expectedFrame(record, true));
    QVERIFY(endsCleanlyOnSigterm(server));
}

// Regression: truncating the area to 0 while mapped killed the Release server with SIGBUS;
// shrinking it in place served zeros from past its end.
void HostileInputTest::anAreaTruncatedWhileServingKeepsTheLastRecord() {
    QTemporaryDir runtime;
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    const FlightRecord record = sampleRecord(410.0f);
    writeRecord(area, record);
    const quint16 port = freePort();
    ServerProcess server(runtime, name, serving(port, 5));
    QVERIFY(server.waitForLine(QStringLiteral("status: Zavrix (simulator active)")));
    QVERIFY(server.waitForLine(QStringLiteral("listening: port %1").arg(port)));
    const QByteArray frame = expectedFrame(record, true);
    QCOMPARE(ask(port, "?", frame.size()), frame);

    for (const std::size_t size : {std::size_t{1}, std::size_t{0}, std::size_t{100}}) {
        area.resize(size);
        QTest::qWait(300); // sixty ticks, and past the check for a re-created area
        QCOMPARE(server.process().state(), QProcess::Running);
        QCOMPARE(ask(port, "?", frame.size()), frame);
        QCOMPARE(ask(port, "X", 2), kActive);
    }
    QVERIFY(endsCleanlyOnSigterm(server));
}

// Regression: opening a FIFO for reading waits for a writer, so a FIFO at the area's name (any
// local user can make one in /dev/shm) froze the server, deaf to clients and to SIGTERM.
void HostileInputTest::aFifoAtTheAreaNameNeverFreezesTheServer() {
    QTemporaryDir runtime;
    const std::string name = test::uniqueAreaName();
    const QByteArray fifo = QFile::encodeName(devShmPath(name));
    QCOMPARE(::mkfifo(fifo.constData(), 0666), 0);
    const quint16 port = freePort();
    {
        ServerProcess server(runtime, name, serving(port, 5));
        QVERIFY(server.waitForLine(QStringLiteral("listening: port %1").arg(port)));
        QTest::qWait(100);
        QCOMPARE(ask(port, "X", 2), kInactive);
        QVERIFY(endsCleanlyOnSigterm(server));
        const QString errors = QString::fromLocal8Bit(server.process().readAllStandardError());
        QCOMPARE(errors.count(QStringLiteral("is not a shared-memory area")), 1);
    }
    ::unlink(fifo.constData());

    // The same when the live area is replaced by a FIFO: the check for a re-created area opens
    // the name again.
    test::TestArea area(name, kOpenFalconSize);
    const FlightRecord record = sampleRecord(200.0f);
    writeRecord(area, record);
    ServerProcess server(runtime, name, serving(port, 5));
    QVERIFY(server.waitForLine(QStringLiteral("status: Zavrix (simulator active)")));
    QVERIFY(server.waitForLine(QStringLiteral("listening: port %1").arg(port)));
    ::unlink(fifo.constData());
    QCOMPARE(::mkfifo(fifo.constData(), 0666), 0);
    QTest::qWait(300);
    QCOMPARE(ask(port, "?", expectedFrame(record, true).size()), expectedFrame(record, true));
    QVERIFY(endsCleanlyOnSigterm(server));
    ::unlink(fifo.constData());
}

// Without XDG_RUNTIME_DIR the lock used to be a fixed name in /tmp: another user could create
// it first (or a link there) and every start ended with "already running".
void HostileInputTest::anotherUsersLockFolderDoesNotStopTheServer() {
    QTemporaryDir runtime, temporary;
    const QString ours = temporary.filePath(QStringLiteral("zavrix-%1").arg(::geteuid()));
    QVERIFY(QDir().mkdir(ours));
    QVERIFY(::chmod(QFile::encodeName(ours).constData(), 0777) == 0); // anybody's folder
    SingleInstance squatter(ours + QStringLiteral("/zavrix-server.lock"));
    squatter.anotherInstanceRunning();

    ServerProcess server(runtime, test::uniqueAreaName(), {}, {},
                         [&](QProcessEnvironment& environment) {
                             environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
                             environment.insert(QStringLiteral("TMPDIR"), temporary.path());
                         });
    QVERIFY(server.waitForLine(QStringLiteral("status: Falcon Inactive")));
    QVERIFY(endsCleanlyOnSigterm(server));
    const QString errors = QString::fromLocal8Bit(server.process().readAllStandardError());
    QVERIFY2(errors.contains(QStringLiteral("cannot use the instance lock")) &&
                 errors.contains(QStringLiteral("other users can write to it")),
             qPrintable(errors));
}

void HostileInputTest::theLockOutsideTheRuntimeFolderStillKeepsOneInstance() {
    QTemporaryDir runtime, temporary;
    const auto withoutRuntimeFolder = [&](QProcessEnvironment& environment) {
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        environment.insert(QStringLiteral("TMPDIR"), temporary.path());
    };
    ServerProcess first(runtime, test::uniqueAreaName(), {}, {}, withoutRuntimeFolder);
    QVERIFY(first.waitForLine(QStringLiteral("status: Falcon Inactive")));
    const QString folder = temporary.filePath(QStringLiteral("zavrix-%1").arg(::geteuid()));
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, 0700u);
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/zavrix-server.lock")));

    ServerProcess second(runtime, test::uniqueAreaName(), {}, {}, withoutRuntimeFolder);
    QVERIFY(second.process().waitForFinished(10000));
    QCOMPARE(second.process().exitCode(), exitcode::Duplicate);
    QVERIFY(endsCleanlyOnSigterm(first));
}

void HostileInputTest::lockPlacesThatAreNotOurs_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("folder others can write to") << "open folder"
                                                << "other users can write";
    QTest::newRow("folder is a link") << "folder link"
                                      << "not a folder";
    QTest::newRow("lock file is a link") << "file link"
                                         << "symbolic link";
    QTest::newRow("folder of another user") << "foreign folder"
                                            << "belongs to user 65534";
}

void HostileInputTest::lockPlacesThatAreNotOurs() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir temporary;
    const QString folder = temporary.filePath(QStringLiteral("locks"));
    const QString real = temporary.filePath(QStringLiteral("real"));
    QVERIFY(QDir().mkdir(real, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    if (kind == QLatin1String("open folder")) {
        QVERIFY(QDir().mkdir(folder));
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    } else if (kind == QLatin1String("folder link")) {
        QVERIFY(QFile::link(real, folder));
    } else if (kind == QLatin1String("file link")) {
        QVERIFY(QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QFile::link(real + QStringLiteral("/target"),
                            folder + QStringLiteral("/zavrix-server.lock")));
    } else {
        if (::geteuid() != 0)
            QSKIP("only root can give a folder to another user");
        QVERIFY(QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    }
    SingleInstance instance(folder + QStringLiteral("/zavrix-server.lock"));
    QVERIFY(!instance.anotherInstanceRunning());
    QVERIFY2(instance.unavailableReason().contains(reason),
             qPrintable(instance.unavailableReason()));
    QVERIFY2(!QFileInfo::exists(real + QStringLiteral("/target")), "nothing made through a link");
}

QTEST_GUILESS_MAIN(HostileInputTest)
#include "hostileinput_test.moc"
