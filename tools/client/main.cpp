// zavrix-client: asks a Zavrix Data Server for one data frame (or the simulator-active flag)
// and prints every value by field name; or plays a panel board and prints what it is sent.

#include "announce/servicebrowser.h"
#include "boardlink.h"
#include "common/nearestname.h"
#include "flightdata/memorymodel.h"
#include "formats/frameencoder.h"
#include "formats/frameparser.h"
#include "panelwatch.h"
#include "subscriptionlist.h"
#include "valuetext.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace zavrix;

// Stands when HOST is given without a port. The TCP mode accepts that; parsePanelLink does not, so
// a UDP panel link never falls back to it.
constexpr quint16 kDefaultPort = 1001;
constexpr int kDefaultTimeoutMs = 5000;

// The panel watch's own statuses are these too.
enum ExitCode { Ok = 0, NoServer = 1, Usage = 2, BadAnswer = 3 };
// runPanel returns the status that PanelWatch::finished carries without translating it, so these
// numbers must agree or the shell would see the wrong exit status.
static_assert(PanelWatch::kDone == Ok && PanelWatch::kNoAnswer == NoServer);

// Filled by parseTarget and shared by the TCP mode and udp: links. port holds the default until a
// port is read, so portGiven is the way to tell "1001 by default" from "1001 as typed";
// parsePanelLink needs that difference.
struct Target {
    QString host;
    quint16 port = kDefaultPort;
    bool portGiven = false;
};

// HOST, HOST:PORT, [IPv6], [IPv6]:PORT
std::optional<Target> parseTarget(const QString& text) {
    // The number of colons decides how the text is read. One colon separates host and port,
    // brackets protect the colons of an IPv6 address, and anything else is taken whole as the
    // host, so "::1" is a host without a port.
    Target target;
    QString portText;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        // For "[::1]:4810" the bracket closes at index 4, so the host is the 3 characters "::1",
        // rest is ":4810" and portText becomes "4810". After the bracket just a colon may follow:
        // "[::1]4810" is refused.
        target.host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return std::nullopt;
            portText = rest.mid(1);
        }
    } else if (text.count(QLatin1Char(':')) == 1) {
        target.host = text.section(QLatin1Char(':'), 0, 0);
        portText = text.section(QLatin1Char(':'), 1);
    } else {
        target.host = text; // a name, IPv4, or a bare IPv6 address
    }
    if (target.host.isEmpty())
        return std::nullopt;
    // A null portText means that no port was written, and the default stays. A string that is
    // empty but not null still goes through toUInt, fails there and refuses the whole target.
    if (!portText.isNull()) {
        bool ok = false;
        const uint port = portText.toUInt(&ok);
        // The range is checked on the wider uint before the cast below: 65536 cast to quint16
        // would turn into port 0 without a sign of it. Port 0 is refused too.
        if (!ok || port < 1 || port > 65535)
            return std::nullopt;
        target.port = static_cast<quint16>(port);
        target.portGiven = true;
    }
    return target;
}

// Messages go to standard error with the tool's name in front, so standard output holds the values
// alone and can be piped.
void fail(const QString& message) {
    std::fprintf(stderr, "zavrix-client: %s\n", qPrintable(message));
}

