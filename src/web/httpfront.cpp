#include "web/httpfront.h"

#include "common/heaptrim.h"
#include "common/parsed.h"
#include "web/clientframeguard.h"
#include "web/weblog.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace zavrix {
namespace {

// A request head of this API is a few hundred bytes; browsers send under 2 KiB.
constexpr qsizetype kMaxHeadBytes = 16 * 1024;
constexpr int kMaxHeaderFields = 100;
// No request of this API has a body. A small one (a form, a probe) is read and dropped so the
// request gets its usual answer; anything larger is refused without being read.
constexpr qint64 kMaxIgnoredBodyBytes = 16 * 1024;
// What the socket may hold unread while a head and such a body arrive.
constexpr qint64 kReadBufferBytes = 64 * 1024;
// After a refusal, what the client still sends is read and dropped this long, so that closing
// with unread data (which resets the connection) does not destroy the answer on its way.
constexpr int kLingerMs = 1000;
constexpr qint64 kMaxLingerBytes = 1024 * 1024;
// Answer bytes a connection may leave unsent in its socket before it takes the next request
// or piece: what a client that does not read makes the server hold beyond the answer it is on.
constexpr qint64 kMaxUnsentBytes = 256 * 1024;
// A body larger than this goes out in pieces of this size as the client takes them; a file is
// read a piece at a time (bytes).
constexpr qint64 kPieceBytes = 64 * 1024;
constexpr int kListenBacklog = 4096;
constexpr int kAcceptRetryMs = 100;

constexpr char kPlain[] = "text/plain; charset=utf-8";

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 426:
        return "Upgrade Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return status < 400 ? "OK" : "Error";
    }
}

HttpReply refusal(int status, const QString& text) {
    return HttpReply{status, kPlain, text.toUtf8() + '\n'};
}

bool isTokenChar(char c) {
    static constexpr char kSymbols[] = "!#$%&'*+-.^_`|~";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::find(std::begin(kSymbols), std::end(kSymbols) - 1, c) != std::end(kSymbols) - 1;
}

