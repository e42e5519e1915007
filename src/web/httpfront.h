#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QHttpServer;
class QWebSocket;

namespace zavrix {

struct HttpReply {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
};

// The HTTP side of the web service: one listening port for plain requests and WebSocket
// upgrades. Every call to QHttpServer (a Technical Preview in Qt 6.4 whose API changes in later
// releases) lives in this class's source file, so moving to another Qt release touches it alone.
// We parse no HTTP ourselves: requests arrive here already parsed, and the handlers only see
// the method, the URL and whether it asks for a WebSocket.
class HttpFront : public QObject {
    Q_OBJECT
public:
    // Answers a plain request (isGet: the method is GET).
    using RequestHandler = std::function<HttpReply(bool isGet, const QUrl& url)>;
    // Decides on a WebSocket upgrade: nullopt accepts it, a reply refuses it.
    using UpgradeHandler = std::function<std::optional<HttpReply>(const QUrl& url)>;
    // Takes a WebSocket whose handshake has completed.
    using WebSocketHandler = std::function<void(std::unique_ptr<QWebSocket>)>;

    HttpFront(RequestHandler onRequest, UpgradeHandler onUpgrade, WebSocketHandler onWebSocket,
              QObject* parent = nullptr);
    ~HttpFront() override;

    // Returns false and sets *error (the socket's own reason) when the port cannot be opened.
    bool listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 serverPort() const { return m_port; }

private:
    void takePendingWebSockets();

    RequestHandler m_onRequest;
    UpgradeHandler m_onUpgrade;
    WebSocketHandler m_onWebSocket;
    QHttpServer* m_server;
    quint16 m_port = 0;
};

} // namespace zavrix