// Pairs names and values by index: elements[i] describes frame.values[i], so the frame must be a
// Complete one with a value for each element of the layout. The model picks the names and the
// expected list length; it does not change how the bytes were parsed.
void printFrame(const ParsedFrame& frame, MemoryModel model) {
    const auto& elements = frameElements(layoutOf(model));
    const std::size_t listLength = frameListLength(layoutOf(model));
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const FrameElement& element = elements[i];
        // The name is copied into a std::string because printf's %s needs a terminating zero.
        // Values are printed with %.*s and an explicit length instead, as a string_view promises
        // no terminator.
        const std::string name(element.name);
        const std::string_view value = frame.values[i];
        switch (element.kind) {
        case ElementKind::Text:
            std::printf("%s = %s\n", name.c_str(), quotedText(value).c_str());
            break;
        case ElementKind::Zero:
            // The frame has a place for this element although the model's record has no such
            // field, so the line is still printed, with a note naming the model.
            std::printf("%s = %.*s (not in %s records)\n", name.c_str(), int(value.size()),
                        value.data(), std::string(modelCode(model)).c_str());
            break;
        case ElementKind::SingleList:
        case ElementKind::LongList: {
            // Splits the list at its slashes. "1.5/2/0" gives Name[0] = 1.5, Name[1] = 2 and
            // Name[2] = 0. For the last piece slash is npos, and substr cuts the oversized count
            // down to the end of the text. An empty value still counts as one entry, with empty
            // text.
            std::size_t entry = 0;
            std::size_t start = 0;
            for (;;) {
                const std::size_t slash = value.find('/', start);
                const std::string_view text = value.substr(start, slash - start);
                std::printf("%s[%zu] = %.*s\n", name.c_str(), entry++, int(text.size()),
                            text.data());
                if (slash == std::string_view::npos)
                    break;
                start = slash + 1;
            }
            // A different number of entries only brings a warning on standard error: the entries
            // are printed by then, and askFrame still returns Ok.
            if (entry != listLength) {
                fail(
                    QStringLiteral("%1 has %2 entries, not the %3 of a %4 frame: is --model right?")
                        .arg(QString::fromStdString(name))
                        .arg(entry)
                        .arg(listLength)
                        .arg(QString::fromLatin1(modelCode(model).data(),
                                                 qsizetype(modelCode(model).size()))));
            }
            break;
        }
        default:
            std::printf("%s = %.*s\n", name.c_str(), int(value.size()), value.data());
        }
    }
}

// One connection to the server; each question sends a request and waits for its whole answer.
class Session {
public:
    // Stores the settings and touches no network; connect() must succeed before askActive or
    // askFrame is called. The calls block in the socket's waitFor functions, so a Session works
    // without a running event loop.
    Session(const Target& target, int timeoutMs)
        : m_target(target)
        , m_timeoutMs(timeoutMs) {}

    bool connect() {
        m_socket.connectToHost(m_target.host, m_target.port);
        if (m_socket.waitForConnected(m_timeoutMs))
            return true;
        fail(QStringLiteral("no Zavrix Data Server at %1 port %2: %3")
                 .arg(m_target.host)
                 .arg(m_target.port)
                 .arg(m_socket.errorString()));
        return false;
    }

    // Sends "X" and collects bytes until the two of the answer are there, since TCP may deliver
    // them one at a time. Returns Ok, NoServer when sending or waiting fails, or BadAnswer for any
    // other pair of bytes.
    int askActive() {
        if (!send("X"))
            return NoServer;
        while (m_buffer.size() < 2) {
            if (!receiveMore())
                return NoServer;
        }
        const QByteArray answer = m_buffer.left(2);
        // Takes just the two bytes that were used; whatever arrived behind them stays in m_buffer
        // for the next question.
        m_buffer.remove(0, 2);
        // The explicit length 2 matters most for the "\0\0" case below: without it QByteArray
        // would stop at the first zero and be empty. A mixed pair such as ff 00 matches neither
        // and is shown in hex.
        if (answer == QByteArray("\xff\xff", 2)) {
            std::printf("SimActive = true\n");
        } else if (answer == QByteArray("\0\0", 2)) {
            std::printf("SimActive = false\n");
        } else {
            fail(QStringLiteral("unexpected answer to \"X\": %1")
                     .arg(QString::fromLatin1(answer.toHex(' '))));
            return BadAnswer;
        }
        return Ok;
    }