bool isToken(QByteArrayView text) {
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

bool hasToken(const QByteArray& list, QByteArrayView token) {
    for (const QByteArray& item : list.split(',')) {
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// What the front needs from a request head.
struct RequestHead {
    QByteArray method;
    QUrl url;
    bool keepAlive = true;
    bool webSocket = false; // asks for an upgrade to WebSocket
    qint64 contentLength = 0;
    bool lengthGiven = false;
    bool chunked = false; // any Transfer-Encoding: a body of unknown length
    QByteArray authorization;
};

// Reads a head up to its empty line (RFC 9112). Lines may end in CRLF or a bare LF.
Parsed<RequestHead> parseHead(QByteArrayView text) {
    using Result = Parsed<RequestHead>;
    QList<QByteArrayView> lines;
    for (qsizetype start = 0; start < text.size();) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0)
            end = text.size();
        QByteArrayView line = text.sliced(start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            break;
        lines.append(line);
        start = end + 1;
    }
    if (lines.isEmpty())
        return Result::failure(QStringLiteral("no request line"));
    if (lines.size() - 1 > kMaxHeaderFields)
        return Result::failure(QStringLiteral("more than %1 header fields").arg(kMaxHeaderFields));

    const QList<QByteArray> parts = lines.front().toByteArray().split(' ');
    if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty())
        return Result::failure(QStringLiteral("the request line is not METHOD TARGET VERSION"));
    RequestHead head;
    head.method = parts[0];
    const QByteArray& target = parts[1];
    const QByteArray& version = parts[2];
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return Result::failure(QStringLiteral("only HTTP/1.0 and HTTP/1.1 are served"));
    head.keepAlive = version == "HTTP/1.1";
    if (!target.startsWith('/') ||
        std::any_of(target.begin(), target.end(), [](char c) { return c <= ' ' || c == 0x7f; }))
        return Result::failure(QStringLiteral("the target must be a path"));
    head.url = QUrl::fromEncoded(target, QUrl::StrictMode);
    if (!head.url.isValid())
        return Result::failure(QStringLiteral("the target is not a valid path"));

    std::optional<qint64> contentLength;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArrayView line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // No colon, or space before it, or a line folded onto the one before: RFC 9112 5.
        if (colon <= 0 || !isToken(line.first(colon)))
            return Result::failure(QStringLiteral("header line %1 is not NAME: VALUE").arg(i));
        const QByteArray name = line.first(colon).toByteArray().toLower();
        const QByteArray value = line.sliced(colon + 1).toByteArray().trimmed();
        if (name == "content-length") {
            // One or more equal values, each only digits; anything else could be read two ways.
            for (const QByteArray& item : value.split(',')) {
                const QByteArray digits = item.trimmed();
                bool ok = !digits.isEmpty() && digits.size() <= 18 &&
                          std::all_of(digits.begin(), digits.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
                const qint64 length = ok ? digits.toLongLong(&ok) : -1;
                if (!ok)
                    return Result::failure(QStringLiteral("Content-Length is not a length"));
                if (contentLength && *contentLength != length)
                    return Result::failure(QStringLiteral("two different Content-Lengths"));
                contentLength = length;
            }
        } else if (name == "transfer-encoding") {
            head.chunked = true;
        } else if (name == "connection") {
            if (hasToken(value, "close"))
                head.keepAlive = false;
            else if (hasToken(value, "keep-alive"))
                head.keepAlive = true;
        } else if (name == "upgrade") {
            head.webSocket = hasToken(value, "websocket");
        } else if (name == "authorization") {
            if (!head.authorization.isEmpty())
                return Result::failure(QStringLiteral("two Authorization fields"));
            head.authorization = value;
        }
    }
    if (head.chunked && contentLength)
        return Result::failure(QStringLiteral("both Content-Length and Transfer-Encoding"));
    head.contentLength = contentLength.value_or(0);
    head.lengthGiven = contentLength.has_value();
    return head;
}

// Where the head ends (the index just past its empty line), or -1.
qsizetype headEnd(const QByteArray& bytes) {
    const qsizetype crlf = bytes.indexOf("\n\r\n");
    const qsizetype lf = bytes.indexOf("\n\n");
    if (crlf >= 0 && (lf < 0 || crlf < lf))
        return crlf + 3;
    return lf >= 0 ? lf + 2 : -1;
}

} // namespace

// One connection of the web port, from its first byte until it closes or becomes a WebSocket
// (then it reads the client's frames). It is the socket's child and goes with it.
class HttpConnection : public QObject {
public:
    HttpConnection(QTcpSocket* socket, HttpFront& front)
        : QObject(socket)
        , m_socket(socket)
        , m_front(front) {
        m_socket->setReadBufferSize(kReadBufferBytes);
        // First to hear of new bytes, before anything Qt connects later: after an upgrade,
        // the frames must be checked before Qt's WebSocket reads them.
        connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
        connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::onBytesWritten);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &HttpConnection::onTimeout);
        m_timer.start(m_front.m_limits.headTimeoutMs);
    }

    // Answers at once and closes: the port is full.
    void refuseOverCapacity() {
        refuse(refusal(503, QStringLiteral("the web service has too many connections; "
                                           "try again later")));
    }

    ~HttpConnection() override {
        if (m_phase == Phase::Upgrading)
            m_front.m_upgrading.remove(m_peerKey);
        // The socket goes last of all a connection held (a stream client's buffers went
        // before it): a crowd that leaves gives back what it took.
        trimHeapSoon();
    }

    // The WebSocket whose handshake Qt completed on this connection: its frames are read here
    // from now on.
    void adopt(QWebSocket& webSocket) {
        m_phase = Phase::WebSocket;
        m_guard = std::make_unique<ClientFrameGuard>(*m_socket, webSocket);
    }
    void takeTextWith(HttpFront::TextHandler onText) {
        if (m_guard)
            m_guard->setTextHandler(std::move(onText));
    }
    void readFrames() {
        if (m_guard)
            m_guard->readAvailable();
    }

