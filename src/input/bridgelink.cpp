/*
 * Listens for bridges over TCP, gives the input commands to one that has proved its key, and
 * passes on the results. acceptBridges() ties each new socket to serve(), which reads, lets
 * takeNews() act on what the session learned, then writes. Bytes to send gather in a connection's
 * out until writeTo() gives them to the socket. These steps return a reason when the connection
 * must end, an empty string otherwise, and the connection is then ended by closeConnection().
 * Between socket events, a timer has housekeeping() look for silence, due keep-alives and
 * unanswered commands.
 */
#include "input/bridgelink.h"

#include "common/filedescriptor.h"
#include "core/inputkey.h"
#include "linux/opensslauthenticator.h"

#include <QHostAddress>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavrix {
namespace {

// How often connections are looked at for keep-alives and silence (ms).
constexpr int kHousekeepingMs = 100;
// Bridges that have not proved their key yet, at most: strangers cannot hold more open.
constexpr std::size_t kMaxUnproven = 8;
// A bridge that does not read what it is sent is let go before this much waits for it.
constexpr qint64 kMaxUnsentBytes = 256 * 1024;

std::string systemError(int error) {
    return std::strerror(error);
}

// Makes the folders of path that are missing, readable by their owner alone.
Verdict makeFolders(const std::filesystem::path& folder) {
    // With an error_code, is_directory() returns false instead of throwing, so a folder that
    // cannot be looked at goes on to mkdir, which supplies the reason.
    std::error_code error;
    if (std::filesystem::is_directory(folder, error))
        return kAccepted;
    // Parents come first, since mkdir makes one level only: for /a/b/c with just /a there, b is
    // made, then c. The root is its own parent, which ends the recursion.
    if (folder.has_parent_path() && folder.parent_path() != folder)
        if (const Verdict parent = makeFolders(folder.parent_path()); !parent)
            return parent;
    // EEXIST counts as done: another process may have made the folder since the check above.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Verdict::failure("cannot make the folder " + folder.string() + ": " +
                                systemError(errno));
    return kAccepted;
}

// The file made whole under a hidden name and linked to its own: link() never replaces, so of
// two ends making it at once one key wins and both read it.
Verdict makeKeyFile(const std::string& path, const std::string& text) {
    struct stat info {};
    // lstat does not follow links, so even a link that leads nowhere counts as present. Whatever
    // has the name already is left as it is.
    if (::lstat(path.c_str(), &info) == 0)
        return kAccepted;
    const std::filesystem::path target(path);
    if (const Verdict folders = makeFolders(target.parent_path()); !folders)
        return folders;
    // In the target's own folder, because link() cannot reach across file systems.
    std::string temporary = (target.parent_path() / ".input.key-XXXXXX").string();
    // mkstemp makes it with mode 600.
    FileDescriptor file(::mkstemp(temporary.data()));
    if (!file)
        return Verdict::failure(systemError(errno));
    // The text is written and synced before the file gets its real name, so a reader of path does
    // not meet half a key.
    const bool written =
        ::write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fsync(file.get()) == 0;
    // Saved at once: closing and unlinking below can change errno before it is reported.
    const int writeError = errno;
    file.reset();
    // EEXIST is a success here: the other end's file stays, and only the hidden name is removed.
    const bool linked =
        written && (::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
    const int linkError = errno;
    ::unlink(temporary.c_str());
    if (!written)
        return Verdict::failure(systemError(writeError));
    if (!linked)
        return Verdict::failure(systemError(linkError));
    return kAccepted;
}

// getrandom may be interrupted by a signal or give fewer bytes than asked, so each round goes on
// from filled until the key is full.
mirror::Key freshKey() {
    mirror::Key key{};
    std::size_t filled = 0;
    while (filled < key.size()) {
        const ssize_t got = ::getrandom(key.data() + filled, key.size() - filled, 0);
        if (got > 0)
            filled += static_cast<std::size_t>(got);
        else if (errno != EINTR)
            std::abort(); // no random source: no key worth the name
    }
    return key;
}

} // namespace

