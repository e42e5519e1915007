#pragma once

#include "common/filedescriptor.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace zavrix {

class HttpConnection;

struct HttpReply {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    // Sent with "Access-Control-Allow-Origin: *": pages of any origin may read it (the
    // read-only API, which answers anyone on the port anyway).
    bool anyOrigin = false;
    // A file sent in place of body: the descriptor opened for it and the length its answer
    // promises (bytes). It is read in pieces as the client takes them, never whole.
    std::shared_ptr<const FileDescriptor> file = {};
    qint64 fileBytes = 0;
    // With 405: the methods the path takes.
    QByteArray allow = "GET, HEAD";
};

// A POST the front took for the service (only to the paths it was told take one): its body
// whole, within the front's small bound, and who sent it.
struct HttpPost {
    QUrl url;
    QByteArray body;
    QByteArray authorization; // the Authorization header's value; empty without one
    QHostAddress peer;
    quint16 peerPort = 0;
};

// What one peer may cost the web port. The service answers a handful of small GET requests, so
// a request head larger than a few KiB, or one that takes seconds to arrive, is not a client of
// ours; and the port must not take the descriptors the TCP and bus services need.
struct HttpLimits {
    // Open connections of the web port, streams included; one more is answered 503.
    int maxConnections = 512;
    // A request head (request line and headers) must arrive whole within this time (ms); an
    // idle keep-alive connection is closed after it as well, and so is a client that takes
    // nothing of its answer for that long.
    int headTimeoutMs = 10000;
};

// The HTTP side of the web service: one listening port for plain requests and WebSocket
// upgrades. It reads every request head itself, within fixed bounds, and refuses what is
// malformed, too large or a body (none is expected) before anything is buffered. Pipelined
// requests are answered one at a time, each only once the answer before it has mostly left,
// and a large body goes out in pieces as the client takes it: a client that does not read
// makes the server hold the one answer it is on and at most 256 KiB of unsent bytes. An accepted
// upgrade goes on to Qt's WebSocket server with its head still unread, and from then on the
// client's frames are read here as well, so that Qt never sees a frame the protocol forbids.
// The one exception to "no body": a POST to a path the service names (setPostHandler), with a
// Content-Length of at most kMaxPostBodyBytes, read whole before it is handed on.
class HttpFront : public QObject {
    Q_OBJECT
public:
    // Answers a plain request (isGet: the method is GET or HEAD; to HEAD the front sends the
    // reply's head alone).
    using RequestHandler = std::function<HttpReply(bool isGet, const QUrl& url)>;
    // Decides on a WebSocket upgrade: nullopt accepts it, a reply refuses it.
    using UpgradeHandler = std::function<std::optional<HttpReply>(const QUrl& url)>;
    // Takes a WebSocket whose handshake has completed; returns what takes the client's text
    // messages (may be empty: they are dropped).
    using TextHandler = std::function<void(const QByteArray& text)>;
    using WebSocketHandler = std::function<TextHandler(std::unique_ptr<QWebSocket>)>;
    // Whether a path takes a POST (asked on its head, before the body is read), and the POST.
    using PostFilter = std::function<bool(const QUrl& url)>;
    using PostHandler = std::function<HttpReply(const HttpPost& request)>;

    // The largest POST body taken (bytes): {"hold":"...","down":true} is under 100.
    static constexpr qint64 kMaxPostBodyBytes = 4096;

    HttpFront(RequestHandler onRequest, UpgradeHandler onUpgrade, WebSocketHandler onWebSocket,
              HttpLimits limits = {}, QObject* parent = nullptr);
    ~HttpFront() override;

    // False when the port cannot be opened; errorString() has the socket's own reason.
    bool listen(const QHostAddress& address, quint16 port);
    QString errorString() const { return m_errorString; }
    quint16 serverPort() const;
    // Without it, every POST is the request handler's (which refuses it).
    void setPostHandler(PostFilter takesPost, PostHandler onPost);
    int connectionCount() const { return m_connectionCount; }

private:
    friend class HttpConnection;

    void acceptPending();
    void takePendingWebSockets();
    void connectionClosed();
    static QString peerKey(const QHostAddress& address, quint16 port);

    RequestHandler m_onRequest;
    UpgradeHandler m_onUpgrade;
    WebSocketHandler m_onWebSocket;
    PostFilter m_takesPost;
    PostHandler m_onPost;
    HttpLimits m_limits;
    QTcpServer* m_listener;
    QWebSocketServer* m_webSockets;
    int m_connectionCount = 0;
    // Connections whose upgrade Qt is answering, by peer: how its WebSocket finds its way back.
    QHash<QString, HttpConnection*> m_upgrading;
    QString m_errorString;
};

} // namespace zavrix