private:
    enum class Phase { Head, Upgrading, WebSocket, Lingering };

    void onReadyRead() {
        if (m_guard) {
            m_guard->readAvailable();
            return;
        }
        switch (m_phase) {
        case Phase::Head:
            readRequests();
            break;
        case Phase::Upgrading:
            break; // Qt's WebSocket server reads the handshake
        case Phase::WebSocket:
            break;
        case Phase::Lingering:
            drain();
            break;
        }
    }

    void readRequests() {
        // Answers what has arrived in full, pipelined requests one after the other, each once
        // the answer before it has (nearly) left: the rest wait in the socket, whose read
        // buffer is bounded, so a client that sends requests and reads nothing is stopped by
        // its own full connection rather than queueing answers here.
        while (m_phase == Phase::Head && !busy() && m_socket->bytesAvailable() > 0) {
            const QByteArray bytes = m_socket->peek(kMaxHeadBytes + kMaxIgnoredBodyBytes);
            // Empty lines before a request are allowed (RFC 9112 2.2).
            qsizetype skip = 0;
            while (skip < bytes.size() && (bytes[skip] == '\r' || bytes[skip] == '\n'))
                ++skip;
            if (skip > 0) {
                m_socket->skip(skip);
                continue;
            }
            m_receiving = true;
            const qsizetype end = headEnd(bytes);
            if (end < 0 || end > kMaxHeadBytes) {
                if (end > kMaxHeadBytes || bytes.size() >= kMaxHeadBytes)
                    refuse(refusal(
                        431,
                        QStringLiteral("the request head is over %1 bytes").arg(kMaxHeadBytes)));
                return;
            }
            const Parsed<RequestHead> head = parseHead(QByteArrayView(bytes).first(end));
            if (!head) {
                refuse(refusal(400, QStringLiteral("bad request: %1").arg(head.reason())));
                return;
            }
            if (head->method == "POST" && !head->webSocket && m_front.m_takesPost &&
                m_front.m_takesPost(head->url)) {
                if (!readPost(*head, bytes, end))
                    return;
                continue;
            }
            if (head->chunked || head->contentLength > kMaxIgnoredBodyBytes) {
                refuse(refusal(413, QStringLiteral("this service takes no request body")));
                return;
            }
            if (head->webSocket) {
                if (head->contentLength > 0) {
                    refuse(refusal(400, QStringLiteral("bad request: an upgrade with a body")));
                    return;
                }
                if (const std::optional<HttpReply> refused = m_front.m_onUpgrade(head->url)) {
                    m_socket->skip(end);
                    answer(*refused, head->keepAlive);
                    continue;
                }
                // The head stays unread: Qt's WebSocket server reads and answers it.
                m_phase = Phase::Upgrading;
                m_timer.stop();
                m_peerKey = HttpFront::peerKey(m_socket->peerAddress(), m_socket->peerPort());
                m_front.m_upgrading.insert(m_peerKey, this);
                m_front.m_webSockets->handleConnection(m_socket);
                return;
            }
            if (bytes.size() < end + head->contentLength)
                return; // the small body is on its way
            m_socket->skip(end + head->contentLength);
            // HEAD is GET without the body (RFC 9110 9.3.2): a client checks a path with it.
            const bool headOnly = head->method == "HEAD";
            answer(m_front.m_onRequest(headOnly || head->method == "GET", head->url),
                   head->keepAlive, headOnly);
        }
    }

    // A POST the service takes: its body must come with its length and be small. False when
    // the body is still on its way or the request was refused.
    bool readPost(const RequestHead& head, const QByteArray& bytes, qsizetype end) {
        if (head.chunked || !head.lengthGiven) {
            refuse(refusal(411, QStringLiteral("a request body needs a Content-Length (no "
                                               "chunked bodies)")));
            return false;
        }
        if (head.contentLength > HttpFront::kMaxPostBodyBytes) {
            refuse(refusal(413, QStringLiteral("a request body is at most %1 bytes")
                                    .arg(HttpFront::kMaxPostBodyBytes)));
            return false;
        }
        if (bytes.size() < end + head.contentLength)
            return false; // the body is on its way, within the head's time
        HttpPost post{head.url, bytes.mid(end, head.contentLength), head.authorization,
                      m_socket->peerAddress(), m_socket->peerPort()};
        m_socket->skip(end + head.contentLength);
        answer(m_front.m_onPost(post), head.keepAlive);
        return true;
    }

    void answer(const HttpReply& reply, bool keepAlive, bool headOnly = false) {
        write(reply, keepAlive, headOnly);
        m_timer.start(m_front.m_limits.headTimeoutMs);
        if (!keepAlive) {
            m_phase = Phase::Lingering;
            if (sending())
                m_closeWhenSent = true;
            else
                m_socket->disconnectFromHost();
            return;
        }
        m_receiving = false;
    }

    // An answer's body is still on its way in pieces.
    bool sending() const { return m_file != nullptr || !m_body.isEmpty(); }
    // The next request waits until the answer before it has (nearly) left.
    bool busy() const { return sending() || m_socket->bytesToWrite() >= kMaxUnsentBytes; }

    // Hands the socket the next pieces of the body while it holds little unsent.
    void sendPieces() {
        while (sending() && m_socket->bytesToWrite() < kMaxUnsentBytes) {
            QByteArray piece;
            if (m_file) {
                piece.resize(std::min(kPieceBytes, m_fileBytes - m_fileSent));
                const ssize_t read =
                    ::pread(m_file->get(), piece.data(), static_cast<size_t>(piece.size()),
                            static_cast<off_t>(m_fileSent));
                if (read <= 0) {
                    // Shortened while it was sent: the length is promised, so the client must
                    // see the answer end unfinished rather than take what follows as its rest.
                    qCInfo(lcWeb, "file for %s:%u ended after %lld of %lld bytes: %s",
                           qPrintable(m_socket->peerAddress().toString()), m_socket->peerPort(),
                           static_cast<long long>(m_fileSent), static_cast<long long>(m_fileBytes),
                           read < 0 ? std::strerror(errno) : "end of file");
                    m_file.reset();
                    m_socket->abort();
                    return;
                }
                piece.truncate(read);
                m_fileSent += read;
                if (m_fileSent == m_fileBytes)
                    m_file.reset();
            } else {
                piece = m_body.sliced(m_bodySent,
                                      std::min<qsizetype>(kPieceBytes, m_body.size() - m_bodySent));
                m_bodySent += piece.size();
                if (m_bodySent == m_body.size())
                    m_body.clear();
            }
            if (m_socket->write(piece) != piece.size()) {
                qCInfo(lcWeb, "answer to %s:%u lost: %s",
                       qPrintable(m_socket->peerAddress().toString()), m_socket->peerPort(),
                       qPrintable(m_socket->errorString()));
                m_file.reset();
                m_body.clear();
                m_socket->abort();
                return;
            }
        }
        if (!sending() && std::exchange(m_closeWhenSent, false))
            m_socket->disconnectFromHost();
    }

    // Answers and closes, reading on (and dropping it) until the answer is out.
    void refuse(const HttpReply& reply) {
        qCInfo(lcWeb, "web client %s:%u refused: %d %s",
               qPrintable(m_socket->peerAddress().toString()), m_socket->peerPort(), reply.status,
               reply.body.trimmed().constData());
        write(reply, false);
        m_phase = Phase::Lingering;
        m_timer.start(kLingerMs);
        drain();
        onBytesWritten();
    }

    void drain() {
        m_drained += m_socket->readAll().size();
        // A client that keeps sending after the refusal is not reading it.
        if (m_drained > kMaxLingerBytes)
            m_socket->abort();
    }

    void write(const HttpReply& reply, bool keepAlive, bool headOnly = false) {
        const qint64 length = reply.file ? reply.fileBytes : reply.body.size();
        QByteArray response =
            "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) +
            "\r\nContent-Type: " + reply.contentType +
            "\r\nContent-Length: " + QByteArray::number(length) + "\r\nCache-Control: no-store\r\n";
        if (reply.status == 405)
            response += "Allow: " + reply.allow + "\r\n";
        if (reply.status == 401)
            response += "WWW-Authenticate: Bearer\r\n";
        if (reply.anyOrigin)
            response += "Access-Control-Allow-Origin: *\r\n";
        if (reply.status == 426)
            response += "Upgrade: websocket\r\n";
        response += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        if (!headOnly) {
            if (reply.file) {
                m_file = reply.file;
                m_fileBytes = reply.fileBytes;
                m_fileSent = 0;
            } else if (reply.body.size() > kPieceBytes) {
                m_body = reply.body;
                m_bodySent = 0;
            } else {
                response += reply.body;
            }
        }
        if (m_socket->write(response) != response.size())
            qCInfo(lcWeb, "answer to %s:%u lost: %s",
                   qPrintable(m_socket->peerAddress().toString()), m_socket->peerPort(),
                   qPrintable(m_socket->errorString()));
        if (m_file && m_fileBytes == 0)
            m_file.reset();
        sendPieces();
    }

    void onBytesWritten() {
        if (sending() || (m_phase == Phase::Head && m_socket->bytesToWrite() > 0)) {
            // The client takes its answer: it has as long again for the rest.
            m_timer.start(m_front.m_limits.headTimeoutMs);
            sendPieces();
        }
        // The answer has left: the next pipelined request has its turn.
        if (m_phase == Phase::Head && !busy() && m_socket->bytesAvailable() > 0)
            readRequests();
        // A refusal is out: our side is done, the client's bytes are still drained until it
        // closes too or the linger time ends.
        if (m_phase == Phase::Lingering && !m_shutDown && m_socket->bytesToWrite() == 0 &&
            m_socket->state() == QAbstractSocket::ConnectedState) {
            m_shutDown = true;
            ::shutdown(static_cast<int>(m_socket->socketDescriptor()), SHUT_WR);
        }
    }

    void onTimeout() {
        if (sending() || (m_phase == Phase::Head && m_socket->bytesToWrite() > 0)) {
            // Took nothing of its answer for the whole time: what it holds here goes.
            qCInfo(lcWeb, "web client %s:%u took nothing for %d s; closed",
                   qPrintable(m_socket->peerAddress().toString()), m_socket->peerPort(),
                   m_front.m_limits.headTimeoutMs / 1000);
            m_file.reset();
            m_body.clear();
            m_socket->abort();
        } else if (m_phase == Phase::Lingering) {
            m_socket->abort();
        } else if (m_phase == Phase::Head && m_receiving) {
            refuse(refusal(408, QStringLiteral("the request head did not arrive within %1 s")
                                    .arg(m_front.m_limits.headTimeoutMs / 1000)));
        } else if (m_phase == Phase::Head) {
            m_socket->disconnectFromHost(); // idle between requests
        }
    }

    QTcpSocket* m_socket;
    HttpFront& m_front;
    Phase m_phase = Phase::Head;
    bool m_receiving = false; // part of a request has come
    bool m_shutDown = false;
    qint64 m_drained = 0;
    // The answer whose body goes out in pieces: a file, or a body held in memory.
    std::shared_ptr<const FileDescriptor> m_file;
    qint64 m_fileBytes = 0;
    qint64 m_fileSent = 0;
    QByteArray m_body;
    qsizetype m_bodySent = 0;
    bool m_closeWhenSent = false; // the answer said "Connection: close"
    QTimer m_timer;
    QString m_peerKey; // while Qt's WebSocket server answers the upgrade
    std::unique_ptr<ClientFrameGuard> m_guard;
};

