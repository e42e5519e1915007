// Cockpit panels against the real server (run on a quiet machine):
//   1. area write to lamp pin: LampPanel in the emulated Uno (avrboard) at 115200 baud;
//   2. ten fields changing at 50 Hz over a 115200-baud line: bytes a second on the line, and
//      whether every final value arrives exactly;
//   3. the server's CPU with 4 serial and 16 UDP boards following ten fields changing at 50 Hz;
//   4. a board that stops reading: the server's resident memory before and after, and what
//      another board kept getting meanwhile.
// bench_panels [--seconds N] [--inputs]

#include "flightdata/recordfields.h"
#include "formats/panelwire.h"
#include "freeport.h"
#include "ptyboard.h"
#include "serverprocess.h"
#include "testarea.h"
#include "webtestsupport.h"

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <unistd.h>

using namespace zavrix;
using namespace zavrix::panelwire;

namespace {

// Each name must exist in the record field table and belong to a float member: idOf() and setTen()
// use the lookup's result unchecked.
const std::vector<const char*> kTen{"KIAS", "Mach", "Alpha", "Beta", "Pitch",
                                    "Roll", "Yaw",  "RPM",   "FTIT", "GS"};

// A field's id on the wire is its index in kRecordFields, taken by pointer subtraction, so
// findField() has to return a pointer into that very table. The cast keeps 8 bits, which holds
// indexes 0 to 255.
std::uint8_t idOf(std::string_view name) {
    return static_cast<std::uint8_t>(findField(name) - kRecordFields.data());
}

// One subscription entry for each name in kTen, all for the whole field. The serial greeting and
// the UDP keep-alive both use it, so the two kinds of board follow the same data.
std::vector<SubscribedValue> tenFields() {
    std::vector<SubscribedValue> values;
    for (const char* name : kTen)
        values.push_back({idOf(name), kWholeField, 0, 0});
    return values;
}

// All ten fields get the same value, so a caller needs to remember just one float to check what
// arrived. std::get throws if a field's member pointer is not to a float.
void setTen(FlightRecord& record, float value) {
    for (const char* name : kTen)
        record.*std::get<float FlightRecord::*>(findField(name)->member) = value;
}

// Encodes into a zeroed buffer of the full OpenFalcon size and hands it over in one write. The
// area must have been created with kOpenFalconSize, as the callers here do.
void writeRecord(test::TestArea& area, const FlightRecord& record) {
    std::vector<std::byte> bytes(kOpenFalconSize);
    encodeRecord(RecordLayout::OpenFalcon, record, bytes);
    area.write(bytes);
}

// utime + stime of a process, in clock ticks.
long cpuTicks(qint64 pid) {
    // The process must still be running: with nothing read, the substr below throws
    // std::out_of_range.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so counting starts after the last ")". Skipping ") " makes the first word read
    // field 3, the process state.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    // i is the field's number as proc(5) counts them, from 3, so 14 is utime and 15 is stime, and
    // nothing after 15 is read.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

// Resident memory from the VmRSS line, which the kernel gives in kB. For "VmRSS:    5124 kB" the
// text after the six-character label goes to std::stol, which skips the blanks and stops at the
// unit: 5124. The result is -1 if there is no such line.
long residentKiB(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// The refresh tick number the server's /api/status reports.
long long tickOf(quint16 webPort) {
    // Finds the number by text search instead of parsing the JSON: 7 is the length of "tick": with
    // its quotes and colon, and the number ends at the next comma. A body with "tick":512, gives
    // 512; one without the key gives -1.
    const QByteArray body = test::httpGet(webPort, "/api/status").body;
    const qsizetype at = body.indexOf("\"tick\":");
    return at < 0 ? -1 : body.mid(at + 7).split(',').front().toLongLong();
}

// Everything a pty board has been sent so far: bytes read, last value of each field.
struct Drain {
    // Counts raw bytes, framing and messages other than Values included, because it stands for the
    // load on the line.
    std::size_t bytes = 0;
    // Kept between calls to read(), since a read may end in the middle of a message and the rest
    // then comes with the next one.
    MessageReader reader;
    // By field id. A later value overwrites the earlier one, so after the last read this holds the
    // final state.
    std::map<int, std::vector<std::uint8_t>> last;
    // Reads until nothing is left or an error comes back. The descriptor must be non-blocking: on
    // a blocking one, ::read would wait here once the data ran out and stall the caller's write
    // loop.
    void read(int descriptor) {
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
            if (got <= 0)
                return;
            bytes += static_cast<std::size_t>(got);
            reader.feed(std::span(buffer, static_cast<std::size_t>(got)));
            while (const auto message = reader.next()) {
                if (message->type != MessageType::Values)
                    continue;
                // Held in a variable so that the decoded entries outlive the loop over them.
                // value() throws on a payload that does not decode, which ends the bench rather
                // than passing over bad data.
                const auto entries = decodeValues(message->payload);
                for (const ValueEntry& entry : entries.value())
                    last[entry.field] = entry.bytes;
            }
        }
    }
};

// Hello and Subscribe back to back in one buffer. A serial board sends it as it is; a UDP board
// has to put its token in front.
std::vector<std::uint8_t> greeting() {
    std::vector<std::uint8_t> bytes = encodeMessage(MessageType::Hello, encodeHello({}));
    const auto subscribe = encodeMessage(MessageType::Subscribe, encodeSubscription(tenFields()));
    bytes.insert(bytes.end(), subscribe.begin(), subscribe.end());
    return bytes;
}

// Flips one lamp bit in the area each round and times how long avrboard takes to report the change
// of pin 2. The board starts before the server, because the server's --panel argument needs the
// pty path the board prints.
void lampLatency(int rounds) {
    const QString avrboard = QStringLiteral(AVRBOARD_PATH);
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    FlightRecord record;
    writeRecord(area, record);
    QProcess board;
    board.start(avrboard, {QStringLiteral(SKETCH_DIR "/LampPanel.elf")});
    QString pty;
    // Each wait lasts up to 5 seconds and the loop ends at the first one that brings no output. A
    // line "pty /dev/pts/7" gives "/dev/pts/7".
    while (pty.isEmpty() && board.waitForReadyRead(5000)) {
        while (board.canReadLine()) {
            const QString line = QString::fromLatin1(board.readLine()).trimmed();
            if (line.startsWith(QLatin1String("pty ")))
                pty = line.mid(4);
        }
    }
    test::ServerProcess server(name, {QStringLiteral("--interval"), QStringLiteral("1"),
                                      QStringLiteral("--panel"), QStringLiteral("serial:") + pty});
    // Samples start only once the board is connected, so the time to connect is not part of the
    // first one.
    server.waitForLine(QStringLiteral("panels: 1 connected"));
    QTest::qWait(500);
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        // Even rounds write 1 and wait for HIGH, odd rounds write 0 and wait for LOW, so
        // consecutive rounds never wait for the same line.
        record.LightBits = (i % 2 == 0) ? 1 : 0;
        const QString wanted =
            record.LightBits ? QStringLiteral("pin 2 HIGH") : QStringLiteral("pin 2 LOW");
        // Drops output left from earlier rounds; an old pin line could otherwise match and give a
        // delay that is far too short.
        board.readAll();
        QElapsedTimer timer;
        // Started before the write, so encoding the record is part of the delay.
        timer.start();
        writeRecord(area, record);
        bool seen = false;
        while (!seen && timer.elapsed() < 2000) {
            board.waitForReadyRead(1);
            while (board.canReadLine())
                seen = seen || QString::fromLatin1(board.readLine()).contains(wanted);
        }
        // A round without its pin line adds no sample; the report's "of" count shows how many are
        // absent.
        if (seen)
            samples.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        // The pause runs from 20 to 26 ms.
        QTest::qWait(20 + (i % 7)); // off the tick's beat
    }
    board.kill();
    board.waitForFinished();
    // The report indexes into the sorted samples: with all 60 present, the median is samples[30]
    // and the 90th percentile samples[54].
    std::sort(samples.begin(), samples.end());
    if (samples.empty()) {
        std::printf("lamp latency: no sample\n");
        return;
    }
    std::printf("area write -> lamp pin (emulated Uno, 115200 baud, --interval 1), %zu of %d: "
                "median %.2f ms, 90th %.2f ms, max %.2f ms\n",
                samples.size(), rounds, samples[samples.size() / 2],
                samples[samples.size() * 9 / 10], samples.back());
}

// Writes changing values for the given time while reading the board's end of the line, works out
// the byte rate, then checks that the last value written is the one the board holds. The time must
// be more than one second, because the first is left out of the rate.
void lineRate(int seconds) {
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    FlightRecord record;
    writeRecord(area, record);
    test::PtyBoard board;
    test::ServerProcess server(name, {QStringLiteral("--interval"), QStringLiteral("10"),
                                      QStringLiteral("--panel"),
                                      QStringLiteral("serial:") + board.path()});
    server.waitForLine(QStringLiteral("status: Zavrix (simulator active)"));
    board.send(greeting());
    Drain drain;
    QElapsedTimer clock;
    clock.start();
    float value = 0;
    std::size_t startBytes = 0;
    // Each pass waits 20 ms, so the fields change at most 50 times a second, a little less with
    // the work in between.
    while (clock.elapsed() < seconds * 1000) {
        value += 0.37f;
        setTen(record, value);
        writeRecord(area, record);
        QTest::qWait(20);
        drain.read(board.descriptor());
        // Zero means not yet taken. The count at the first pass after one second becomes the
        // start, which keeps connecting and the first full set of values out of the rate.
        if (startBytes == 0 && clock.elapsed() > 1000)
            startBytes = drain.bytes;
    }
    // Worked out before the wait below, so bytes that arrive after the writes have stopped do not
    // count.
    const double perSecond = static_cast<double>(drain.bytes - startBytes) / (seconds - 1.0);
    // No more writes: whatever is still queued gets 1.5 seconds to arrive, and the second read
    // picks it up.
    QTest::qWait(1500);
    drain.read(board.descriptor());
    int exact = 0;
    for (const char* name : kTen) {
        float got = 0;
        // A field that never arrived gets an empty entry here, so got stays 0 and cannot match the
        // value, which is above zero by now.
        const auto& bytes = drain.last[idOf(name)];
        if (bytes.size() == 4)
            std::memcpy(&got, bytes.data(), 4);
        // Compares the bits, not the numbers, so a value rounded on its way counts as wrong.
        exact += std::memcmp(&got, &value, 4) == 0 ? 1 : 0;
    }
    // At 115200 baud with a start and a stop bit around each 8-bit byte, the line carries 115200 /
    // 10 = 11520 bytes a second; 5760 bytes/s would print as 50 %.
    std::printf("10 fields at 50 Hz, 115200 baud: %.0f bytes/s on the line (%.0f %% of it); "
                "final values exact: %d of 10\n",
                perSecond, perSecond * 100.0 / 11520.0, exact);
}

// The same server and area writes without any board: what the panels add is the difference.
void baselineCpu(int seconds) {
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    FlightRecord record;
    writeRecord(area, record);
    test::ServerProcess server(name, {QStringLiteral("--interval"), QStringLiteral("20")});
    server.waitForLine(QStringLiteral("status: Zavrix (simulator active)"));
    const qint64 pid = server.process().processId();
    QElapsedTimer clock;
    clock.start();
    float value = 0;
    long startTicks = -1;
    qint64 startMs = 0;
    // One second more than asked for: the first is warm-up, and the CPU is measured over the rest.
    while (clock.elapsed() < (seconds + 1) * 1000) {
        value += 0.37f;
        setTen(record, value);
        writeRecord(area, record);
        QTest::qWait(20);
        // -1 means the measurement has not begun. Ticks and time are taken together so that both
        // cover the same stretch.
        if (startTicks < 0 && clock.elapsed() > 1000) {
            startTicks = cpuTicks(pid);
            startMs = clock.elapsed();
        }
    }
    // Ticks to seconds, over wall seconds, as a percentage. With 100 ticks a second, 50 ticks over
    // 10 seconds are 0.5 s of work, or 5 %. The ticks cover all threads, so the figure can pass
    // 100.
    const double cpu = static_cast<double>(cpuTicks(pid) - startTicks) /
                       static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                       (static_cast<double>(clock.elapsed() - startMs) / 1000.0) * 100.0;
    std::printf("server CPU without boards, same writes, --interval 20: %.2f %% of one core\n",
                cpu);
}

void serverCpu(int seconds) {
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    FlightRecord record;
    writeRecord(area, record);
    // The boards come before the server because their paths go into its arguments, and being
    // declared first they also outlive it.
    std::vector<std::unique_ptr<test::PtyBoard>> serial;
    QStringList arguments{QStringLiteral("--interval"), QStringLiteral("20")};
    for (int i = 0; i < 4; ++i) {
        serial.push_back(std::make_unique<test::PtyBoard>());
        arguments << QStringLiteral("--panel") << QStringLiteral("serial:") + serial.back()->path();
    }
    // Ports 47000 to 47999, chosen by process id so that two runs at once seldom meet.
    const quint16 port = 47000 + static_cast<quint16>(::getpid() % 1000);
    arguments << QStringLiteral("--panel-listen") << QStringLiteral("udp:127.0.0.1:%1").arg(port);
    const quint16 webPort = test::freePort();
    arguments << QStringLiteral("--web") << QStringLiteral("127.0.0.1:%1").arg(webPort);
    test::ServerProcess server(name, arguments);
    server.waitForLine(QStringLiteral("status: Zavrix (simulator active)"));
    std::vector<std::unique_ptr<QUdpSocket>> udp;
    const auto hello = greeting();
    for (int i = 0; i < 16; ++i) {
        udp.push_back(std::make_unique<QUdpSocket>());
        // Port 0 lets the system pick a free one, so each socket has an address of its own and
        // stands for a separate board.
        udp.back()->bind(QHostAddress::LocalHost, 0);
    }
    // Over UDP the hello alone first; its answer's token then leads every datagram.
    std::vector<std::optional<Token>> tokens(udp.size());
    const auto sendTo = [port](QUdpSocket& socket, const std::vector<std::uint8_t>& bytes) {
        socket.writeDatagram(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<qint64>(bytes.size()), QHostAddress::LocalHost, port);
    };
    // Called once a second for each socket. Until a token has come it repeats the bare Hello,
    // which also covers a lost datagram; after that it sends the token and the subscription.
    const auto udpKeepAlive = [&](std::size_t i) {
        if (!tokens[i]) {
            sendTo(*udp[i], encodeMessage(MessageType::Hello, encodeHello({})));
            return;
        }
        std::vector<std::uint8_t> bytes = encodeMessage(MessageType::Token, *tokens[i]);
        const auto subscribe =
            encodeMessage(MessageType::Subscribe, encodeSubscription(tenFields()));
        bytes.insert(bytes.end(), subscribe.begin(), subscribe.end());
        sendTo(*udp[i], bytes);
    };
    for (auto& board : serial)
        board->send(hello);
    std::vector<Drain> drains(serial.size());
    const qint64 pid = server.process().processId();
    QElapsedTimer clock;
    clock.start();
    float value = 0;
    long startTicks = -1;
    qint64 startMs = 0;
    // Makes the first pass send at once: 0 - (-1000) reaches the 1000 ms limit.
    qint64 lastKeepAlive = -1000;
    while (clock.elapsed() < (seconds + 1) * 1000) {
        if (clock.elapsed() - lastKeepAlive >= 1000) {
            lastKeepAlive = clock.elapsed();
            for (std::size_t i = 0; i < udp.size(); ++i)
                udpKeepAlive(i);
        }
        value += 0.37f;
        setTen(record, value);
        writeRecord(area, record);
        QTest::qWait(20);
        for (std::size_t i = 0; i < serial.size(); ++i)
            drains[i].read(serial[i]->descriptor());
        for (std::size_t i = 0; i < udp.size(); ++i) {
            while (udp[i]->hasPendingDatagrams()) {
                const QByteArray data = udp[i]->receiveDatagram().data();
                // A new reader for each datagram, since a datagram holds whole messages; a serial
                // board's Drain has to keep its reader instead.
                MessageReader reader;
                reader.feed(std::span(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                      static_cast<std::size_t>(data.size())));
                while (const std::optional<Message> message = reader.next()) {
                    const std::optional<Token> token = message->type == MessageType::Model
                                                           ? modelToken(message->payload)
                                                           : std::nullopt;
                    if (!token)
                        continue;
                    // The newest token replaces any earlier one, and the board answers at once
                    // with token, Hello and Subscribe in one datagram instead of waiting for the
                    // next keep-alive.
                    tokens[i] = token;
                    std::vector<std::uint8_t> bytes = encodeMessage(MessageType::Token, *token);
                    bytes.insert(bytes.end(), hello.begin(), hello.end());
                    sendTo(*udp[i], bytes);
                }
            }
        }
        if (startTicks < 0 && clock.elapsed() > 1000) {
            startTicks = cpuTicks(pid);
            startMs = clock.elapsed();
        }
    }
    // Taken before the status requests below, so the work of answering them stays out of the
    // figure.
    const double cpu = static_cast<double>(cpuTicks(pid) - startTicks) /
                       static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                       (static_cast<double>(clock.elapsed() - startMs) / 1000.0) * 100.0;
    const long long readingTick = tickOf(webPort);
    QElapsedTimer readingClock;
    readingClock.start();
    QTest::qWait(2000);
    const double readingRate =
        static_cast<double>(tickOf(webPort) - readingTick) * 1000.0 / readingClock.elapsed();
    std::printf("server CPU, 4 serial + 16 UDP boards, 10 fields at 50 Hz, --interval 20: "
                "%.2f %% of one core\n",
                cpu);

    // The same server, its first serial board no longer read: memory and the others' flow.
    const long before = residentKiB(pid);
    // Board 1 stands for the others: it is the first one still being read.
    const std::size_t othersBefore = drains[1].bytes;
    const long long stuckTick = tickOf(webPort);
    // The clock starts again from zero, so startMs and lastKeepAlive no longer apply from here on.
    clock.restart();
    while (clock.elapsed() < seconds * 1000) {
        value += 0.37f;
        setTen(record, value);
        writeRecord(area, record);
        QTest::qWait(20);
        // Starting at 1 leaves the first board's output unread, while the server goes on getting
        // new values to send it.
        for (std::size_t i = 1; i < serial.size(); ++i)
            drains[i].read(serial[i]->descriptor());
    }
    const double stuckRate =
        static_cast<double>(tickOf(webPort) - stuckTick) * 1000.0 / clock.elapsed();
    std::printf("first board stops reading for %d s: server resident %ld KiB before, %ld KiB "
                "after; another board kept getting %.0f bytes/s; ticks per second %.1f with "
                "every board reading, %.1f with one stuck (--interval 20)\n",
                seconds, before, residentKiB(pid),
                static_cast<double>(drains[1].bytes - othersBefore) / seconds, readingRate,
                stuckRate);
}

// Four serial boards, each with one button pressed and let go 10 times a second (20 inputs a
// second a board), the area still; the server's CPU over `seconds`. The server has no input
// channel, so each input goes through the controls and the router's refusal, and the board is
// told (error 9), which is the most work an input costs it short of typing the key.
void inputCpu(int seconds) {
    const std::string name = test::uniqueAreaName();
    test::TestArea area(name, kOpenFalconSize);
    // The only write to the area, so no field changes add to the CPU measured here.
    writeRecord(area, FlightRecord{});
    std::vector<std::unique_ptr<test::PtyBoard>> boards;
    QStringList arguments{QStringLiteral("--interval"), QStringLiteral("20")};
    for (int i = 0; i < 4; ++i) {
        boards.push_back(std::make_unique<test::PtyBoard>());
        arguments << QStringLiteral("--panel") << QStringLiteral("serial:") + boards.back()->path();
    }
    test::ServerProcess server(name, arguments);
    server.waitForLine(QStringLiteral("status: Zavrix (simulator active)"));
    for (std::size_t i = 0; i < boards.size(); ++i) {
        // Gives each board a name of its own, "Inputs0" to "Inputs3".
        const std::string board = "Inputs" + std::to_string(i);
        boards[i]->send(MessageType::Hello,
                        encodeHello({kProtocolVersion, {board.begin(), board.end()}}));
        // Declares the button before any input is sent for it; once is enough for both
        // measurements.
        boards[i]->send(MessageType::Control,
                        encodeControl({1, 0, ControlKind::Button, 0, 1, 0, 0, "SimICPTILS"}));
    }
    server.waitForLine(QStringLiteral("panels: 4 connected"));
    std::vector<Drain> drains(boards.size());
    const qint64 pid = server.process().processId();
    // One measurement, run first idle and then with inputs on the same server and boards; the
    // difference between the two figures is the cost of the inputs.
    const auto measure = [&](bool sending) {
        QElapsedTimer clock;
        clock.start();
        long startTicks = -1;
        qint64 startMs = 0;
        std::uint8_t state = kInputDown;
        long sent = 0;
        while (clock.elapsed() < (seconds + 1) * 1000) {
            if (sending) {
                for (auto& board : boards)
                    board->send(MessageType::Input, encodeInput({0, 0, state, std::nullopt}));
                // One change for each pass of about 50 ms: some 20 inputs a second a board, half
                // presses and half releases, or about 80 for the four.
                state = state == kInputDown ? kInputUp : kInputDown;
                // Counted only once the CPU measurement has begun, so that both cover the same
                // stretch.
                if (startTicks >= 0)
                    sent += static_cast<long>(boards.size());
            } else {
                // An idle board still sends one message a pass, as many as a sending one, so the
                // comparison shows the cost of handling inputs and not of receiving messages.
                for (auto& board : boards)
                    board->send(MessageType::BoardHeartbeat, {});
            }
            QTest::qWait(50);
            // Takes in the server's answers, so that no board turns into one that has stopped
            // reading.
            for (std::size_t i = 0; i < boards.size(); ++i)
                drains[i].read(boards[i]->descriptor());
            if (startTicks < 0 && clock.elapsed() > 1000) {
                startTicks = cpuTicks(pid);
                startMs = clock.elapsed();
            }
        }
        const double elapsed = static_cast<double>(clock.elapsed() - startMs) / 1000.0;
        const double cpu = static_cast<double>(cpuTicks(pid) - startTicks) /
                           static_cast<double>(::sysconf(_SC_CLK_TCK)) / elapsed * 100.0;
        std::printf("server CPU, 4 serial boards %s, --interval 20: %.2f %% of one core "
                    "(%.0f inputs a second in all, over %.1f s)\n",
                    sending ? "sending 20 inputs a second each" : "connected and idle", cpu,
                    static_cast<double>(sent) / elapsed, elapsed);
    };
    measure(false);
    measure(true);
}

} // namespace

int main(int argc, char** argv) {
    // The process, socket and waiting calls of Qt used below need an application object.
    QCoreApplication application(argc, argv);
    int seconds = 10;
    // Stops one short of the end so that a value always follows; a last "--seconds" is ignored.
    // Anything below 3, or not a number, becomes 3, which keeps the rates' divisors above zero.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(3, std::atoi(argv[i + 1]));
    }
    // --inputs: only the boards' inputs.
    if (argc > 1 && std::strcmp(argv[argc - 1], "--inputs") == 0) {
        // Reached only if --inputs is the last argument, as in "--seconds 5 --inputs".
        inputCpu(seconds);
        return 0;
    }
    // 60 is a number of rounds, not seconds. The measurements run one after another, each with its
    // own area and server, so none adds to another's load.
    lampLatency(60);
    lineRate(seconds);
    baselineCpu(seconds);
    serverCpu(seconds);
    inputCpu(seconds);
    return 0;
}
