// zavrix-mirror and the server's --mirror-listen as programs: real processes, real areas and
// real TCP on loopback. The sender reads its areas from a folder of its own, so that sender and
// receiver can share this machine without sharing the files.

#include "freeport.h"
#include "serverprocess.h"
#include "waituntil.h"

#include "core/mirrorkey.h"
#include "core/mirrorsession.h"
#include "linux/opensslauthenticator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <random>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavrix::test {
namespace {

const QString kMirror = QStringLiteral(ZAVRIX_MIRROR_PATH);
const QByteArray kKeyText = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const QByteArray kOtherKeyText = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// One zavrix-mirror, killed when the object goes (or the test process dies).
class MirrorProcess {
public:
    MirrorProcess(QStringList arguments, const QByteArray& key) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("ZAVRIX_MIRROR_KEY"));
        if (!key.isEmpty())
            environment.insert(QStringLiteral("ZAVRIX_MIRROR_KEY"), QString::fromLatin1(key));
        m_process.setProcessEnvironment(environment);
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_process.start(kMirror, arguments);
        m_process.waitForStarted(5000);
    }
    ~MirrorProcess() { kill(); }
    void kill() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QString output() {
        m_output += m_process.readAllStandardOutput();
        m_output += m_process.readAllStandardError();
        return QString::fromUtf8(m_output);
    }
    bool waitForOutput(const QString& text, int timeoutMs = 10000) {
        return waitForCount(text, 1, timeoutMs);
    }
    // Until text was printed count times.
    bool waitForCount(const QString& text, qsizetype count, int timeoutMs = 10000) {
        QElapsedTimer timer;
        timer.start();
        while (output().count(text) < count) {
            if (timer.elapsed() > timeoutMs)
                return false;
            m_process.waitForReadyRead(50);
        }
        return true;
    }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_output;
};

QByteArray randomBytes(std::mt19937& random, int size) {
    QByteArray bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// Writes the area in place, as a simulator writes its mapping (the file stays the same).
void writeArea(const QString& path, const QByteArray& bytes, qint64 at = 0) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite)) << file.errorString().toStdString();
    if (at == 0 && file.size() != bytes.size()) {
        ASSERT_TRUE(file.resize(bytes.size()));
    }
    file.seek(at);
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Strangers on their own thread: `sockets` connections to the port, each sending one byte a
// second of what looks like the start of a long message (version, type, a 100-byte payload,
// sequence 1, then the payload's zeros), and each connecting again 100 ms after it was closed
// (at most 2000 connections a second, so that the suite's other tests keep their loopback). At
// most maxConnections are opened in all; the flood ends then or when it is stopped.
class StrangerFlood {
public:
    StrangerFlood(quint16 port, int sockets, int maxConnections)
        : m_port(port)
        , m_sockets(sockets)
        , m_maxConnections(maxConnections)
        , m_thread([this] { run(); }) {}
    ~StrangerFlood() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int opened() const { return m_opened; }
    bool ended() const { return m_ended; }

private:
    struct Slot {
        int fd = -1;
        std::size_t sent = 0;
        std::chrono::steady_clock::time_point nextByte;
        std::chrono::steady_clock::time_point reopen;
    };
    void run() {
        static constexpr unsigned char kStart[] = {1, 3, 100, 1};
        std::vector<Slot> strangers(static_cast<std::size_t>(m_sockets));
        std::vector<pollfd> polls;
        char sink[4096];
        while (!m_stop) {
            const auto now = std::chrono::steady_clock::now();
            polls.clear();
            for (Slot& slot : strangers) {
                if (slot.fd < 0 && m_opened < m_maxConnections && now >= slot.reopen) {
                    slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_port = htons(m_port);
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    ::connect(slot.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                    slot.sent = 0;
                    slot.nextByte = now + std::chrono::seconds(1);
                    ++m_opened;
                }
                if (slot.fd >= 0 && now >= slot.nextByte) {
                    const unsigned char byte = slot.sent < sizeof kStart ? kStart[slot.sent] : 0;
                    if (::send(slot.fd, &byte, 1, MSG_NOSIGNAL) == 1)
                        ++slot.sent;
                    slot.nextByte = now + std::chrono::seconds(1);
                }
                polls.push_back({slot.fd, POLLIN, 0});
            }
            if (m_opened >= m_maxConnections &&
                std::all_of(strangers.begin(), strangers.end(),
                            [](const Slot& slot) { return slot.fd < 0; }))
                break;
            ::poll(polls.data(), polls.size(), 10);
            for (std::size_t i = 0; i < strangers.size(); ++i) {
                if (strangers[i].fd < 0 || polls[i].revents == 0)
                    continue;
                // The receiver's hello is read and let go; a close or a failure frees the slot.
                const ssize_t got = ::recv(strangers[i].fd, sink, sizeof sink, 0);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(strangers[i].fd);
                    strangers[i].fd = -1;
                    strangers[i].reopen = now + std::chrono::milliseconds(100);
                }
            }
        }
        for (Slot& slot : strangers)
            if (slot.fd >= 0)
                ::close(slot.fd);
        m_ended = true;
    }

