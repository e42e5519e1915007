#include "web/httpfront.h"

#include "web/weblog.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerRouterRule>
#include <QTcpServer>
#include <QWebSocket>

namespace zavrix {
namespace {

bool asksForWebSocket(const QHttpServerRequest& request) {
    return request.value(QByteArrayLiteral("upgrade")).compare("websocket", Qt::CaseInsensitive) ==
           0;
}

// Qt accepts a WebSocket upgrade only when a route takes the request and writes nothing: with
// no route it answers 404, and a route that answers leaves the socket to the WebSocket server
// half-used. So one rule takes every plain request and every upgrade we accept (and then stays
// silent); an upgrade we refuse matches nothing and gets its answer from the missing handler.
class FrontRule : public QHttpServerRouterRule {
public:
    FrontRule(const QString& pattern, const HttpFront::UpgradeHandler* accept,
              RouterHandler handler)
        : QHttpServerRouterRule(pattern, std::move(handler))
        , m_accept(accept) {}

protected:
    bool matches(const QHttpServerRequest& request, QRegularExpressionMatch*) const override {
        return !asksForWebSocket(request) || !(*m_accept)(request.url()).has_value();
    }

private:
    const HttpFront::UpgradeHandler* m_accept;
};

void send(QHttpServerResponder& responder, const HttpReply& reply) {
    responder.write(reply.body,
                    {{QByteArrayLiteral("Content-Type"), reply.contentType},
                     {QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store")}},
                    static_cast<QHttpServerResponder::StatusCode>(reply.status));
}

} // namespace

HttpFront::HttpFront(RequestHandler onRequest, UpgradeHandler onUpgrade,
                     WebSocketHandler onWebSocket, QObject* parent)
    : QObject(parent)
    , m_onRequest(std::move(onRequest))
    , m_onUpgrade(std::move(onUpgrade))
    , m_onWebSocket(std::move(onWebSocket))
    , m_server(new QHttpServer(this)) {
    const bool routed = m_server->route<FrontRule>(
        QStringLiteral("/"), &m_onUpgrade,
        [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
            if (asksForWebSocket(request))
                return; // accepted: Qt hands the socket to its WebSocket server
            send(responder,
                 m_onRequest(request.method() == QHttpServerRequest::Method::Get, request.url()));
        });
    if (!routed)
        qCWarning(lcWeb, "the HTTP server refused the request rule");
    m_server->setMissingHandler(
        [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
            const std::optional<HttpReply> refusal = m_onUpgrade(request.url());
            send(responder,
                 refusal.value_or(HttpReply{404, "text/plain; charset=utf-8", "no such path\n"}));
        });
    connect(m_server, &QHttpServer::newWebSocketConnection, this,
            &HttpFront::takePendingWebSockets);
}

HttpFront::~HttpFront() = default;

bool HttpFront::listen(const QHostAddress& address, quint16 port, QString* error) {
    auto* tcpServer = new QTcpServer(this);
    if (!tcpServer->listen(address, port)) {
        if (error)
            *error = tcpServer->errorString();
        delete tcpServer;
        return false;
    }
    m_port = tcpServer->serverPort();
    m_server->bind(tcpServer);
    return true;
}

void HttpFront::takePendingWebSockets() {
    while (m_server->hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = m_server->nextPendingWebSocketConnection();
        if (socket)
            m_onWebSocket(std::move(socket));
    }
}

} // namespace zavrix