HttpFront::HttpFront(RequestHandler onRequest, UpgradeHandler onUpgrade,
                     WebSocketHandler onWebSocket, HttpLimits limits, QObject* parent)
    : QObject(parent)
    , m_onRequest(std::move(onRequest))
    , m_onUpgrade(std::move(onUpgrade))
    , m_onWebSocket(std::move(onWebSocket))
    , m_limits(limits)
    , m_listener(new QTcpServer(this))
    , m_webSockets(
          new QWebSocketServer(QStringLiteral("Zavrix"), QWebSocketServer::NonSecureMode, this)) {
    // A crowd connecting at once must wait in the queue, not in SYN retransmissions.
    m_listener->setListenBacklogSize(kListenBacklog);
    m_listener->setMaxPendingConnections(kListenBacklog);
    m_webSockets->setMaxPendingConnections(kListenBacklog);
    connect(m_listener, &QTcpServer::newConnection, this, &HttpFront::acceptPending);
    connect(m_listener, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        // Out of descriptors, most likely: Qt stops accepting; try again shortly
        // rather than leave the port deaf.
        qCWarning(lcWeb, "the web port cannot accept a connection: %s",
                  qPrintable(m_listener->errorString()));
        QTimer::singleShot(kAcceptRetryMs, m_listener, &QTcpServer::resumeAccepting);
    });
    connect(m_webSockets, &QWebSocketServer::newConnection, this,
            &HttpFront::takePendingWebSockets);
}

