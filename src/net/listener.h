#pragma once

#include <QTcpServer>

#include <functional>

namespace zavrix {

// Element 0 of the socket array: the listening socket. Every connection request is handed on
// as its descriptor, the request id, for the connection server to accept on an element of its
// own; nothing is queued inside QTcpServer.
class Listener : public QTcpServer {
    Q_OBJECT
public:
    using RequestHandler = std::function<void(qintptr descriptor)>;
    explicit Listener(RequestHandler onRequest, QObject* parent = nullptr);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    RequestHandler m_onRequest;
};

} // namespace zavrix