Result<InputLinkKey> resolveInputLinkKey(const std::string& keyFile, const char* keyText,
                                         const std::string& sharedPath) {
    using Resolved = Result<InputLinkKey>;
    const Result<std::optional<mirror::Key>> given = mirror::readKey(keyFile, keyText);
    if (!given)
        return Resolved::failure(given.reason());
    // A key given by the user wins over the shared file. It is marked as not shared, which makes
    // start() listen on all addresses when no host is set.
    if (*given)
        return InputLinkKey{**given, false,
                            keyFile.empty() ? std::string(mirror::kKeyEnvironmentVariable)
                                            : "the key file " + keyFile};
    if (sharedPath.empty())
        return Resolved::failure("no key given and no home folder for " +
                                 std::string(mirror::kInputKeyFileName));
    // freshKey() is drawn on each call that gets here, even when the file exists; makeKeyFile
    // leaves such a file untouched, so the drawn key does not replace it.
    const Result<mirror::Key> shared = mirror::sharedInputKey(sharedPath, freshKey(), makeKeyFile);
    if (!shared)
        return Resolved::failure(shared.reason());
    return InputLinkKey{*shared, true, sharedPath};
}

// m_auth takes its key from m_config, not from the parameter, which has been moved from by then;
// m_config must therefore be initialised before it.
BridgeLink::BridgeLink(BridgeLinkConfig config, LineSink say, QObject* parent)
    : QObject(parent)
    , m_config(std::move(config))
    , m_say(std::move(say))
    , m_auth(std::make_unique<mirror::OpenSslAuthenticator>(m_config.key.key)) {
    m_clock.start();
    connect(&m_server, &QTcpServer::newConnection, this, &BridgeLink::acceptBridges);
    connect(&m_housekeeping, &QTimer::timeout, this, &BridgeLink::housekeeping);
}

BridgeLink::~BridgeLink() {
    stop();
}

bool BridgeLink::start() {
    const std::string& host = m_config.listen.host;
    QHostAddress address;
    // Without a host, the key decides: the shared key's file is on this machine, so only local
    // connections are taken, while a given key opens the port to other machines.
    if (host.empty())
        address = m_config.key.shared ? QHostAddress(QHostAddress::LocalHost)
                                      : QHostAddress(QHostAddress::Any);
    else if (host == "localhost")
        address = QHostAddress(QHostAddress::LocalHost);
    else if (!address.setAddress(QString::fromStdString(host))) {
        m_error = QStringLiteral("%1 is not an address").arg(QString::fromStdString(host));
        return false;
    }
    if (!m_server.listen(address, m_config.listen.port)) {
        m_error = m_server.errorString();
        return false;
    }
    m_housekeeping.start(kHousekeepingMs);
    if (m_say)
        m_say(QStringLiteral("listening on %1 for zavrix-bridge.exe --input, key from %2")
                  .arg(listenAddress(), QString::fromStdString(m_config.key.where)));
    return true;
}

// Asks the server rather than the configuration, so it shows the port really bound. The brackets
// keep an IPv6 address's colons apart from the one before the port.
QString BridgeLink::listenAddress() const {
    const QHostAddress address = m_server.serverAddress();
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                             : address.toString();
    return host + QLatin1Char(':') + QString::number(m_server.serverPort());
}

void BridgeLink::stop() {
    m_housekeeping.stop();
    // closeConnection() erases the element, so the loop takes the new first one each time.
    while (!m_connections.empty())
        closeConnection(m_connections.begin(), QStringLiteral("the server stops"));
    m_server.close();
}

bool BridgeLink::connected() const {
    for (const Connection& connection : m_connections)
        if (types(connection))
            return true;
    return false;
}

// Goes by the bridge flag alone, so a bridge being given up on still holds the place until its
// connection is closed.
QString BridgeLink::bridgePeer() const {
    for (const Connection& connection : m_connections)
        if (connection.bridge)
            return connection.peer;
    return {};
}

// Queues the command for the first connection that types() accepts and writes it out at once. True
// means only that the socket took it; the outcome comes later through resultArrived(). False means
// there was no such bridge, or that writing failed and its connection is closed.
bool BridgeLink::send(const mirror::InputCommand& command) {
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (!types(*it))
            continue;
        // A Press is answered once its last key is up, a Down once its last key is down: at
        // most holdMs for each key; an Up at once.
        const qint64 typingMs = command.action == mirror::KeyAction::Up
                                    ? 0
                                    : qint64(command.holdMs) * qint64(command.strokes.size());
        // The bridge types one command after another, so this one's time starts when the last
        // awaited one is due. With now at 900, the last due at 1000, and two strokes held 50 ms
        // each, it is due at 1100.
        const qint64 startMs =
            it->awaited.empty() ? nowMs() : std::max(nowMs(), it->awaited.back().typedByMs);
        it->awaited.push_back({command.id, startMs + typingMs});
        it->session->send(command, it->out);
        if (const QString why = writeTo(*it); !why.isEmpty()) {
            closeConnection(it, why);
            return false;
        }
        return true;
    }
    return false;
}