    quint16 m_port;
    int m_sockets;
    int m_maxConnections;
    std::atomic<int> m_opened{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

// A sender and a receiver, each with a folder of its own for the areas.
class MirrorPair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_senderDir.isValid() && m_receiverDir.isValid());
        m_port = QString::number(freePort());
        ASSERT_NE(m_port, QStringLiteral("0"));
    }
    std::unique_ptr<MirrorProcess> startReceiver(const QByteArray& key = kKeyText,
                                                 QStringList extra = {}) {
        auto receiver = std::make_unique<MirrorProcess>(
            QStringList{QStringLiteral("receive"), QStringLiteral("127.0.0.1:") + m_port,
                        QStringLiteral("--shm-dir"), m_receiverDir.path()} +
                extra,
            key);
        EXPECT_TRUE(receiver->waitForOutput(QStringLiteral("listening on"))) << out(*receiver);
        return receiver;
    }
    std::unique_ptr<MirrorProcess> startSender(const QByteArray& key = kKeyText,
                                               QStringList areas = {QStringLiteral("Area1")}) {
        QStringList arguments{QStringLiteral("send"), QStringLiteral("127.0.0.1:") + m_port,
                              QStringLiteral("--shm-dir"), m_senderDir.path()};
        for (const QString& area : areas)
            arguments << QStringLiteral("--area") << area;
        return std::make_unique<MirrorProcess>(arguments, key);
    }

public:
    QString sourcePath() const { return source(); }
    // The key in a file, as a user keeps it: readable by its owner alone.
    QString keyFile() {
        const QString path = m_senderDir.filePath(QStringLiteral("mirror.key"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(kKeyText + '\n');
        file.close();
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return path;
    }

protected:
    QString source(const QString& name = QStringLiteral("Area1")) const {
        return m_senderDir.filePath(name);
    }
    QString mirrored(const QString& name = QStringLiteral("Area1")) const {
        return m_receiverDir.filePath(name);
    }
    bool converged(const QString& name = QStringLiteral("Area1"), int timeoutMs = 10000) {
        return waitUntil(
            [&] {
                const QByteArray want = readFile(source(name));
                return !want.isEmpty() && readFile(mirrored(name)) == want;
            },
            timeoutMs);
    }
    static std::string out(MirrorProcess& process) { return process.output().toStdString(); }

    QTemporaryDir m_senderDir;
    QTemporaryDir m_receiverDir;
    QString m_port;
    std::mt19937 m_random{20};
};

TEST_F(MirrorPair, ReceiverHoldsTheSendersAreaByteForByteThroughChanges) {
    writeArea(source(), randomBytes(m_random, 65536));
    auto receiver = startReceiver();
    auto sender = startSender();
    ASSERT_TRUE(converged()) << out(*sender) << out(*receiver);
    // Scattered writes, as the simulator makes them, and one rewrite of nearly all of it.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 5; ++i)
            writeArea(source(), randomBytes(m_random, 1 + static_cast<int>(m_random() % 64)),
                      static_cast<qint64>(m_random() % 65000));
        if (round == 10)
            writeArea(source(), randomBytes(m_random, 65000), 100);
        ASSERT_TRUE(converged()) << "round " << round << "\n" << out(*receiver);
    }
    EXPECT_TRUE(receiver->output().contains(QStringLiteral("Area1: mirrored from 127.0.0.1")));
    EXPECT_FALSE(receiver->output().contains(QStringLiteral("dropped")));
    EXPECT_TRUE(sender->output().contains(QStringLiteral("127.0.0.1:") + m_port +
                                          QStringLiteral(": connected")));
}

TEST_F(MirrorPair, SeveralAreasEachUnderItsOwnName) {
    writeArea(source(QStringLiteral("Area1")), randomBytes(m_random, 1948));
    writeArea(source(QStringLiteral("Area2")), randomBytes(m_random, 200000));
    auto receiver = startReceiver();
    auto sender = startSender(kKeyText, {QStringLiteral("Area1"), QStringLiteral("Area2")});
    EXPECT_TRUE(converged(QStringLiteral("Area1"))) << out(*receiver);
    EXPECT_TRUE(converged(QStringLiteral("Area2"))) << out(*receiver);
}