    // Sends "?" and parses the buffer again from its start after each arrival, until parseFrame
    // calls it Complete or Malformed. Any other status means that the frame has not fully arrived.
    int askFrame(MemoryModel model) {
        if (!send("?"))
            return NoServer;
        for (;;) {
            const ParsedFrame frame =
                parseFrame(std::string_view(m_buffer.constData(), std::size_t(m_buffer.size())));
            if (frame.status == ParsedFrame::Status::Complete) {
                // parseFrame was given a view of m_buffer, not a copy, so the frame is printed
                // before remove() changes the bytes under that view. Only frame.size bytes go;
                // later ones are kept for the next round.
                printFrame(frame, model);
                m_buffer.remove(0, qsizetype(frame.size));
                return Ok;
            }
            if (frame.status == ParsedFrame::Status::Malformed) {
                fail(QStringLiteral("the answer is not a data frame"));
                // The bad bytes stay in m_buffer, so this session cannot go on to another
                // question; main ends on any result but Ok.
                return BadAnswer;
            }
            if (!receiveMore())
                return NoServer;
        }
    }

private:
    // This overload of write() takes the text up to its terminating zero, so a request must not
    // contain a zero byte. The comparison with qstrlen catches a request that was not accepted
    // whole.
    bool send(const char* request) {
        if (m_socket.write(request) == qint64(qstrlen(request)) &&
            m_socket.waitForBytesWritten(m_timeoutMs))
            return true;
        fail(QStringLiteral("could not send the request: %1").arg(m_socket.errorString()));
        return false;
    }

    // Appends what has arrived to m_buffer, at least once per successful wait. The timeout applies
    // to each wait, so an answer that comes in pieces gets the full time again after each piece.
    bool receiveMore() {
        if (m_socket.waitForReadyRead(m_timeoutMs)) {
            m_buffer += m_socket.readAll();
            return true;
        }
        // A failed wait has two causes, told apart by the socket's state: still connected means
        // that the time ran out, anything else that the connection is gone.
        fail(m_socket.state() == QAbstractSocket::ConnectedState
                 ? QStringLiteral("no answer within %1 ms").arg(m_timeoutMs)
                 : QStringLiteral("the server closed the connection: %1")
                       .arg(m_socket.errorString()));
        return false;
    }

    Target m_target;
    int m_timeoutMs;
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

// Qt's wording of a bad command line, in the words the other tools use.
QString usageText(const QCommandLineParser& parser, const QList<QCommandLineOption>& options) {
    // Puts back the dashes that the parser strips: "x" becomes "-x" and "modle" becomes "--modle".
    // value(0) gives an empty string when there is no unknown option, so this line can run before
    // the check below.
    const QString dashed = [](const QString& name) {
        return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    }(parser.unknownOptionNames().value(0));
    if (!parser.unknownOptionNames().isEmpty()) {
        QStringList known;
        for (const QCommandLineOption& option : options)
            known += option.names();
        QString message = QStringLiteral("unknown option \"%1\"").arg(dashed);
        // Both sides are compared without dashes, and known holds short and long names alike. The
        // dashes of the suggestion then follow its own length, not that of the mistyped option.
        const QString near = nearestName(parser.unknownOptionNames().first(), known);
        if (!near.isEmpty())
            message +=
                QStringLiteral("; did you mean %1%2?")
                    .arg(near.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), near);
        return message;
    }
    // These patterns read Qt's English error text: "Missing value after '--timeout'." becomes
    // "--timeout needs a value". Text in any other form falls through to the last line and is
    // shown as Qt wrote it.
    static const QRegularExpression missing(QStringLiteral("^Missing value after '(.*)'\\.?$"));
    static const QRegularExpression unexpected(
        QStringLiteral("^Unexpected value after '(.*)'\\.?$"));
    const QString error = parser.errorText();
    if (const QRegularExpressionMatch match = missing.match(error); match.hasMatch())
        return QStringLiteral("%1 needs a value").arg(match.captured(1));
    if (const QRegularExpressionMatch match = unexpected.match(error); match.hasMatch())
        return QStringLiteral("%1 takes no value").arg(match.captured(1));
    // The full stop is cut because main's usageError appends " (see --help)" to the message.
    return error.endsWith(QLatin1Char('.')) ? error.chopped(1) : error;
}

// SIGINT and SIGTERM end the board mode normally: the handler only writes a byte that the
// event loop reads.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where few calls are allowed; write() is one of them, while Qt calls and
// printf are not. The pipe does not block, so a full one cannot hang the handler, and a byte lost
// that way does no harm because unread ones already wait.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