void BridgeLink::acceptBridges() {
    while (QTcpSocket* accepted = m_server.nextPendingConnection()) {
        // Owned here alone, not also by the server as its parent.
        accepted->setParent(nullptr);
        std::unique_ptr<QTcpSocket, LaterDeleter> socket(accepted);
        const QString peer = socket->peerAddress().toString().remove(QStringLiteral("::ffff:"));
        // Counted before the new one is added: with eight unproven connections open, a ninth is
        // dropped without a word. Proven sessions do not count.
        std::size_t unproven = 0;
        for (const Connection& connection : m_connections)
            unproven += connection.session->ready() ? 0 : 1;
        if (unproven >= kMaxUnproven) {
            socket->abort();
            continue;
        }
        // Commands are small, and without this the system could hold them back to fill a packet.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        mirror::Nonce nonce = mirror::randomNonce();
        Connection connection;
        // Each connection has a session and a nonce of its own.
        connection.session = std::make_unique<mirror::InputServerSession>(*m_auth, nonce);
        connection.peer = peer;
        connection.sinceMs = connection.lastSentMs = nowMs();
        connection.socket = std::move(socket);
        m_connections.push_back(std::move(connection));
        // The two handlers keep this address and serve() looks it up, so m_connections must be a
        // container that does not move its elements.
        Connection* added = &m_connections.back();
        connect(added->socket.get(), &QTcpSocket::readyRead, this, [this, added] { serve(added); });
        connect(added->socket.get(), &QTcpSocket::disconnected, this,
                [this, added] { serve(added); });
        // Bytes may have come with the connection.
        serve(added);
    }
}

// Compares addresses only and never reads through the pointer, so it may be asked about a
// connection that has since been erased.
BridgeLink::Connections::iterator BridgeLink::find(const Connection* connection) {
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
        if (&*it == connection)
            return it;
    return m_connections.end();
}

// Runs for new bytes, for a disconnect and once right after accepting. The first step that returns
// a reason stops the rest and closes the connection.
void BridgeLink::serve(Connection* connection) {
    const auto it = find(connection);
    if (it == m_connections.end())
        return;
    QString why = readFrom(*it);
    if (why.isEmpty())
        why = takeNews(*it);
    if (why.isEmpty())
        why = writeTo(*it);
    // Looked at last, so that what a bridge sent just before it closed is still read and its
    // results passed on.
    if (why.isEmpty() && it->socket->state() != QAbstractSocket::ConnectedState)
        why = QStringLiteral("it closed the connection");
    if (!why.isEmpty())
        closeConnection(it, why);
}

QString BridgeLink::readFrom(Connection& connection) {
    while (connection.socket->bytesAvailable() > 0) {
        const QByteArray bytes = connection.socket->read(64 * 1024);
        const auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                    static_cast<std::size_t>(bytes.size()));
        if (!connection.session->receive(data, nowMs(), connection.out)) {
            if (connection.session->otherKey()) {
                // The refusal replaces whatever was waiting in out. It is flushed here because the
                // caller closes with abort(), which throws away unsent bytes.
                connection.out = connection.session->refusal();
                writeTo(connection);
                connection.socket->flush();
                // A bridge with the wrong key may keep trying, so this is said once per peer,
                // until a bridge from there is let in and takeNews() erases the entry.
                auto& said = m_otherKeySaid[connection.peer];
                if (!said && m_say)
                    m_say(connection.peer + QStringLiteral(": the bridge uses another key"));
                said = true;
            }
            return QString::fromStdString(connection.session->problem());
        }
    }
    return {};
}

// Handles two kinds of news: a session that has just proved its key, which becomes the bridge or
// is refused, and results that have come in.
QString BridgeLink::takeNews(Connection& connection) {
    mirror::InputServerSession& session = *connection.session;
    if (session.ready() && !connection.bridge) {
        // This connection's own flag is still unset, so a peer found here is another bridge's. The
        // first one keeps the place.
        if (const QString other = bridgePeer(); !other.isEmpty()) {
            const std::string reason =
                "another bridge is connected (from " + other.toStdString() + ")";
            session.refuse(reason, connection.out);
            writeTo(connection);
            connection.socket->flush();
            if (m_say)
                m_say(QStringLiteral("refused a second bridge from %1: one from %2 is connected")
                          .arg(connection.peer, other));
            return QStringLiteral("refused");
        }
        // Set before anyone is told, so that listeners asking bridgePeer() already find it.
        connection.bridge = true;
        m_otherKeySaid.erase(connection.peer);
        if (m_say)
            m_say(QStringLiteral("bridge connected from ") + connection.peer);
        connectionChanged(true);
        emit stateChanged();
    }
    for (const mirror::InputResult& result : session.takeResults()) {
        if (!types(connection))
            continue;
        // Answered: the first sent of that id (an Up names its Down's id). A held key let go
        // by the bridge itself was answered before.
        const auto awaited = std::find_if(connection.awaited.begin(), connection.awaited.end(),
                                          [&](const Awaited& a) { return a.id == result.id; });
        if (awaited != connection.awaited.end())
            connection.awaited.erase(awaited);
        // Passed on even when no awaited entry matched; the list serves only to notice missing
        // answers.
        resultArrived(result);
    }
    return {};
}