TEST_F(MirrorPair, OneSenderKeepsSeveralReceiversExact) {
    writeArea(source(), randomBytes(m_random, 8192));
    QTemporaryDir secondDir;
    const QString secondPort = QString::number(freePort());
    auto first = startReceiver();
    MirrorProcess second({QStringLiteral("receive"), QStringLiteral("127.0.0.1:") + secondPort,
                          QStringLiteral("--shm-dir"), secondDir.path()},
                         kKeyText);
    ASSERT_TRUE(second.waitForOutput(QStringLiteral("listening on"))) << out(second);
    MirrorProcess sender({QStringLiteral("send"), QStringLiteral("127.0.0.1:") + m_port,
                          QStringLiteral("127.0.0.1:") + secondPort, QStringLiteral("--shm-dir"),
                          m_senderDir.path(), QStringLiteral("--area"), QStringLiteral("Area1")},
                         kKeyText);
    for (int round = 0; round < 5; ++round) {
        writeArea(source(), randomBytes(m_random, 32), static_cast<qint64>(m_random() % 8000));
        ASSERT_TRUE(converged()) << out(*first);
        ASSERT_TRUE(waitUntil(
            [&] {
                return readFile(secondDir.filePath(QStringLiteral("Area1"))) == readFile(source());
            },
            10000))
            << out(second) << out(sender);
    }
}

// How the area leaves the sender, and how long the receiver may keep it: at once when the
// sender says so, and the 2 s without a message (plus a poll's slack) when it falls silent.
struct Departure {
    const char* name;
    std::function<void(MirrorPair*, MirrorProcess& sender)> leave;
    int removedWithinMs;
    const char* reason;
};

class MirrorRemoval : public MirrorPair, public ::testing::WithParamInterface<Departure> {};

TEST_P(MirrorRemoval, AreaRemovedWhenTheSendersAreaIsGone) {
    writeArea(source(), randomBytes(m_random, 4096));
    auto receiver = startReceiver();
    auto sender = startSender();
    ASSERT_TRUE(converged()) << out(*receiver);
    QElapsedTimer timer;
    timer.start();
    GetParam().leave(this, *sender);
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(mirrored()); }, 5000)) << out(*receiver);
    EXPECT_LE(timer.elapsed(), GetParam().removedWithinMs) << out(*receiver);
    EXPECT_TRUE(receiver->waitForOutput(QString::fromLatin1(GetParam().reason))) << out(*receiver);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MirrorRemoval,
    ::testing::Values(
        Departure{"area_removed",
                  [](MirrorPair* pair, MirrorProcess&) { QFile::remove(pair->sourcePath()); }, 1000,
                  "Area1: removed (the sender's area is gone)"},
        Departure{"sender_killed", [](MirrorPair*, MirrorProcess& sender) { sender.kill(); }, 2600,
                  "Area1: removed (nothing heard from 127.0.0.1 for 2 s)"},
        Departure{"sender_stopped",
                  [](MirrorPair*, MirrorProcess& sender) {
                      sender.process().terminate();
                      sender.process().waitForFinished(5000);
                  },
                  2600, "Area1: removed (nothing heard from 127.0.0.1 for 2 s)"}),
    [](const ::testing::TestParamInfo<Departure>& info) { return std::string(info.param.name); });

TEST_F(MirrorPair, AreaComesBackWithTheNextMessage) {
    writeArea(source(), randomBytes(m_random, 4096));
    auto receiver = startReceiver();
    auto sender = startSender();
    ASSERT_TRUE(converged());
    QFile::remove(source());
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(mirrored()); }, 5000));
    writeArea(source(), randomBytes(m_random, 3000));
    EXPECT_TRUE(converged()) << out(*receiver);
}

TEST_F(MirrorPair, ReceiverRestartedConvergesToTheCurrentArea) {
    writeArea(source(), randomBytes(m_random, 8192));
    auto receiver = startReceiver();
    auto sender = startSender();
    ASSERT_TRUE(converged());
    receiver->kill();
    writeArea(source(), randomBytes(m_random, 100), 500);
    receiver = startReceiver();
    EXPECT_TRUE(converged()) << out(*receiver) << out(*sender);
}