HttpFront::~HttpFront() {
    // Sockets still open go before the servers they came through.
    for (QTcpSocket* socket : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly))
        disconnect(socket, nullptr, this, nullptr);
}

bool HttpFront::listen(const QHostAddress& address, quint16 port) {
    if (!m_listener->listen(address, port)) {
        m_errorString = m_listener->errorString();
        return false;
    }
    m_errorString.clear();
    return true;
}

void HttpFront::setPostHandler(PostFilter takesPost, PostHandler onPost) {
    m_takesPost = std::move(takesPost);
    m_onPost = std::move(onPost);
}

quint16 HttpFront::serverPort() const {
    return m_listener->serverPort();
}

void HttpFront::acceptPending() {
    while (QTcpSocket* socket = m_listener->nextPendingConnection()) {
        socket->setParent(this);
        auto* connection = new HttpConnection(socket, *this);
        if (m_connectionCount >= m_limits.maxConnections) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connection->refuseOverCapacity();
            continue;
        }
        ++m_connectionCount;
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            connectionClosed();
            // A socket Qt's WebSocket took is its to delete.
            if (socket->parent() == this)
                socket->deleteLater();
        });
    }
}

void HttpFront::connectionClosed() {
    --m_connectionCount;
}

void HttpFront::takePendingWebSockets() {
    while (m_webSockets->hasPendingConnections()) {
        std::unique_ptr<QWebSocket> webSocket(m_webSockets->nextPendingConnection());
        if (!webSocket)
            continue;
        HttpConnection* connection =
            m_upgrading.take(peerKey(webSocket->peerAddress(), webSocket->peerPort()));
        if (connection == nullptr || webSocket->state() != QAbstractSocket::ConnectedState) {
            // The client left before its upgrade was served: it never becomes a stream
            // client, which would wait for a disconnect that has already happened.
            webSocket.release()->deleteLater();
            continue;
        }
        QWebSocket& adopted = *webSocket;
        connection->adopt(adopted);
        connection->takeTextWith(m_onWebSocket(std::move(webSocket)));
        // Only now, with the stream client listening: what the client sent may close it.
        connection->readFrames();
    }
}

QString HttpFront::peerKey(const QHostAddress& address, quint16 port) {
    return address.toString() + QLatin1Char(' ') + QString::number(port);
}

} // namespace zavrix