bool catchStopSignals() {
    // The pipe has to exist before the handlers are installed, as onSignal writes to its second
    // end at once. Returns false with errno set by the call that failed, which runPanel reports.
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets interrupted system calls go on where they can, so a signal does not show up
    // as a read or write error elsewhere.
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 &&
           ::sigaction(SIGTERM, &action, nullptr) == 0;
}

struct SerialLine {
    QString path;
    qint32 baud = 115200; // the server's and the ZavrixPanel library's default
};

// serial says which of the two other members counts: line when it is true, udp when it is false.
// The other one keeps its defaults and must not be used.
struct PanelLink {
    bool serial = false;
    Target udp;      // udp:HOST:PORT
    SerialLine line; // serial:PATH[@BAUD]
};

// PATH[@BAUD], read as the server reads its --panel.
std::optional<SerialLine> parseSerialLine(const QString& text) {
    SerialLine line;
    line.path = text;
    // The last @ separates the baud rate, so a path may contain others: "/dev/a@b@9600" gives the
    // path "/dev/a@b". A path with an @ therefore needs a baud rate behind it, as "/dev/a@b" alone
    // would read "b" as the rate and fail.
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        // Digits alone, so signs and spaces are refused, and at most nine of them, so toInt below
        // cannot overflow: the largest is 999999999.
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
        const QString baud = text.mid(at + 1);
        if (!digits.match(baud).hasMatch() || baud.toInt() < 300 || baud.toInt() > 4'000'000)
            return std::nullopt;
        line.baud = baud.toInt();
        line.path = text.left(at);
    }
    if (line.path.isEmpty())
        return std::nullopt;
    return line;
}

// udp:HOST:PORT (HOST a name, IPv4, or IPv6 in brackets) or serial:PATH[@BAUD].
Parsed<PanelLink> parsePanelLink(const QString& text) {
    using Result = Parsed<PanelLink>;
    PanelLink link;
    if (text.startsWith(QStringLiteral("serial:"))) {
        // The 7 skips "serial:". For "serial:/dev/ttyUSB0@9600" the rest is "/dev/ttyUSB0@9600",
        // which gives that path and 9600 baud; without the @ part the default of SerialLine stays.
        const std::optional<SerialLine> line = parseSerialLine(text.mid(7));
        if (!line)
            return Result::failure(
                QStringLiteral("takes serial:PATH[@BAUD] with a baud rate from 300 to 4000000, "
                               "as in serial:/dev/ttyUSB0, not \"%1\"")
                    .arg(text));
        link.serial = true;
        link.line = *line;
        return link;
    }
    // The reason starts with "takes" because main puts "--panel " in front of it. Built once here,
    // it serves both a wrong prefix and a bad target.
    const QString usage = QStringLiteral("takes udp:HOST:PORT (as in udp:127.0.0.1:4810, "
                                         "udp:[::1]:4810) or serial:PATH[@BAUD], not \"%1\"")
                              .arg(text);
    if (!text.startsWith(QStringLiteral("udp:")))
        return Result::failure(usage);
    const QString rest = text.mid(4);
    const std::optional<Target> target = parseTarget(rest);
    // The server's --panel-listen port has no default: it must be said.
    if (!target || !target->portGiven)
        return Result::failure(usage);
    link.udp = *target;
    return link;
}