TEST_F(MirrorPair, SenderRestartedConvergesToTheCurrentArea) {
    writeArea(source(), randomBytes(m_random, 8192));
    auto receiver = startReceiver();
    auto sender = startSender();
    ASSERT_TRUE(converged());
    sender->kill();
    writeArea(source(), randomBytes(m_random, 100), 500);
    sender = startSender();
    EXPECT_TRUE(converged()) << out(*receiver) << out(*sender);
}

// Regression: strangers that connect, trickle bytes and never authenticate kept every place
// taken, so that a restarted sender was refused for as long as they kept coming. They have
// places of their own now and a second to authenticate.
TEST_F(MirrorPair, StrangersCrowdingInNeverKeepARestartedSenderOut) {
    writeArea(source(), randomBytes(m_random, 8192));
    writeArea(source(QStringLiteral("Area2")), randomBytes(m_random, 4096));
    auto receiver = startReceiver();
    auto sender = startSender();
    // A sender that stays connected throughout.
    auto staying = startSender(kKeyText, {QStringLiteral("Area2")});
    ASSERT_TRUE(converged()) << out(*receiver);
    ASSERT_TRUE(converged(QStringLiteral("Area2"))) << out(*receiver);
    constexpr int kMostConnections = 60000;
    StrangerFlood flood(m_port.toUShort(), 200, kMostConnections);
    // Every stranger has connected once, and more came back after they were closed.
    ASSERT_TRUE(waitUntil([&] { return flood.opened() >= 400; }, 20000)) << flood.opened();
    sender->kill();
    writeArea(source(), randomBytes(m_random, 100), 500);
    sender = startSender();
    EXPECT_TRUE(converged(QStringLiteral("Area1"), 15000))
        << flood.opened() << "\n"
        << out(*sender) << out(*receiver).substr(0, 20000);
    // Before the flood ended: it was still coming back.
    EXPECT_LT(flood.opened(), kMostConnections);
    writeArea(source(QStringLiteral("Area2")), randomBytes(m_random, 64), 1000);
    EXPECT_TRUE(converged(QStringLiteral("Area2"))) << out(*staying);
    flood.stop();
    // The crowd said as a count, not a line each.
    EXPECT_TRUE(receiver->waitForOutput(
        QStringLiteral("connections that did not authenticate, too many at once to say each")))
        << out(*receiver).substr(0, 20000);
}

// On one machine: the receiver stores every area under the prefix beside the sender's own,
// which it leaves as they are.
TEST_F(MirrorPair, ReceiverBesideItsSenderStoresUnderThePrefix) {
    const QByteArray first = randomBytes(m_random, 1948);
    const QByteArray second = randomBytes(m_random, 8192);
    writeArea(source(QStringLiteral("Area1")), first);
    writeArea(source(QStringLiteral("Area2")), second);
    MirrorProcess receiver({QStringLiteral("receive"), QStringLiteral("127.0.0.1:") + m_port,
                            QStringLiteral("--shm-dir"), m_senderDir.path(),
                            QStringLiteral("--as-prefix"), QStringLiteral("Mirror-")},
                           kKeyText);
    ASSERT_TRUE(receiver.waitForOutput(QStringLiteral("listening on"))) << out(receiver);
    auto sender = startSender(kKeyText, {QStringLiteral("Area1"), QStringLiteral("Area2")});
    const auto holds = [&](const QString& name, const QByteArray& bytes) {
        return waitUntil(
            [&] { return readFile(source(QStringLiteral("Mirror-") + name)) == bytes; }, 10000);
    };
    EXPECT_TRUE(holds(QStringLiteral("Area1"), first)) << out(receiver);
    EXPECT_TRUE(holds(QStringLiteral("Area2"), second)) << out(receiver);
    const QByteArray change = randomBytes(m_random, 40);
    writeArea(source(QStringLiteral("Area1")), change, 1000);
    EXPECT_TRUE(holds(QStringLiteral("Area1"), first.left(1000) + change + first.mid(1040)))
        << out(receiver);
    EXPECT_EQ(readFile(source(QStringLiteral("Area2"))), second);
    EXPECT_TRUE(receiver.output().contains(
        QStringLiteral("Mirror-Area1: mirrored from 127.0.0.1, 1948 bytes")))
        << out(receiver);
    EXPECT_FALSE(QFile::exists(source(QStringLiteral("Mirror-Mirror-Area1"))));
}

// The keys do not match: nothing is made, the sender says so, and so does the receiver, once
// for a sender that comes back every second.
struct KeyMismatch {
    const char* name;
    QByteArray receiverKey, senderKey; // empty: none
    const char* receiverLine;
};

class MirrorKeyMismatch : public MirrorPair, public ::testing::WithParamInterface<KeyMismatch> {};

