// zavrix-client: asks a Zavrix Data Server for one data frame (or the simulator-active flag)
// and prints every value by field name.

#include "common/nearestname.h"
#include "flightdata/memorymodel.h"
#include "formats/frameencoder.h"
#include "formats/frameparser.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>

#include <cstdio>
#include <optional>
#include <string>

namespace {

using namespace zavrix;

// The help text in main repeats this number as plain text, so a new default has to be changed
// there too.
constexpr quint16 kDefaultPort = 1001;
// The option itself takes its default from here, but the help sentence spells out 5000 separately.
constexpr int kDefaultTimeoutMs = 5000;

// The help text in main promises these numbers to callers, so the two must stay in step. The
// Session methods return them directly, and main passes them on as the exit status.
enum ExitCode { Ok = 0, Usage = 1, NoServer = 2, BadAnswer = 3 };

// The host is held without brackets, ready for connectToHost, and the port keeps its default
// unless the command line names one.
struct Target {
    QString host;
    quint16 port = kDefaultPort;
};

// HOST, HOST:PORT, [IPv6], [IPv6]:PORT
std::optional<Target> parseTarget(const QString& text) {
    Target target;
    QString portText;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        // An opening bracket that is never closed makes the whole text invalid; it is not retried
        // as a plain name.
        if (close < 0)
            return std::nullopt;
        // For "[::1]:1001" close is 4, so the host is the 3 characters "::1", rest is ":1001" and
        // portText becomes "1001".
        target.host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            // Only a port may follow the bracket, so "[::1]x" is refused.
            if (!rest.startsWith(QLatin1Char(':')))
                return std::nullopt;
            portText = rest.mid(1);
        }
    } else if (text.count(QLatin1Char(':')) == 1) {
        // Exactly one colon can only separate host and port. A bare IPv6 address such as "::1" has
        // at least two and falls through to the next branch, which is why a port after IPv6 needs
        // brackets.
        target.host = text.section(QLatin1Char(':'), 0, 0);
        portText = text.section(QLatin1Char(':'), 1);
    } else {
        target.host = text; // a name, IPv4, or a bare IPv6 address
    }
    // Catches "[]" and ":1001", where a port or brackets came without a host.
    if (target.host.isEmpty())
        return std::nullopt;
    // portText is still null when no branch assigned it, and the default port then stays.
    if (!portText.isNull()) {
        bool ok = false;
        const uint port = portText.toUInt(&ok);
        // The range is checked on the wider type, before the cast to 16 bits: 65537 would
        // otherwise wrap around to port 1.
        if (!ok || port < 1 || port > 65535)
            return std::nullopt;
        target.port = static_cast<quint16>(port);
    }
    return target;
}

// Messages go to stderr so that they never mix with the values on stdout. It only prints; the
// caller decides whether to stop and with which status.
void fail(const QString& message) {
    std::fprintf(stderr, "zavrix-client: %s\n", qPrintable(message));
}

// A record text as a C string literal: every byte visible, NULs and line ends included.
std::string quoted(std::string_view bytes) {
    std::string out = "\"";
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xff would be negative and %02x would print it as
        // ffffffff; the unsigned copy keeps it at two digits and makes the range test below work.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\0':
            out += "\\0";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (byte >= 0x20 && byte < 0x7f) {
                out += c;
            } else {
                // Room for the backslash, the x, two digits and the closing NUL.
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", byte);
                out += hex;
            }
        }
    }
    return out + "\"";
}