// Runs the board mode from start to end and returns the exit status. The order matters: signals
// first, then the address, the link, the connection to finished, and last start() and the event
// loop. settings comes by value because its target, the name used in messages, is filled in here.
int runPanel(const PanelLink& link, const QString& name,
             std::vector<panelwire::SubscribedValue> values, PanelWatch::Settings settings) {
    if (!catchStopSignals()) {
        fail(QStringLiteral("cannot catch SIGINT and SIGTERM: %1").arg(qt_error_string(errno)));
        return NoServer;
    }
    // The pipe turning readable is enough to end the loop, so the byte itself is not read. A
    // signal that comes earlier, say during the host lookup, is not lost: its byte waits in the
    // pipe until exec() runs.
    QSocketNotifier stop(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, qApp, [] { QCoreApplication::exit(Ok); });

    QHostAddress address;
    if (link.serial) {
        settings.target = link.line.path;
    } else {
        // Puts back the brackets that parseTarget removed, so that host "::1" and port 4810 are
        // shown as "[::1]:4810" and not as a row of colons.
        settings.target = link.udp.host.contains(QLatin1Char(':'))
                              ? QStringLiteral("[%1]:%2").arg(link.udp.host).arg(link.udp.port)
                              : QStringLiteral("%1:%2").arg(link.udp.host).arg(link.udp.port);
        // A numeric address needs no lookup. For a name, fromName blocks until the resolver
        // answers, and the first address it gives is used; the others are not tried.
        if (!address.setAddress(link.udp.host)) {
            const QHostInfo info = QHostInfo::fromName(link.udp.host);
            if (info.addresses().isEmpty()) {
                fail(QStringLiteral("cannot find %1: %2").arg(link.udp.host, info.errorString()));
                return NoServer;
            }
            address = info.addresses().first();
        }
    }
    // The watch gets its own copy of settings, so settings.target is still good for the message
    // below. values is moved from and must not be used after this.
    PanelWatch watch(
        BoardLink(link.serial ? BoardLink::Carrier::Stream : BoardLink::Carrier::Datagrams,
                  name.toStdString(), std::move(values)),
        settings);
    const bool opened = link.serial ? watch.openSerial(link.line.path, link.line.baud)
                                    : watch.openUdp(address, link.udp.port);
    if (!opened) {
        fail(QStringLiteral("cannot open %1: %2").arg(settings.target, watch.errorString()));
        return NoServer;
    }
    // The status given to exit() is what exec() returns below, and so the status of the program.
    QObject::connect(&watch, &PanelWatch::finished, qApp,
                     [](int status) { QCoreApplication::exit(status); });
    watch.start();
    return QCoreApplication::exec();
}

} // namespace