TEST_P(MirrorKeyMismatch, NothingMadeAndTheReceiverSaysWhyOnce) {
    writeArea(source(), randomBytes(m_random, 4096));
    auto receiver = startReceiver(GetParam().receiverKey);
    auto sender = startSender(GetParam().senderKey);
    const QString line = QStringLiteral("127.0.0.1: ") + QLatin1String(GetParam().receiverLine);
    const QString disconnected = QStringLiteral("127.0.0.1: sender disconnected");
    ASSERT_TRUE(receiver->waitForOutput(line)) << out(*receiver);
    EXPECT_TRUE(sender->waitForOutput(QStringLiteral("the receiver uses another key")))
        << out(*sender);
    // The connection that brought the line ends; two more come and go.
    ASSERT_TRUE(receiver->waitForOutput(disconnected)) << out(*receiver);
    const qsizetype cycles = receiver->output().count(disconnected);
    EXPECT_TRUE(receiver->waitForCount(disconnected, cycles + 2)) << out(*receiver);
    EXPECT_EQ(receiver->output().count(line), 1) << out(*receiver);
    EXPECT_EQ(receiver->output().count(QStringLiteral("dropped")), 1) << out(*receiver);
    EXPECT_FALSE(QFile::exists(mirrored()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MirrorKeyMismatch,
    ::testing::Values(KeyMismatch{"another_key", kKeyText, kOtherKeyText,
                                  "the sender uses another key"},
                      KeyMismatch{"sender_without_a_key", kKeyText, QByteArray(),
                                  "the sender has no key and this end has one"},
                      KeyMismatch{"receiver_without_a_key", QByteArray(), kKeyText,
                                  "the sender uses a key and this end has none"}),
    [](const ::testing::TestParamInfo<KeyMismatch>& info) { return std::string(info.param.name); });

TEST_F(MirrorPair, WithoutAKeyTheReceiverRefusesAnAddressBeyondLoopback) {
    MirrorProcess receiver({QStringLiteral("receive"), QStringLiteral("0.0.0.0:") + m_port},
                           QByteArray());
    ASSERT_TRUE(receiver.process().waitForFinished(5000));
    EXPECT_EQ(receiver.process().exitCode(), 1);
    EXPECT_TRUE(receiver.output().contains(QStringLiteral("loopback only"))) << out(receiver);
}

TEST_F(MirrorPair, WithoutAKeyOnLoopbackItMirrorsAndSaysItIsUnauthenticated) {
    writeArea(source(), randomBytes(m_random, 1948));
    MirrorProcess receiver(
        {QStringLiteral("receive"), m_port, QStringLiteral("--shm-dir"), m_receiverDir.path()},
        QByteArray());
    ASSERT_TRUE(receiver.waitForOutput(QStringLiteral("127.0.0.1:") + m_port +
                                       QStringLiteral(": no key, so loopback only")))
        << out(receiver);
    auto sender = startSender(QByteArray());
    EXPECT_TRUE(converged()) << out(receiver);
}

// What a key file may be: only a regular file its owner alone may read or write is taken, by
// zavrix-mirror and by the server alike; anything else is refused at once, with the reason (a
// FIFO never makes either wait for a writer).
struct KeyFileCase {
    const char* name;
    // Makes the key file at path.
    std::function<void(const QString& path)> make;
    const char* refusal; // empty: accepted
    bool chmodAdvice;    // the refusal names "chmod 600 FILE"
};

void writeKey(const QString& path, const QByteArray& text, QFileDevice::Permissions permissions) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    ASSERT_TRUE(QFile::setPermissions(path, permissions));
}

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

class MirrorKeyFile : public MirrorPair, public ::testing::WithParamInterface<KeyFileCase> {};

TEST_P(MirrorKeyFile, OnlyAFileItsOwnerAloneMayReadIsTaken) {
    const QString path = m_senderDir.filePath(QStringLiteral("mirror.key"));
    GetParam().make(path);
    const QString refusal = QString::fromLatin1(GetParam().refusal);
    const QString listening = QStringLiteral("listening on 127.0.0.1:") + m_port +
                              QStringLiteral(", messages authenticated");
    const auto judge = [&](QProcess& process, const std::function<QString()>& output) {
        if (refusal.isEmpty()) {
            EXPECT_TRUE(waitUntil([&] { return output().contains(listening); }, 10000))
                << output().toStdString();
            return;
        }
        ASSERT_TRUE(process.waitForFinished(10000)) << "still running: " << output().toStdString();
        EXPECT_EQ(process.exitCode(), 2);
        EXPECT_TRUE(output().contains(path + QStringLiteral(": ") + refusal) ||
                    output().contains(path + QStringLiteral(" ") + refusal))
            << output().toStdString();
        if (GetParam().chmodAdvice) {
            EXPECT_TRUE(output().contains(QStringLiteral("chmod 600 ") + path))
                << output().toStdString();
        }
    };
    {
        MirrorProcess mirror({QStringLiteral("receive"), QStringLiteral("127.0.0.1:") + m_port,
                              QStringLiteral("--shm-dir"), m_receiverDir.path(),
                              QStringLiteral("--key-file"), path},
                             QByteArray());
        judge(mirror.process(), [&] { return mirror.output(); });
    }
    ServerProcess server("zavrix-mirror-key-" + std::to_string(::getpid()),
                         {QStringLiteral("--headless"), QStringLiteral("--no-config"),
                          QStringLiteral("--mirror-listen"), QStringLiteral("127.0.0.1:") + m_port,
                          QStringLiteral("--mirror-key-file"), path});
    judge(server.process(), [&] { return server.output() + server.errors(); });
}

INSTANTIATE_TEST_SUITE_P(
    Table, MirrorKeyFile,
    ::testing::Values(
        KeyFileCase{"owner_only_0600",
                    [](const QString& path) { writeKey(path, kKeyText + '\n', kOwnerOnly); }, "",
                    false},
        KeyFileCase{"a_link_to_an_owner_only_file",
                    [](const QString& path) {
                        writeKey(path + QStringLiteral(".real"), kKeyText, kOwnerOnly);
                        ASSERT_TRUE(QFile::link(path + QStringLiteral(".real"), path));
                    },
                    "", false},
        KeyFileCase{"group_reads_0640",
                    [](const QString& path) {
                        writeKey(path, kKeyText, kOwnerOnly | QFileDevice::ReadGroup);
                    },
                    "is open to other users (mode 0640)", true},
        KeyFileCase{"everyone_reads_0644",
                    [](const QString& path) {
                        writeKey(path, kKeyText,
                                 kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther);
                    },
                    "is open to other users (mode 0644)", true},
        KeyFileCase{"everyone_writes_0666",
                    [](const QString& path) {
                        writeKey(path, kKeyText,
                                 kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                     QFileDevice::ReadOther | QFileDevice::WriteOther);
                    },
                    "is open to other users (mode 0666)", true},
        KeyFileCase{"a_fifo",
                    [](const QString& path) {
                        ASSERT_EQ(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
                    },
                    "it is not a regular file", false},
        KeyFileCase{"a_folder", [](const QString& path) { ASSERT_TRUE(QDir().mkdir(path)); },
                    "it is a folder, not a file", false},
        KeyFileCase{"too_large",
                    [](const QString& path) { writeKey(path, QByteArray(5000, 'a'), kOwnerOnly); },
                    "it is 5000 bytes", false}),
    [](const ::testing::TestParamInfo<KeyFileCase>& info) { return std::string(info.param.name); });

// Bytes from a socket for as long as they keep coming (until quiet for quietMs).
QByteArray readFor(QTcpSocket& socket, int totalMs) {
    QByteArray bytes;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < totalMs) {
        socket.waitForReadyRead(50);
        bytes += socket.readAll();
    }
    return bytes;
}

// Regression for what a listener on the network meets: a genuine sender's messages recorded
// on one connection and played to the receiver on another, and plain garbage. Both are
// dropped and counted, nothing is made, and the genuine sender is served all the same.
TEST_F(MirrorPair, RecordedMessagesReplayedAndGarbageChangeNothing) {
    writeArea(source(), randomBytes(m_random, 4096));
    // The recording: the test plays receiver for the genuine sender, with the key.
    QTcpServer recorder;
    ASSERT_TRUE(recorder.listen(QHostAddress::LocalHost, 0));
    const quint16 recorderPort = recorder.serverPort();
    QByteArray recorded;
    {
        MirrorProcess sender({QStringLiteral("send"),
                              QStringLiteral("127.0.0.1:") + QString::number(recorderPort),
                              QStringLiteral("--shm-dir"), m_senderDir.path(),
                              QStringLiteral("--area"), QStringLiteral("Area1")},
                             kKeyText);
        ASSERT_TRUE(recorder.waitForNewConnection(10000));
        std::unique_ptr<QTcpSocket> link(recorder.nextPendingConnection());
        const auto key = mirror::parseKey(kKeyText.toStdString()).value();
        mirror::OpenSslAuthenticator auth(key);
        struct NoSink final : mirror::AreaSink {
            void publish(const std::string&, std::span<const std::uint8_t>,
                         std::span<const mirror::Range>, bool) override {}
            void remove(const std::string&) override {}
        } sink;
        mirror::ReceiverSession session(auth, sink, mirror::randomNonce());
        mirror::Bytes hello;
        session.start(hello);
        link->write(reinterpret_cast<const char*>(hello.data()), static_cast<qint64>(hello.size()));
        recorded = readFor(*link, 700);
        ASSERT_GT(recorded.size(), 100) << out(sender);
    }
    auto receiver = startReceiver();
    QTcpSocket replay;
    replay.connectToHost(QHostAddress::LocalHost, m_port.toUShort());
    ASSERT_TRUE(replay.waitForConnected(3000));
    readFor(replay, 100); // the receiver's hello, with a nonce of its own
    replay.write(recorded);
    replay.waitForBytesWritten(3000);
    EXPECT_TRUE(receiver->waitForOutput(QStringLiteral("127.0.0.1: dropped "))) << out(*receiver);
    EXPECT_TRUE(receiver->output().contains(QStringLiteral("replayed 0, malformed 0)")))
        << out(*receiver);
    QTcpSocket garbage;
    garbage.connectToHost(QHostAddress::LocalHost, m_port.toUShort());
    ASSERT_TRUE(garbage.waitForConnected(3000));
    garbage.write(randomBytes(m_random, 300).prepend('\x07'));
    garbage.waitForBytesWritten(3000);
    EXPECT_TRUE(receiver->waitForOutput(QStringLiteral("it sent something that is not this "
                                                       "protocol")))
        << out(*receiver);
    EXPECT_TRUE(receiver->output().contains(
        QStringLiteral("127.0.0.1: the sender does not speak this protocol")))
        << out(*receiver);
    EXPECT_FALSE(QFile::exists(mirrored()));
    // The receiver goes on serving the genuine sender.
    auto sender = startSender();
    EXPECT_TRUE(converged()) << out(*receiver);
}

// The server with --mirror-listen: the area appears under its own name in /dev/shm, where
// the server reads it, and /api/status says where it comes from.
QByteArray httpGet(quint16 port, const QByteArray& path) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(3000))
        return {};
    socket.write("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    while (socket.waitForReadyRead(3000))
        reply += socket.readAll();
    return reply.mid(reply.indexOf("\r\n\r\n") + 4);
}

