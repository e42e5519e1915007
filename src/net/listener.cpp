/*
 * Hands each raw descriptor to the stored callback, bypassing QTcpServer's own socket creation and
 * queue.
 */
#include "net/listener.h"

namespace zavrix {

Listener::Listener(RequestHandler onRequest, QObject* parent)
    : QTcpServer(parent)
    , m_onRequest(std::move(onRequest)) {}

void Listener::incomingConnection(qintptr descriptor) {
    m_onRequest(descriptor);
}

} // namespace zavrix