// Prints one frame by pairing value i with element i of the model's layout. The model comes from
// the caller, not from the frame, so a wrong one yields wrong names rather than a parse error; the
// list lengths are the one thing checked against it here.
void printFrame(const ParsedFrame& frame, MemoryModel model) {
    const auto& elements = frameElements(layoutOf(model));
    const std::size_t listLength = frameListLength(layoutOf(model));
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const FrameElement& element = elements[i];
        // printf needs NUL-ended names, so the name is copied into a string. The values are
        // printed with an explicit length instead, which needs no copy.
        const std::string name(element.name);
        const std::string_view value = frame.values[i];
        switch (element.kind) {
        case ElementKind::Text:
            std::printf("%s = %s\n", name.c_str(), quoted(value).c_str());
            break;
        case ElementKind::Zero:
            std::printf("%s = %.*s (not in %s records)\n", name.c_str(), int(value.size()),
                        value.data(), std::string(modelCode(model)).c_str());
            break;
        case ElementKind::SingleList:
        case ElementKind::LongList: {
            std::size_t entry = 0;
            std::size_t start = 0;
            // Splits at each slash. "0.5/1" finds a slash at 3 and prints entry 0 as "0.5", then
            // starts at 4, finds no other and prints "1" up to the end. An empty value still
            // counts as one entry, with empty text.
            for (;;) {
                const std::size_t slash = value.find('/', start);
                const std::string_view text = value.substr(start, slash - start);
                std::printf("%s[%zu] = %.*s\n", name.c_str(), entry++, int(text.size()),
                            text.data());
                if (slash == std::string_view::npos)
                    break;
                start = slash + 1;
            }
            // A different count suggests that the server uses another model. This is a warning
            // only: the entries are already printed, the remaining elements follow, and the frame
            // still counts as answered.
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
    Session(const Target& target, int timeoutMs)
        : m_target(target)
        , m_timeoutMs(timeoutMs) {}

    // Reports its own failure, as the other methods do, so callers only need to pass on a status.
    // It must succeed before any question is asked.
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

    // The answer to "X" is two bytes with no terminator, so it is complete as soon as two bytes
    // are buffered.
    int askActive() {
        if (!send("X"))
            return NoServer;
        while (m_buffer.size() < 2) {
            if (!receiveMore())
                return NoServer;
        }
        // Only these two bytes are taken; whatever arrived behind them stays in the buffer for the
        // next question.
        const QByteArray answer = m_buffer.left(2);
        m_buffer.remove(0, 2);
        // The length is given explicitly because the other accepted answer consists of NULs, which
        // would otherwise read as an empty string. Both bytes must agree: 00 ff is neither true
        // nor false and ends in BadAnswer.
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

    // Leaves the end of the answer to parseFrame: the buffer is parsed again from its start after
    // every read until the frame is complete, malformed or no more data comes.
    int askFrame(MemoryModel model) {
        if (!send("?"))
            return NoServer;
        for (;;) {
            const ParsedFrame frame =
                parseFrame(std::string_view(m_buffer.constData(), std::size_t(m_buffer.size())));
            if (frame.status == ParsedFrame::Status::Complete) {
                // The frame was parsed from the buffer's own bytes, so it is printed before those
                // bytes are removed. Only frame.size bytes go, and any surplus is kept.
                printFrame(frame, model);
                m_buffer.remove(0, qsizetype(frame.size));
                return Ok;
            }
            if (frame.status == ParsedFrame::Status::Malformed) {
                fail(QStringLiteral("the answer is not a data frame"));
                return BadAnswer;
            }
            if (!receiveMore())
                return NoServer;
        }
    }

private:
    // No event loop runs in this program, so the blocking wait is what pushes the bytes out. The
    // request goes without its closing NUL, and a partly accepted write counts as failure.
    bool send(const char* request) {
        if (m_socket.write(request) == qint64(qstrlen(request)) &&
            m_socket.waitForBytesWritten(m_timeoutMs))
            return true;
        fail(QStringLiteral("could not send the request: %1").arg(m_socket.errorString()));
        return false;
    }

    // Appends whatever has arrived, which may be only part of an answer, so callers loop. The
    // timeout starts afresh on each call: an answer that comes in pieces may take longer than
    // m_timeoutMs in total.
    bool receiveMore() {
        if (m_socket.waitForReadyRead(m_timeoutMs)) {
            m_buffer += m_socket.readAll();
            return true;
        }
        // The wait fails both on a timeout and on a lost connection; the socket's state tells
        // which message fits.
        fail(m_socket.state() == QAbstractSocket::ConnectedState
                 ? QStringLiteral("no answer within %1 ms").arg(m_timeoutMs)
                 : QStringLiteral("the server closed the connection: %1")
                       .arg(m_socket.errorString()));
        return false;
    }

    Target m_target;
    int m_timeoutMs;
    QTcpSocket m_socket;
    // Bytes received but not yet consumed. It outlives a single question, so each one has to
    // remove exactly its own answer.
    QByteArray m_buffer;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zavrix-client"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZAVRIX_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Asks a Zavrix Data Server over TCP for one data frame and prints its 85 values by "
        "field name, one per line (list entries as Name[i], record texts as quoted strings with "
        "\\0, \\r, \\n and \\xNN escapes). With --active it asks for the simulator-active flag "
        "instead.\n\n"
        "Exit status: 0 answered, 1 bad command line, 2 no server or connection lost, "
        "3 the answer was not what the protocol says."));
    // Our own help option: Qt's adds --help-all, which lists Qt's options, none of which this
    // tool reads.
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this help and exit."));
    const QCommandLineOption versionOption(QStringLiteral("version"),
                                           QStringLiteral("Show the version and exit."));
    parser.addPositionalArgument(QStringLiteral("HOST[:PORT]"),
                                 QStringLiteral("The server: a name, an IPv4 address or an IPv6 "
                                                "address in brackets; the port defaults to 1001."));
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
                       "milliseconds. Default 5000."),
        QStringLiteral("MS"), QString::number(kDefaultTimeoutMs));
    const QList<QCommandLineOption> options{helpOption,   versionOption, modelOption,
                                            activeOption, watchOption,   timeoutOption};
    // The same list serves the suggestion for a mistyped option below, so an option added to it is
    // covered in both places.
    parser.addOptions(options);
    // parse() only reports errors, whereas process() would print them and exit by itself; this
    // keeps the message format and the exit status under our control.
    if (!parser.parse(QCoreApplication::arguments())) {
        QString message = parser.errorText();
        // The closing full stop goes because more text is appended to the message.
        if (message.endsWith(QLatin1Char('.')))
            message.chop(1);
        if (!parser.unknownOptionNames().isEmpty()) {
            QStringList known;
            for (const QCommandLineOption& option : options)
                known += option.names();
            // Only the first unknown option gets a suggestion.
            const QString near = nearestName(parser.unknownOptionNames().first(), known);
            if (!near.isEmpty())
                message +=
                    QStringLiteral(" (did you mean %1%2?)")
                        .arg(near.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), near);
        }
        fail(message + QStringLiteral("; see --help"));
        return Usage;
    }
    // Help and version are handled before the server is checked, so they work without a HOST.
    if (parser.isSet(helpOption)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return Ok;
    }
    if (parser.isSet(versionOption)) {
        std::printf("zavrix-client %s\n", ZAVRIX_VERSION);
        return Ok;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1) {
        fail(QStringLiteral("give exactly one server, HOST[:PORT] (see --help)"));
        return Usage;
    }
    const std::optional<Target> target = parseTarget(positional[0]);
    if (!target) {
        fail(QStringLiteral("\"%1\" is not HOST, HOST:PORT or [IPv6]:PORT with a port from 1 "
                            "to 65535")
                 .arg(positional[0]));
        return Usage;
    }
    // Upper-casing lets "bms2" pass as BMS2. The model is checked even with --active, which does
    // not use it.
    const std::optional<MemoryModel> model =
        modelFromCode(parser.value(modelOption).toUpper().toStdString());
    if (!model) {
        fail(QStringLiteral("unknown memory model \"%1\": use OF, BMS2 or AF")
                 .arg(parser.value(modelOption)));
        return Usage;
    }
    bool ok = true;
    const int timeoutMs = parser.value(timeoutOption).toInt(&ok);
    // toInt refuses trailing text such as "5s" and values too large for an int.
    if (!ok || timeoutMs <= 0) {
        fail(QStringLiteral("--timeout needs a number of milliseconds above 0"));
        return Usage;
    }
    // 0 stands for asking once, which is why --watch itself must be above 0.
    int watchMs = 0;
    if (parser.isSet(watchOption)) {
        watchMs = parser.value(watchOption).toInt(&ok);
        if (!ok || watchMs <= 0) {
            fail(QStringLiteral("--watch needs a number of milliseconds above 0"));
            return Usage;
        }
    }

    // One session serves all rounds, so --watch reuses the connection and any bytes left in its
    // buffer.
    Session session(*target, timeoutMs);
    if (!session.connect())
        return NoServer;
    for (bool first = true;; first = false) {
        if (!first)
            std::printf("\n");
        const int result =
            parser.isSet(activeOption) ? session.askActive() : session.askFrame(*model);
        // stdout is usually block-buffered when it is a pipe or file; without the flush a program
        // reading the output would get the answers late.
        std::fflush(stdout);
        // A failed question ends --watch as well; there is no reconnecting.
        if (result != Ok || watchMs == 0)
            return result;
        // The pause starts after the answer, so a round takes MS plus the time of the exchange.
        QThread::msleep(static_cast<unsigned long>(watchMs));
    }
}