// With a prefix the sender reads the machine's own /dev/shm, as on one machine, and the
// server reads the prefixed area without being told its name. The sender mirrors only the
// first 1000 bytes, so that the area the server reads tells itself from the sender's.
struct ServerCase {
    const char* name;
    const char* prefix; // empty: none
};

class MirrorServer : public MirrorPair, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(MirrorServer, ServerMirrorListenServesTheSendersArea) {
    const QString prefix = QLatin1String(GetParam().prefix);
    const std::string name = "zavrix-mirror-test-" + std::to_string(::getpid());
    const QString area = QString::fromStdString(name);
    const quint16 web = freePort();
    QStringList arguments{QStringLiteral("--headless"),
                          QStringLiteral("--no-config"),
                          QStringLiteral("--mirror-listen"),
                          QStringLiteral("127.0.0.1:") + m_port,
                          QStringLiteral("--mirror-key-file"),
                          keyFile(),
                          QStringLiteral("--web"),
                          QStringLiteral("127.0.0.1:") + QString::number(web)};
    if (!prefix.isEmpty())
        arguments << QStringLiteral("--mirror-as-prefix") << prefix;
    ServerProcess server(name, arguments);
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("mirror: listening on 127.0.0.1:") + m_port +
                                     QStringLiteral(", messages authenticated")))
        << server.output().toStdString() << server.errors().toStdString();
    const QByteArray record = randomBytes(m_random, 1948);
    const QString original = prefix.isEmpty() ? source(area) : QStringLiteral("/dev/shm/") + area;
    // Gone whatever the test found: /dev/shm outlives the test.
    const struct Removal {
        QString path;
        ~Removal() { QFile::remove(path); }
    } removal{original};
    writeArea(original, record);
    const QStringList senderArguments{
        QStringLiteral("send"),      QStringLiteral("127.0.0.1:") + m_port,
        QStringLiteral("--shm-dir"), QFileInfo(original).path(),
        QStringLiteral("--area"),    area + QStringLiteral(":1000")};
    auto sender = std::make_unique<MirrorProcess>(senderArguments, kKeyText);
    const QString shm = QStringLiteral("/dev/shm/") + prefix + area;
    EXPECT_TRUE(waitUntil([&] { return readFile(shm) == record.left(1000); }, 10000))
        << out(*sender);
    EXPECT_EQ(readFile(original), record);
    EXPECT_TRUE(server.waitForOutput(QStringLiteral("status: Zavrix (simulator active)")))
        << server.output().toStdString();
    EXPECT_TRUE(waitUntil(
        [&] { return httpGet(web, "/api/status").contains("the shared memory holds 1000 bytes"); },
        3000))
        << httpGet(web, "/api/status").toStdString();
    EXPECT_TRUE(server.output().contains(QStringLiteral("mirror: ") + prefix + area +
                                         QStringLiteral(": mirrored from 127.0.0.1")));
    EXPECT_TRUE(waitUntil(
        [&] { return httpGet(web, "/api/status").contains("\"mirroredFrom\":\"127.0.0.1\""); },
        3000))
        << httpGet(web, "/api/status").toStdString();
    QFile::remove(original);
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(shm); }, 2000));
    EXPECT_TRUE(waitUntil(
        [&] { return httpGet(web, "/api/status").contains("\"mirroredFrom\":null"); }, 3000));
    QFile::remove(shm);
}

