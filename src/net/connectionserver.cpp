#include "net/connectionserver.h"

#include "common/errorreport.h"
#include "flightdata/flightdatastate.h"
#include "formats/frameencoder.h"
#include "net/clientconnection.h"
#include "net/hostinfo.h"
#include "net/listener.h"
#include "net/netlog.h"
#include "net/portnumber.h"
#include "net/socketpoller.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace zavrix {
namespace {

constexpr qint64 kLowestPort = 1;
constexpr qint64 kHighestPort = 65535;
// Waiting connections refused in one go when descriptors run out; the rest on the next round.
constexpr int kMaxRefusedAtOnce = 1024;

FileDescriptor openReserveDescriptor() {
    return FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// Linux keeps ports below 1024 for processes with the capability cap_net_bind_service; the
// user gets both ways out, with the real path of this program to copy.
QString permissionHint() {
    QString program = QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                                   : QStringLiteral("zavrix-server");
    if (program.contains(QRegularExpression(QStringLiteral("[^A-Za-z0-9_./+-]"))))
        program = QLatin1Char('\'') + program.replace(QLatin1Char('\''), QStringLiteral("'\\''")) +
                  QLatin1Char('\'');
    return ConnectionServer::tr(
               "Linux lets only programs with the capability cap_net_bind_service listen on "
               "ports below 1024.\r"
               "Give this program that capability with: sudo setcap cap_net_bind_service=+ep %1\r")
               .arg(program) +
           QString::fromLatin1(ConnectionServer::kPortBoxAdvice);
}

} // namespace

ConnectionServer::ConnectionServer(FlightDataState& state, ErrorReporter& reporter, QObject* parent)
    : QObject(parent)
    , m_state(state)
    , m_reporter(reporter)
    , m_listener(
          new Listener([this](qintptr descriptor) { onConnectionRequest(descriptor); }, this))
    , m_poller(new SocketPoller(this))
    , m_maxPendingBytes(ClientConnection::kDefaultMaxPendingBytes) {
    connect(m_listener, &QTcpServer::acceptError, this, &ConnectionServer::onAcceptError);
    m_acceptRetry.setSingleShot(true);
    m_acceptRetry.setInterval(kAcceptRetryMs);
    connect(&m_acceptRetry, &QTimer::timeout, this, &ConnectionServer::resumeAccepting);
}

ConnectionServer::~ConnectionServer() {
    for (ClientConnection* connection : m_elements) {
        if (connection) {
            disconnect(connection, nullptr, this, nullptr);
            connection->close();
        }
    }
    m_listener->close();
    m_reserveDescriptor.reset();
}

bool ConnectionServer::isListening() const {
    return m_listener->isListening();
}

quint16 ConnectionServer::listeningPort() const {
    return m_listener->isListening() ? m_listener->serverPort() : 0;
}

void ConnectionServer::setTransmit(bool ticked, const QString& portText) {
    if (!ticked) {
        stopListening();
        closeClients();
        // The label shows the count again even when nothing was open.
        m_connectionCount = 0;
        emit connectionCountChanged(0);
        return;
    }
    emit hostInfoChanged(localHostName(), localIpv4Address());
    startListening(portText);
}

void ConnectionServer::startListening(const QString& portText) {
    // Ticked again while listening: listen anew on the port the box shows now.
    stopListening();

    const std::optional<qint64> port = portNumberFromText(portText);
    if (!port) {
        failListen(tr("Cannot listen: the port \"%1\" is not a number. Type a port number from "
                      "%2 to %3.")
                       .arg(portText)
                       .arg(kLowestPort)
                       .arg(kHighestPort));
        return;
    }
    if (*port < kLowestPort || *port > kHighestPort) {
        failListen(tr("Cannot listen on port %1: a port number must be from %2 to %3.")
                       .arg(*port)
                       .arg(kLowestPort)
                       .arg(kHighestPort));
        return;
    }
    if (!m_poller->isValid()) {
        failListen(tr("Cannot listen on port %1: %2").arg(*port).arg(m_poller->errorString()));
        return;
    }
    m_listener->setListenBacklogSize(kListenBacklog);
    if (!m_listener->listen(QHostAddress::Any, static_cast<quint16>(*port))) {
        QString why = tr("Cannot listen on port %1: %2").arg(*port).arg(m_listener->errorString());
        if (m_listener->serverError() == QAbstractSocket::SocketAccessError)
            why += QLatin1Char('\r') + permissionHint();
        failListen(why);
        return;
    }
    m_port = m_listener->serverPort();
    m_acceptPaused = false;
    if (!m_reserveDescriptor)
        m_reserveDescriptor = openReserveDescriptor();
    qCInfo(lcNet) << "listening on port" << m_port;
    emit listeningChanged(true, m_port);
}

void ConnectionServer::stopListening() {
    m_acceptRetry.stop();
    m_acceptPaused = false;
    if (!m_listener->isListening())
        return;
    m_listener->close();
    m_reserveDescriptor.reset();
    qCInfo(lcNet) << "stopped listening on port" << m_port;
    emit listeningChanged(false, m_port);
}

void ConnectionServer::failListen(const QString& why) {
    // The report is the one place this is said: headless it is the line on standard error.
    m_reporter.show(reports::general(why));
    emit listenFailed();
}

void ConnectionServer::closeAll() {
    stopListening();
    const int before = m_connectionCount;
    closeClients();
    if (before != 0)
        emit connectionCountChanged(0);
}

// Closes every client connection without announcing each one; the callers announce the count.
void ConnectionServer::closeClients() {
    std::vector<ClientConnection*> elements;
    elements.swap(m_elements);
    m_elements.assign(1, nullptr);
    m_freeElements.clear();
    m_connectionCount = 0;
    for (ClientConnection* connection : elements) {
        if (!connection)
            continue;
        disconnect(connection, nullptr, this, nullptr);
        connection->close();
        connection->deleteLater();
    }
}

void ConnectionServer::setConnectionCount(int count) {
    m_connectionCount = count;
    emit connectionCountChanged(count);
}

void ConnectionServer::onConnectionRequest(qintptr descriptor) {
    FileDescriptor socket(static_cast<int>(descriptor));
    if (m_connectionCount >= m_maxConnections) {
        qCWarning(lcNet) << "refused a connection: already" << m_connectionCount << "open";
        return;
    }
    int element;
    if (!m_freeElements.empty()) {
        element = *m_freeElements.begin();
        m_freeElements.erase(m_freeElements.begin());
    } else {
        element = static_cast<int>(m_elements.size());
        m_elements.push_back(nullptr);
    }

    auto* connection = new ClientConnection(element, *m_poller, this);
    if (!connection->accept(std::move(socket))) {
        qCWarning(lcNet).noquote() << "could not accept a connection:" << connection->errorString();
        delete connection;
        if (static_cast<std::size_t>(element) + 1 == m_elements.size())
            m_elements.pop_back();
        else
            m_freeElements.insert(element);
        return;
    }
    connection->setMaxPendingBytes(m_maxPendingBytes);
    connect(connection, &ClientConnection::dataArrived, this, &ConnectionServer::onDataArrived);
    connect(connection, &ClientConnection::closed, this, &ConnectionServer::onConnectionClosed);
    m_elements[static_cast<std::size_t>(element)] = connection;
    qCDebug(lcNet) << "element" << element << "connected from port" << connection->peerPort();
    setConnectionCount(m_connectionCount + 1);
}

void ConnectionServer::onDataArrived(ClientConnection* connection, const QByteArray& data) {
    if (data.size() != 1 || data[0] != 'X') {
        BlowItOutYourTCPIPPort(connection->element());
        return;
    }
    // The automation Boolean, little-endian: true is all ones.
    static constexpr char kTrue[2] = {'\xff', '\xff'};
    static constexpr char kFalse[2] = {'\0', '\0'};
    switch (connection->send(m_state.simActive() ? kTrue : kFalse, 2)) {
    case ClientConnection::SendResult::Sent:
    case ClientConnection::SendResult::Gone:
        break;
    case ClientConnection::SendResult::Backlog:
        qCWarning(lcNet) << "element" << connection->element()
                         << "closed: the client does not read its answers";
        closeElement(connection->element());
        break;
    case ClientConnection::SendResult::Failed:
        qCWarning(lcNet).noquote()
            << "element" << connection->element()
            << "could not send the active flag:" << connection->errorString();
        break;
    }
}

void ConnectionServer::BlowItOutYourTCPIPPort(int elementIndex) {
    std::optional<Failure> failure;
    try {
        ClientConnection* connection = connectionAt(elementIndex);
        if (!connection) {
            throw FailureError(
                Failure{tr("There is no connection with element index %1").arg(elementIndex),
                        errnum::SubscriptOutOfRange,
                        QStringLiteral("ZvxSock"),
                        {},
                        0});
        }
        buildFrame();
        const std::string_view frame = m_frameFields.frame();
        switch (connection->send(frame.data(), static_cast<qint64>(frame.size()))) {
        case ClientConnection::SendResult::Sent:
            ++m_framesSent;
            break;
        case ClientConnection::SendResult::Gone:
            // The client left while its request waited; no one to tell.
            qCDebug(lcNet) << "element" << elementIndex << "ended before its frame was sent";
            break;
        case ClientConnection::SendResult::Backlog:
            ++m_framesSent;
            qCWarning(lcNet) << "element" << elementIndex
                             << "closed: the client does not read its frames";
            closeElement(elementIndex);
            break;
        case ClientConnection::SendResult::Failed:
            throw FailureError(Failure{connection->errorString(),
                                       static_cast<qint32>(connection->error()),
                                       QStringLiteral("QTcpSocket"),
                                       {},
                                       0});
        }
    } catch (...) {
        failure = failureFromCurrentException(QStringLiteral("Zavrix"));
    }
    // Outside the handler: the report waits for the user while other events run.
    if (failure) {
        qCWarning(lcNet).noquote()
            << "frame not sent to element" << elementIndex << ":" << failure->description;
        // While one box waits for its OK, later failures are logged, not stacked up as boxes.
        if (!m_reportShowing) {
            m_reportShowing = true;
            m_reporter.show(reports::frameSender(*failure));
            m_reportShowing = false;
        }
    }
}

// The frame is a function of the record's bytes, the layout and the flag alone. Panels ask many
// times per refresh tick, so when all three are bit for bit those of the frame in FrameFields,
// that frame is sent again instead of being built anew: the bytes are the same either way.
void ConnectionServer::buildFrame() {
    const FlightRecord& record = m_state.currentRecord();
    const RecordLayout layout = layoutOf(m_state.memoryModel());
    const bool simActive = m_state.simActive();
    if (m_frameReuse && m_builtFrame && m_builtFrame->layout == layout &&
        m_builtFrame->simActive == simActive &&
        std::memcmp(&m_builtFrame->record, &record, sizeof record) == 0)
        return;
    encodeFrame(record, layout, simActive, m_frameFields);
    m_builtFrame = BuiltFrame{record, layout, simActive};
}

void ConnectionServer::onConnectionClosed(ClientConnection* connection) {
    qCDebug(lcNet) << "element" << connection->element() << "closed by the client";
    closeElement(connection->element());
}

void ConnectionServer::closeElement(int elementIndex) {
    ClientConnection* connection = connectionAt(elementIndex);
    if (!connection)
        return;
    m_elements[static_cast<std::size_t>(elementIndex)] = nullptr;
    if (static_cast<std::size_t>(elementIndex) + 1 == m_elements.size()) {
        // Trim free slots at the end so the table does not keep its largest size for ever.
        m_elements.pop_back();
        while (m_elements.size() > 1 && m_elements.back() == nullptr) {
            m_freeElements.erase(static_cast<int>(m_elements.size()) - 1);
            m_elements.pop_back();
        }
    } else {
        m_freeElements.insert(elementIndex);
    }
    disconnect(connection, nullptr, this, nullptr);
    connection->close();
    connection->deleteLater();
    setConnectionCount(m_connectionCount - 1);
    // A descriptor is free again.
    if (m_acceptPaused)
        resumeAccepting();
}

ClientConnection* ConnectionServer::connectionAt(int elementIndex) const {
    if (elementIndex < 1 || static_cast<std::size_t>(elementIndex) >= m_elements.size())
        return nullptr;
    return m_elements[static_cast<std::size_t>(elementIndex)];
}

QList<int> ConnectionServer::openElements() const {
    QList<int> elements;
    for (std::size_t i = 1; i < m_elements.size(); ++i) {
        if (m_elements[i])
            elements.append(static_cast<int>(i));
    }
    return elements;
}

int ConnectionServer::elementForPeerPort(quint16 peerPort) const {
    for (ClientConnection* connection : m_elements) {
        if (connection && connection->peerPort() == peerPort)
            return connection->element();
    }
    return 0;
}

// QTcpServer has paused accepting. Out of descriptors, the waiting connections are accepted on
// the reserve descriptor and closed at once, so those clients learn at once that they are
// refused; accepting goes on as soon as a connection closes, or after a pause.
void ConnectionServer::onAcceptError() {
    const QAbstractSocket::SocketError error = m_listener->serverError();
    m_acceptPaused = true;
    if (error == QAbstractSocket::SocketResourceError) {
        // The kernel reports a full descriptor table on any accept, even with nobody waiting.
        if (refuseWaitingConnections()) {
            // Nobody waits any more and the reserve is back: the next request tries again.
            resumeAccepting();
            return;
        }
        qCWarning(lcNet) << "out of descriptors; accepting again in" << kAcceptRetryMs << "ms";
    } else {
        qCWarning(lcNet).noquote() << "accept failed:" << m_listener->errorString();
    }
    m_acceptRetry.start();
}

bool ConnectionServer::refuseWaitingConnections() {
    m_reserveDescriptor.reset();
    const int listening = static_cast<int>(m_listener->socketDescriptor());
    int refused = 0;
    bool drained = false;
    while (refused < kMaxRefusedAtOnce) {
        const FileDescriptor waiting(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
        if (!waiting) {
            drained = errno == EAGAIN || errno == EWOULDBLOCK;
            break;
        }
        ++refused; // closed as it goes
    }
    m_reserveDescriptor = openReserveDescriptor();
    if (refused > 0)
        qCWarning(lcNet) << "out of descriptors with" << m_connectionCount
                         << "connections open: refused" << refused << "waiting connection(s)";
    return drained && m_reserveDescriptor.isValid();
}

void ConnectionServer::resumeAccepting() {
    m_acceptRetry.stop();
    m_acceptPaused = false;
    if (m_listener->isListening())
        m_listener->resumeAccepting();
}

} // namespace zavrix