// Lists the servers announced on the network by DNS-SD, one line each:
//   "Zavrix Data Server on cockpit-pc" 192.168.1.20:1001 state active, version 2.0.1, model OF,
//   host cockpit-pc
int runDiscover(int timeoutMs) {
    // Starts the search, lets the event loop run until the browser reports finished, and only then
    // reads errors and services. The list is therefore printed in one go at the end, not as
    // servers turn up.
    ServiceBrowser browser(QStringLiteral("_zavrix._tcp"));
    if (!browser.start(timeoutMs)) {
        fail(browser.errorString());
        return NoServer;
    }
    QObject::connect(&browser, &ServiceBrowser::finished, &browser,
                     [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    // The error is checked before the empty list; in the other order a search that failed would be
    // reported as a network without servers.
    if (!browser.errorString().isEmpty()) {
        fail(QStringLiteral("browsing the network failed: %1").arg(browser.errorString()));
        return NoServer;
    }
    if (browser.services().empty()) {
        fail(QStringLiteral("no Zavrix Data Server is announced on the network"));
        return NoServer;
    }
    // A key that is missing or has an empty value prints as "?", so a line has all its fields
    // whatever the server announced.
    const auto txt = [](const DiscoveredService& service, const char* key) {
        const QString value = service.txt.value(QString::fromLatin1(key));
        return value.isEmpty() ? QStringLiteral("?") : value;
    };
    for (const DiscoveredService& service : browser.services()) {
        // An IPv6 address gets brackets so that the port after it can be told apart, and the
        // result can be given back to this tool as HOST:PORT.
        const QString address = service.address.contains(QLatin1Char(':'))
                                    ? QLatin1Char('[') + service.address + QLatin1Char(']')
                                    : service.address;
        const QString line =
            QStringLiteral("\"%1\" %2:%3 state %4, version %5, model %6, host %7\n")
                .arg(service.name, address)
                .arg(service.port)
                .arg(txt(service, "state"), txt(service, "version"), txt(service, "model"),
                     txt(service, "host"));
        std::fputs(line.toUtf8().constData(), stdout);
    }
    return Ok;
}

int main(int argc, char** argv) {
    // Must exist before arguments(), the sockets, the timers and the event loop are used.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zavrix-client"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZAVRIX_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Asks a Zavrix Data Server over TCP for one data frame and prints its 85 values by\n"
        "field name, one per line (list entries as Name[i], record texts as quoted strings\n"
        "with \\0, \\r, \\n and \\xNN escapes). With --active it asks for the simulator-active\n"
        "flag instead.\n"
        "\n"
        "Board mode: with --panel it plays a cockpit panel board on the server's panel link,\n"
        "over UDP (udp:HOST:PORT, the port of the server's --panel-listen) or a serial line\n"
        "(serial:PATH[@BAUD], the other end of a line the server opened with --panel; 115200\n"
        "baud by default). It says hello, subscribes to the values of --subscribe, keeps the\n"
        "link alive as a board does (its subscription once a second over UDP, a heartbeat on\n"
        "a line, hello again while the server is silent), and prints each value by name as\n"
        "it arrives, one line each, until it has printed --count values or gets SIGINT or\n"
        "SIGTERM. A line is the name and the value: a long, or a single in the exact number\n"
        "text (LightBits 1234, RPM 87.5); one RWR slot (Bearing[3] 1.5), a whole array as its\n"
        "slots joined by /; a text line quoted with the escapes above (DEDLines[0] \"UHF\");\n"
        "RPM2 absent when the server's model has no such value. The model and the server's\n"
        "error messages go to standard error. For example\n"
        "    zavrix-client --panel udp:127.0.0.1:4810 --subscribe LightBits,RPM:0.1:30\n"
        "\n"
        "With --discover it lists the servers announced on the local network (DNS-SD through\n"
        "the Avahi daemon), one line each: name, address and TCP port, simulator state,\n"
        "version, memory model and host. It waits at most --timeout.\n"
        "\n"
        "Exit status: 0 answered (board mode: --count values printed, or SIGINT/SIGTERM;\n"
        "--discover: at least one server listed); 1 no server, no answer within --timeout,\n"
        "the connection lost, or no Avahi daemon to ask (with a message on\n"
        "standard error); 2 bad command line; 3 the answer was not what the protocol says."));
    // Our own help option: Qt's adds --help-all, which lists Qt's options, none of which this
    // tool reads.
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this help and exit."));
    const QCommandLineOption versionOption(QStringLiteral("version"),
                                           QStringLiteral("Show the version and exit."));
    parser.addPositionalArgument(QStringLiteral("HOST[:PORT]"),
                                 QStringLiteral("The server: a name, an IPv4 address or an IPv6 "
                                                "address in brackets; the port defaults to 1001. "
                                                "Not with --panel."));
    const QCommandLineOption modelOption(
        QStringList{QStringLiteral("m"), QStringLiteral("model")},
        QStringLiteral("Memory model the server is set to, for naming the values: OF (Open "
                       "Falcon), BMS2 (BMS 2.x) or AF (Allied Force). Default OF."),
        QStringLiteral("MODEL"), QStringLiteral("OF"));
    const QCommandLineOption activeOption(
        QStringList{QStringLiteral("a"), QStringLiteral("active")},
        QStringLiteral("Send \"X\" and print whether the simulator is active "
                       "(SimActive = true or false)."));
    const QCommandLineOption watchOption(
        QStringList{QStringLiteral("w"), QStringLiteral("watch")},
        QStringLiteral("Ask again every MS milliseconds on the same connection until "
                       "interrupted; answers are separated by an empty line."),
        QStringLiteral("MS"));
    const QCommandLineOption timeoutOption(
        QStringList{QStringLiteral("t"), QStringLiteral("timeout")},
        QStringLiteral("Give up when the server does not connect or answer within MS "
                       "milliseconds (board mode: stays silent that long). Default 5000."),
        QStringLiteral("MS"), QString::number(kDefaultTimeoutMs));
    const QCommandLineOption panelOption(
        QStringLiteral("panel"),
        QStringLiteral("Board mode over UDP (udp:HOST:PORT, the server's --panel-listen port; "
                       "udp:[::1]:PORT for IPv6) or a serial line (serial:PATH[@BAUD])."),
        QStringLiteral("LINK"));
    const QCommandLineOption subscribeOption(
        QStringLiteral("subscribe"),
        QStringLiteral("Board mode: the values to follow, FIELD[:DEADBAND[:RATE]] separated by "
                       "commas, at most 32. FIELD is a name of the record's field table "
                       "(LightBits, RPM, ...), with [SLOT] for one RWR slot (Bearing[3]: 0 to "
                       "40, 0 to 20 under BMS2) or [LINE] for one DED or PFL line (DEDLines[0]: "
                       "0 to 4). DEADBAND, singles only: changes smaller than it are held back "
                       "(default 0, every change); RATE: at most that many values a second "
                       "(0 to 255, default 0, no limit)."),
        QStringLiteral("LIST"));
    const QCommandLineOption countOption(
        QStringLiteral("count"),
        QStringLiteral("Board mode: exit after printing N values (the first N lines)."),
        QStringLiteral("N"));
    const QCommandLineOption bytesOption(
        QStringLiteral("bytes"),
        QStringLiteral("Board mode: also print every datagram (or piece of the line) sent and "
                       "received, in hex, on lines starting \"sent\" and \"received\"."));
    const QCommandLineOption nameOption(
        QStringLiteral("name"),
        QStringLiteral("Board mode: the board's name in its hello, 0 to 32 bytes (default "
                       "zavrix-client); the server shows it."),
        QStringLiteral("NAME"), QStringLiteral("zavrix-client"));
    const QCommandLineOption discoverOption(
        QStringLiteral("discover"),
        QStringLiteral("List the servers announced on the local network with their addresses, "
                       "states and versions, then exit."));
    // One list both registers the options and feeds the suggestions of usageText. An option left
    // out of it would be unknown to the parser.
    const QList<QCommandLineOption> options{
        helpOption,  versionOption,   modelOption, activeOption, watchOption, timeoutOption,
        panelOption, subscribeOption, countOption, bytesOption,  nameOption,  discoverOption};
    parser.addOptions(options);
    // Prints the message and gives the status in one step, so each check below can be a single
    // return.
    const auto usageError = [](const QString& message) {
        fail(message + QStringLiteral(" (see --help)"));
        return Usage;
    };
    // parse() only reports an error, whereas process() would print Qt's own wording and end the
    // program itself.
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(usageText(parser, options));
    // Help and version are answered before any other check, so they work without a server and
    // beside options that would not go together.
    if (parser.isSet(helpOption)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return Ok;
    }
    if (parser.isSet(versionOption)) {
        std::printf("zavrix-client %s\n", ZAVRIX_VERSION);
        return Ok;
    }

    bool ok = true;
    // Checked ahead of the choice of mode because all three modes use it. ok is used again for
    // --count and --watch below, and toInt sets it afresh each time.
    const int timeoutMs = parser.value(timeoutOption).toInt(&ok);
    if (!ok || timeoutMs <= 0)
        return usageError(QStringLiteral("--timeout needs a number of milliseconds above 0"));
    const QStringList positional = parser.positionalArguments();

    if (parser.isSet(discoverOption)) {
        for (const QCommandLineOption& other :
             {modelOption, activeOption, watchOption, panelOption, subscribeOption, countOption,
              bytesOption, nameOption}) {
            // isSet is true for options found on the command line, not for defaults, so the
            // default model OF does not trip this. constLast() picks the long name, as the short
            // one comes first in the lists above: {"m", "model"} gives "--model".
            if (parser.isSet(other))
                return usageError(
                    QStringLiteral("--%1 is not for --discover").arg(other.names().constLast()));
        }
        if (!positional.isEmpty())
            return usageError(QStringLiteral("--discover finds the servers itself; \"%1\" is "
                                             "one too many")
                                  .arg(positional[0]));
        return runDiscover(timeoutMs);
    }

    if (parser.isSet(panelOption)) {
        const Parsed<PanelLink> link = parsePanelLink(parser.value(panelOption));
        if (!link)
            return usageError(QStringLiteral("--panel ") + link.reason());
        if (!positional.isEmpty())
            return usageError(
                QStringLiteral("--panel names the server already; \"%1\" is one too many")
                    .arg(positional[0]));
        for (const QCommandLineOption& tcpOnly : {modelOption, activeOption, watchOption}) {
            if (parser.isSet(tcpOnly))
                return usageError(QStringLiteral("--%1 is for the TCP mode, not with --panel")
                                      .arg(tcpOnly.names().constLast()));
        }
        if (!parser.isSet(subscribeOption))
            return usageError(
                QStringLiteral("--panel needs --subscribe with the values to follow"));
        const Parsed<std::vector<panelwire::SubscribedValue>> values =
            parseSubscriptionList(parser.value(subscribeOption));
        if (!values)
            return usageError(QStringLiteral("--subscribe: ") + values.reason());
        PanelWatch::Settings settings;
        settings.timeoutMs = timeoutMs;
        settings.showBytes = parser.isSet(bytesOption);
        // Without --count the default in Settings stays. Zero and negative numbers are refused
        // here because PanelWatch::handle stops on a count above 0 only and would run on without a
        // limit.
        if (parser.isSet(countOption)) {
            settings.count = parser.value(countOption).toInt(&ok);
            if (!ok || settings.count <= 0)
                return usageError(QStringLiteral("--count needs a number of values above 0"));
        }
        const QString name = parser.value(nameOption);
        // The limit is in UTF-8 bytes, not letters: 17 letters of two bytes each make 34 and are
        // refused.
        if (name.toUtf8().size() > 32)
            return usageError(QStringLiteral("--name takes at most 32 bytes"));
        return runPanel(*link, name, *values, settings);
    }
    // Past the two returns above, only the TCP mode is left. Options of the board mode are refused
    // rather than ignored, so a forgotten --panel does not go unnoticed.
    for (const QCommandLineOption& panelOnly :
         {subscribeOption, countOption, bytesOption, nameOption}) {
        if (parser.isSet(panelOnly))
            return usageError(QStringLiteral("--%1 is for the board mode, with --panel")
                                  .arg(panelOnly.names().constLast()));
    }

    if (positional.size() != 1)
        return usageError(QStringLiteral("give exactly one server, HOST[:PORT], or --panel"));
    const std::optional<Target> target = parseTarget(positional[0]);
    if (!target)
        return usageError(QStringLiteral("\"%1\" is not HOST, HOST:PORT or [IPv6]:PORT with a "
                                         "port from 1 to 65535")
                              .arg(positional[0]));
    // Upper case is made first, so "of" and "bms2" work too; the message below shows the text as
    // it was typed.
    const std::optional<MemoryModel> model =
        modelFromCode(parser.value(modelOption).toUpper().toStdString());
    if (!model)
        return usageError(QStringLiteral("unknown memory model \"%1\": use OF, BMS2 or AF")
                              .arg(parser.value(modelOption)));
    // 0 stands for a single question. An explicit --watch 0 is refused, so the loop below can use
    // the number alone to decide whether to go on.
    int watchMs = 0;
    if (parser.isSet(watchOption)) {
        watchMs = parser.value(watchOption).toInt(&ok);
        if (!ok || watchMs <= 0)
            return usageError(QStringLiteral("--watch needs a number of milliseconds above 0"));
    }

    Session session(*target, timeoutMs);
    if (!session.connect())
        return NoServer;
    // Each round asks on the same Session, so bytes left in its buffer carry over. The empty line
    // goes before each round but the first, and so none trails the last answer.
    for (bool first = true;; first = false) {
        if (!first)
            std::printf("\n");
        const int result =
            parser.isSet(activeOption) ? session.askActive() : session.askFrame(*model);
        // When standard output is a pipe or a file it is buffered in blocks; without the flush an
        // answer could stay there during the sleep.
        std::fflush(stdout);
        if (result != Ok || watchMs == 0)
            return result;
        // The pause starts after the answer, so rounds are watchMs plus the answering time apart.
        // Blocking the thread is fine here, as no event loop runs in this mode.
        QThread::msleep(static_cast<unsigned long>(watchMs));
    }
}