// Hands all of out to the socket, which buffers what the system does not take yet. With nothing to
// send, lastSentMs stays as it is and the keep-alive still falls due.
QString BridgeLink::writeTo(Connection& connection) {
    if (connection.out.empty())
        return {};
    const qint64 written =
        connection.socket->write(reinterpret_cast<const char*>(connection.out.data()),
                                 static_cast<qint64>(connection.out.size()));
    if (written != static_cast<qint64>(connection.out.size()))
        return connection.socket->errorString();
    connection.out.clear();
    connection.lastSentMs = nowMs();
    // What is left here is the socket's own backlog; it grows when the other end stops reading.
    if (connection.socket->bytesToWrite() > kMaxUnsentBytes)
        return QStringLiteral("it does not read what it is sent");
    return {};
}

void BridgeLink::housekeeping() {
    const qint64 now = nowMs();
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        Connection& connection = *it;
        QString why;
        // A connection that has sent nothing yet is measured from when it was accepted, so it gets
        // the full timeout to prove its key.
        const qint64 heard =
            std::max<qint64>(connection.session->lastHeardMs(), connection.sinceMs);
        if (now - heard >= mirror::kLinkTimeoutMs)
            why = connection.session->ready() ? QStringLiteral("nothing heard for 2 s")
                                              : QStringLiteral("it did not prove its key");
        else if (now - connection.lastSentMs >= mirror::kKeepAliveMs)
            connection.session->keepAlive(connection.out);
        // Sends the keep-alive just added, if there was one.
        if (why.isEmpty())
            why = writeTo(connection);
        // Taken before closing, which erases the element it stands on.
        const auto next = std::next(it);
        if (!why.isEmpty())
            closeConnection(it, why);
        it = next;
    }
    // Apart from the loop: the router hears of it and may act on the link meanwhile.
    for (Connection& connection : m_connections) {
        // Looking at the front is enough, because send() never gives a command an earlier due time
        // than the one before it. Due at 1100 with answerMs at 500, it is given up on in the first
        // round at 1600 or later.
        if (types(connection) && !connection.awaited.empty() &&
            now - connection.awaited.front().typedByMs >= m_config.answerMs) {
            // This erases the element the loop stands on, hence the break; other connections wait
            // for the next round.
            giveUpOn(connection);
            break;
        }
    }
}

void BridgeLink::giveUpOn(Connection& connection) {
    const Connection* given = &connection;
    const QString peer = connection.peer;
    connection.given = true;
    // Moved out first, so the loop below runs over a list of its own, whatever the router does on
    // hearing a result.
    const std::deque<Awaited> unanswered = std::exchange(connection.awaited, {});
    if (m_say)
        m_say(QStringLiteral("bridge from %1 is not answering (a command unanswered %2 ms after "
                             "its keys were due): closing its connection")
                  .arg(peer)
                  .arg(m_config.answerMs));
    // Refused while it is given up on: the router, hearing them, finds no bridge to send the
    // next command to.
    for (const Awaited& awaited : unanswered)
        resultArrived({awaited.id, mirror::InputOutcome::Failed, "the bridge did not answer"});
    // Looked up again, since the connection may have been closed while the results were passed on.
    // The empty reason keeps closeConnection() from logging a second message.
    if (const auto it = find(given); it != m_connections.end())
        closeConnection(it, {});
}

// The one place where a connection is removed. Only the loss of the bridge is announced; an
// unproven or refused connection goes quietly.
void BridgeLink::closeConnection(Connections::iterator it, const QString& why) {
    // Copied because erasing destroys the connection before the messages below.
    const bool wasBridge = it->bridge;
    const QString peer = it->peer;
    // abort() emits disconnected, which would lead through serve() back here for the same
    // connection.
    it->socket->disconnect(this);
    it->socket->abort();
    m_connections.erase(it);
    if (wasBridge) {
        if (m_say && !why.isEmpty())
            m_say(QStringLiteral("bridge from %1 left (%2)").arg(peer, why));
        // Told after the erase, so that listeners no longer find the connection.
        connectionChanged(false);
        emit stateChanged();
    }
}

} // namespace zavrix