// Regression: the receiver's own file of a mirrored area cut short (as a second zavrix-feed on
// that name does) while changes came in ended the server with SIGBUS on the mirror's thread. It
// now takes the area as lost and makes it again whole; the server serves on.
TEST_F(MirrorPair, ServerSurvivesItsMirroredAreaCutShort) {
    const std::string name = "zavrix-mirror-cut-" + std::to_string(::getpid());
    const QString area = QString::fromStdString(name);
    const QString shm = QStringLiteral("/dev/shm/") + area;
    const struct Removal {
        QString path;
        ~Removal() { QFile::remove(path); }
    } removal{shm};
    const quint16 web = freePort();
    ServerProcess server(name,
                         {QStringLiteral("--headless"), QStringLiteral("--no-config"),
                          QStringLiteral("--mirror-listen"), QStringLiteral("127.0.0.1:") + m_port,
                          QStringLiteral("--mirror-key-file"), keyFile(), QStringLiteral("--web"),
                          QStringLiteral("127.0.0.1:") + QString::number(web)});
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("mirror: listening on")))
        << server.output().toStdString() << server.errors().toStdString();
    writeArea(source(area), randomBytes(m_random, 65536));
    MirrorProcess sender({QStringLiteral("send"), QStringLiteral("127.0.0.1:") + m_port,
                          QStringLiteral("--shm-dir"), m_senderDir.path(), QStringLiteral("--area"),
                          area, QStringLiteral("--period"), QStringLiteral("1")},
                         kKeyText);
    const auto whole = [&] { return readFile(shm) == readFile(source(area)); };
    ASSERT_TRUE(waitUntil(whole, 10000)) << out(sender);
    // Changes keep coming past the cut's end (beyond its first page), on a thread of their own,
    // while the file is cut over and over: some cuts fall between the receiver's look at the
    // size and its copy.
    std::atomic<bool> stop{false};
    std::thread changes([&, random = std::mt19937(21)]() mutable {
        while (!stop) {
            const int at = 4096 + static_cast<int>(random() % 61000);
            QFile file(source(area));
            if (file.open(QIODevice::ReadWrite) && file.seek(at))
                file.write(randomBytes(random, 64));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int round = 0; round < 20 && server.process().state() == QProcess::Running; ++round) {
        for (int cut = 0; cut < 10; ++cut)
            ::truncate(shm.toLocal8Bit().constData(), 1948);
        // Made again: the whole area, under the same name.
        EXPECT_TRUE(waitUntil([&] { return QFileInfo(shm).size() == 65536; }, 10000))
            << "round " << round << "\n"
            << server.output().toStdString();
    }
    stop = true;
    changes.join();
    EXPECT_TRUE(waitUntil(whole, 10000)) << server.output().toStdString();
    EXPECT_EQ(server.process().state(), QProcess::Running) << server.errors().toStdString();
    EXPECT_TRUE(httpGet(web, "/api/status").contains("\"mirroredFrom\":\"127.0.0.1\""))
        << server.errors().toStdString();
    EXPECT_TRUE(server.output().contains(QStringLiteral("mirror: ") + area +
                                         QStringLiteral(": removed (another program changed its "
                                                        "size)")))
        << server.output().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, MirrorServer,
                         ::testing::Values(ServerCase{"own_names", ""},
                                           ServerCase{"one_machine_with_a_prefix", "Mirror-"}),
                         [](const ::testing::TestParamInfo<ServerCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace zavrix::test

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
