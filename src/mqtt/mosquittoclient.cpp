#include "mqtt/mosquittoclient.h"

#include "mqtt/mqttlog.h"
#include "mqtt/tlscontext.h"

#include <mosquitto.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

// linux/tcp.h rather than netinet/tcp.h: only the kernel's tcp_info counts the bytes received.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace zavrix {
namespace {

// errno says more than the library's text, but it counts only for MOSQ_ERR_ERRNO and only when it
// was set.
QString errorText(int rc, int savedErrno) {
    if (rc == MOSQ_ERR_ERRNO && savedErrno != 0)
        return QString::fromLocal8Bit(std::strerror(savedErrno));
    QString text = QString::fromUtf8(mosquitto_strerror(rc));
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

// Bytes the application has read from a TCP socket so far: received minus still queued. Read
// twice around the queue length so that a segment arriving in between cannot skew it.
std::optional<std::uint64_t> tcpBytesTaken(int fd) {
    // With 5000 bytes received and 1200 queued, 3800 have been taken. If the count received
    // changed in between, the queue length may belong to either value, so the round is repeated,
    // three rounds at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
        tcp_info before{};
        tcp_info after{};
        socklen_t size = sizeof before;
        int queued = 0;
        // The kernel reports how much of tcp_info it filled in; if that stops before the received
        // count, there is no answer.
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &before, &size) != 0 ||
            size < offsetof(tcp_info, tcpi_bytes_received) + sizeof before.tcpi_bytes_received ||
            ::ioctl(fd, SIOCINQ, &queued) != 0)
            return std::nullopt;
        size = sizeof after;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &after, &size) != 0)
            return std::nullopt;
        if (before.tcpi_bytes_received == after.tcpi_bytes_received && queued >= 0)
            return after.tcpi_bytes_received - static_cast<std::uint64_t>(queued);
    }
    return std::nullopt;
}

} // namespace

void MosquittoClient::FreeHandle::operator()(struct mosquitto* handle) const {
    mosquitto_destroy(handle);
}

MosquittoClient::MosquittoClient(const BrokerSettings& settings, TlsContext* tls, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_tls(tls)
    , m_gate(kLargestIncomingPacket, kUnseenAllowance) {
    static std::once_flag libraryReady;
    std::call_once(libraryReady, [] { mosquitto_lib_init(); });
    m_miscTimer.setInterval(1000);
    connect(&m_miscTimer, &QTimer::timeout, this, &MosquittoClient::everySecond);
}

// Closing a live connection without a DISCONNECT makes the broker publish the will; sayGoodbye()
// is the orderly way out.
MosquittoClient::~MosquittoClient() {
    close();
}

bool MosquittoClient::setUpHandle() {
    m_handle.reset(mosquitto_new(m_settings.clientId.toUtf8().constData(), true, this));
    if (!m_handle)
        return false;
    mosquitto* handle = m_handle.get();
    mosquitto_connect_callback_set(handle, &MosquittoClient::onConnect);
    mosquitto_disconnect_callback_set(handle, &MosquittoClient::onDisconnect);
    mosquitto_publish_callback_set(handle, &MosquittoClient::onPublish);
    mosquitto_subscribe_callback_set(handle, &MosquittoClient::onSubscribe);
    mosquitto_message_callback_set(handle, &MosquittoClient::onMessage);
    // Latency matters more than packet count; batches are held together with TCP_CORK.
    int rc = mosquitto_int_option(handle, MOSQ_OPT_TCP_NODELAY, 1);
    const QByteArray will = (m_settings.topicBase + QStringLiteral("/status")).toUtf8();
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_will_set(handle, will.constData(), static_cast<int>(kStatusOffline.size()),
                                kStatusOffline.data(), m_settings.qos, true);
    if (rc == MOSQ_ERR_SUCCESS && !m_settings.userName.isEmpty()) {
        const QByteArray user = m_settings.userName.toUtf8();
        const QByteArray password = m_settings.password.toUtf8();
        rc = mosquitto_username_pw_set(handle, user.constData(),
                                       m_settings.password.isNull() ? nullptr
                                                                    : password.constData());
    }
    if (rc == MOSQ_ERR_SUCCESS && m_tls) {
        // Our context as it is: libmosquitto's defaults would want its own CA settings.
        rc = mosquitto_int_option(handle, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_void_option(handle, MOSQ_OPT_SSL_CTX, m_tls->get());
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        qCWarning(lcMqtt) << "cannot set up the MQTT client:" << mosquitto_strerror(rc);
        m_handle.reset();
        return false;
    }
    return true;
}

bool MosquittoClient::open(const QHostAddress& address) {
    close();
    // close() keeps the last error for errorString(), so a new attempt clears it here.
    m_loopError = 0;
    m_loopErrno = 0;
    m_refusal.clear();
    if (!setUpHandle()) {
        m_loopError = MOSQ_ERR_NOMEM;
        return false;
    }
    // A stale errno would otherwise be shown as the reason when the call fails without setting
    // one.
    errno = 0;
    // A numeric address: libmosquitto's own lookup returns at once, and the socket connects
    // without blocking.
    const int rc = mosquitto_connect_async(m_handle.get(), address.toString().toUtf8().constData(),
                                           m_settings.port, m_settings.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        m_loopError = rc;
        // Saved before the handle goes, since freeing it may change errno.
        m_loopErrno = errno;
        m_handle.reset();
        return false;
    }
    m_gate.restart(0);
    m_mark = {};
    watchSocket();
    return true;
}

void MosquittoClient::close() {
    // The notifiers go first: the socket closes with the handle. They may be the sender of the
    // slot running now, so they are deleted once it has returned.
    for (std::unique_ptr<QSocketNotifier>* notifier : {&m_readNotifier, &m_writeNotifier}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            (*notifier)->disconnect(this);
            notifier->release()->deleteLater();
        }
    }
    m_miscTimer.stop();
    m_handle.reset();
    m_inFlight = 0;
    m_goodbyeUnacknowledged.clear();
    m_corked = false;
    m_reading = false;
    m_connack.reset();
    m_lossSeen = false;
    m_flowed = false;
    m_received.clear();
}

void MosquittoClient::abandon(int errorNumber) {
    close();
    m_loopError = MOSQ_ERR_ERRNO;
    m_loopErrno = errorNumber;
}

QString MosquittoClient::connackText(int code) {
    return QString::fromUtf8(mosquitto_connack_string(code));
}

QString MosquittoClient::errorString() const {
    if (!m_refusal.isEmpty())
        return m_refusal;
    return m_loopError ? errorText(m_loopError, m_loopErrno) : QString();
}

void MosquittoClient::watchSocket() {
    const int fd = mosquitto_socket(m_handle.get());
    m_readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    m_writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this,
            &MosquittoClient::socketReadable);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this,
            &MosquittoClient::socketWritable);
    m_miscTimer.start();
    updateWriteInterest();
}

bool MosquittoClient::tlsHandshaking() const {
    if (!m_handle || !m_tls)
        return false;
    const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(m_handle.get()));
    return ssl && !SSL_is_init_finished(ssl);
}

// A socket with room to send counts as writable, so a notifier left on would fire without end. It
// is enabled only while something waits to be sent, and code that queues data has to come by here.
void MosquittoClient::updateWriteInterest() {
    if (!m_writeNotifier || !m_handle)
        return;
    bool wanted = mosquitto_want_write(m_handle.get());
    if (tlsHandshaking()) {
        // libmosquitto keeps its CONNECT queued during the handshake; waiting for "writable"
        // then would only spin. The handshake needs the socket writable only when OpenSSL says.
        const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(m_handle.get()));
        wanted = SSL_want_write(ssl);
    }
    m_writeNotifier->setEnabled(wanted);
}

// errno must be read before another call can change it, so the library call is written as the
// argument. Nothing is closed here, because the caller may still be using the handle; settle()
// acts on m_lossSeen.
void MosquittoClient::loopCall(int rc) {
    if (rc != MOSQ_ERR_SUCCESS) {
        m_loopError = rc;
        m_loopErrno = errno;
        m_lossSeen = true;
    }
}

void MosquittoClient::socketReadable() {
    readOnce();
    settle();
}

void MosquittoClient::readOnce() {
    if (!m_handle)
        return;
    if (tlsHandshaking()) {
        loopCall(mosquitto_loop_read(m_handle.get(), 1));
        return;
    }
    if (!lookAhead()) {
        refuseIncoming();
        return;
    }
    m_reading = true;
    loopCall(mosquitto_loop_read(m_handle.get(), 1));
    m_reading = false;
    readDone();
}

void MosquittoClient::socketWritable() {
    if (!m_handle)
        return;
    if (tlsHandshaking())
        loopCall(
            mosquitto_loop_read(m_handle.get(), 1)); // drives the handshake, reads nothing else
    else
        loopCall(mosquitto_loop_write(m_handle.get(), 1));
    settle();
}

void MosquittoClient::everySecond() {
    if (!m_handle)
        return;
    loopCall(mosquitto_loop_misc(m_handle.get()));
    settle();
}

MosquittoClient::StreamMark MosquittoClient::streamMark() const {
    StreamMark mark;
    const int fd = m_handle ? mosquitto_socket(m_handle.get()) : -1;
    if (fd < 0)
        return mark;
    // Through TLS the wire count is of encrypted bytes, handshake included, while buffered counts
    // decrypted ones, so the two cannot be added up.
    if (auto* ssl = m_tls ? static_cast<SSL*>(mosquitto_ssl_get(m_handle.get())) : nullptr) {
        const BIO* wire = SSL_get_rbio(ssl);
        if (!wire)
            return mark;
        mark.wire = BIO_number_read(const_cast<BIO*>(wire));
        mark.buffered = SSL_pending(ssl);
        mark.valid = true;
        return mark;
    }
    if (const auto taken = tcpBytesTaken(fd)) {
        mark.wire = *taken;
        mark.valid = true;
    }
    return mark;
}

std::optional<std::uint64_t> MosquittoClient::takenSince(const StreamMark& before,
                                                         const StreamMark& now) const {
    // With plain TCP, a wire count going from 5000 to 5300 means 300 taken. Through TLS, 900
    // decrypted bytes falling to 200 on an unchanged wire count mean 700.
    if (!before.valid || !now.valid || now.wire < before.wire)
        return std::nullopt;
    if (!m_tls)
        return now.wire - before.wire;
    // Through TLS only what OpenSSL held decrypted can be counted: a record read meanwhile
    // hides how much of it was taken.
    if (now.wire != before.wire || now.buffered > before.buffered)
        return std::nullopt;
    return static_cast<std::uint64_t>(before.buffered - now.buffered);
}

bool MosquittoClient::lookAhead() {
    if (m_peekBuffer.empty())
        m_peekBuffer.resize(kLargestIncomingPacket);
    qsizetype seen = 0;
    const int fd = mosquitto_socket(m_handle.get());
    if (auto* ssl = m_tls ? static_cast<SSL*>(mosquitto_ssl_get(m_handle.get())) : nullptr) {
        // Decrypts the next record if it is whole; shows what the next SSL_read returns.
        const int peeked =
            SSL_peek(ssl, m_peekBuffer.data(), static_cast<int>(m_peekBuffer.size()));
        seen = peeked > 0 ? peeked : 0;
        // Whatever failed is libmosquitto's to find in its own read.
        ERR_clear_error();
    } else if (fd >= 0) {
        const ssize_t peeked =
            ::recv(fd, m_peekBuffer.data(), m_peekBuffer.size(), MSG_PEEK | MSG_DONTWAIT);
        seen = peeked > 0 ? peeked : 0;
    }
    // Only after the peek: SSL_peek may pull a record off the wire, and a mark taken earlier would
    // make takenSince() lose count.
    m_mark = streamMark();
    return m_gate.look(QByteArrayView(m_peekBuffer.data(), seen), m_mark.wire);
}

void MosquittoClient::readDone() {
    if (!m_handle)
        return;
    const StreamMark now = streamMark();
    // No valid mark is to be had once libmosquitto has closed the socket during the read; settle()
    // then finds that loss.
    const bool fine = !now.valid || m_gate.taken(takenSince(m_mark, now), now.wire);
    m_mark = now;
    if (!fine)
        refuseIncoming();
}

void MosquittoClient::packetHandled() {
    // In step over plain TCP, the count after the read says all a boundary would: the socket
    // is asked only when the gate needs the boundary to find its place again.
    if (!m_tls && m_gate.inStep())
        return;
    const StreamMark now = streamMark();
    m_gate.boundary(takenSince(m_mark, now), now.wire);
    // One read may end several packets; moving the mark at each makes the next count start where
    // this one stopped.
    m_mark = now;
}

void MosquittoClient::refuseIncoming() {
    const std::uint64_t announced = m_gate.refusedLength();
    m_refusal = announced > 0
                    ? QStringLiteral("the broker sent a packet of %1 bytes, more than the %2 "
                                     "taken from it")
                          .arg(announced)
                          .arg(kLargestIncomingPacket)
                    : QStringLiteral("the broker sent more than is taken from it");
    qCWarning(lcMqtt).noquote() << "dropping the connection:" << m_refusal;
    m_lossSeen = true;
}

// The order counts: the connack code goes out before lost(), so that a broker's refusal is heard
// with its reason. Each record is emptied before its signal, so a nested call does not report it
// twice. The handle is checked again after a signal before it is used, as the slot may have closed
// it.
void MosquittoClient::settle() {
    if (!m_handle)
        return;
    if (const std::optional<int> code = std::exchange(m_connack, std::nullopt)) {
        emit connackReceived(*code);
        if (!m_handle)
            return; // the slot closed the connection
    }
    // Loss comes ahead of the remaining records, which close() throws away. The handle is gone
    // before lost() is emitted, so a slot may call open() at once.
    if (m_lossSeen || mosquitto_socket(m_handle.get()) < 0) {
        close();
        emit lost();
        return;
    }
    if (std::exchange(m_flowed, false)) {
        emit flowed();
        if (!m_handle)
            return;
    }
    // What the read just took in; a slot may close() the connection.
    for (const Received& received : std::exchange(m_received, {})) {
        // The loop owns the list taken out of m_received, so close() can clear the member without
        // touching it.
        emit messageReceived(received.topic, received.payload, received.retained);
        if (!m_handle)
            return;
    }
    updateWriteInterest();
}

// True means that libmosquitto took the message, not that the broker has it. No message id is
// asked for, since onPublish() only counts.
bool MosquittoClient::publish(const std::string& topic, std::string_view payload, bool retained) {
    if (!isUsable())
        return false;
    // Counted first: for QoS 0 libmosquitto may report the message written before it returns.
    ++m_inFlight;
    const int rc =
        mosquitto_publish(m_handle.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), m_settings.qos, retained);
    if (rc != MOSQ_ERR_SUCCESS) {
        --m_inFlight;
        qCDebug(lcMqtt) << "publish failed:" << mosquitto_strerror(rc);
        // These three mean that the connection is gone; other errors cost only this message.
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
            loopCall(rc);
            // Settled once the caller's loop is over: the handle must outlive it.
            QTimer::singleShot(0, this, &MosquittoClient::settle);
        }
        return false;
    }
    // Inside a batch, endBatch() does this once for all messages.
    if (!m_corked)
        updateWriteInterest();
    return true;
}

bool MosquittoClient::subscribe(const std::string& topic) {
    if (!isUsable())
        return false;
    const int rc = mosquitto_subscribe(m_handle.get(), nullptr, topic.c_str(), 0);
    if (rc != MOSQ_ERR_SUCCESS) {
        qCDebug(lcMqtt) << "subscribe failed:" << mosquitto_strerror(rc);
        return false;
    }
    updateWriteInterest();
    return true;
}

void MosquittoClient::beginBatch() {
    if (!m_handle || m_corked)
        return;
    const int on = 1;
    // While corked the kernel holds back partly filled segments, so small messages share packets
    // in spite of TCP_NODELAY. Should corking fail, m_corked stays false and publish() works as it
    // does outside a batch.
    m_corked =
        ::setsockopt(mosquitto_socket(m_handle.get()), IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
}

void MosquittoClient::endBatch() {
    if (m_handle && m_corked) {
        const int off = 0;
        // Failing, the kernel still sends the corked bytes within 200 ms.
        if (::setsockopt(mosquitto_socket(m_handle.get()), IPPROTO_TCP, TCP_CORK, &off,
                         sizeof off) != 0)
            qCDebug(lcMqtt) << "cannot uncork:" << std::strerror(errno);
    }
    m_corked = false;
    updateWriteInterest();
}

bool MosquittoClient::runUntil(const std::function<bool()>& done,
                               std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
        if (!m_handle || m_lossSeen)
            return false;
        mosquitto* handle = m_handle.get();
        const int fd = mosquitto_socket(handle);
        if (fd < 0)
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // Each acknowledgement at once: a broker without TCP_NODELAY holds its next answer until
        // ours, which the kernel would otherwise delay by 40 ms. The kernel may leave quick-ack
        // mode after any read, so it is asked again before each.
        const int quick = 1;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick) != 0)
            qCDebug(lcMqtt) << "cannot ask for quick acknowledgements:" << std::strerror(errno);
        // Bytes OpenSSL has decrypted already never make the socket readable.
        const auto* ssl = m_tls ? static_cast<const SSL*>(mosquitto_ssl_get(handle)) : nullptr;
        const bool buffered = ssl && SSL_pending(ssl) > 0;
        pollfd waiting{
            fd, static_cast<short>(POLLIN | (mosquitto_want_write(handle) ? POLLOUT : 0)), 0};
        const int ready = ::poll(&waiting, 1, buffered ? 0 : static_cast<int>(left.count()));
        // A signal, such as a second SIGTERM, only interrupts.
        if ((ready < 0 && errno != EINTR) || (ready > 0 && (waiting.revents & POLLNVAL)))
            return false;
        if (ready > 0 && (waiting.revents & POLLOUT))
            loopCall(mosquitto_loop_write(handle, 1));
        if (m_handle && !m_lossSeen &&
            (buffered || (ready > 0 && (waiting.revents & (POLLIN | POLLHUP | POLLERR)))))
            readOnce();
        // Nobody listens for these any more.
        m_connack.reset();
        m_received.clear();
    }
    return true;
}

bool MosquittoClient::sayGoodbye(const std::vector<RetainedMessage>& messages,
                                 std::chrono::milliseconds timeout) {
    bool acknowledged = false;
    if (isUsable()) {
        mosquitto* handle = m_handle.get();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        m_goodbyeUnacknowledged.clear();
        bool handedOver = true;
        for (const RetainedMessage& message : messages) {
            int id = 0;
            if (mosquitto_publish(handle, &id, message.topic.c_str(),
                                  static_cast<int>(message.payload.size()), message.payload.data(),
                                  1, true) != MOSQ_ERR_SUCCESS) {
                handedOver = false;
                break;
            }
            m_goodbyeUnacknowledged.push_back(id);
        }
        acknowledged =
            handedOver && runUntil([this] { return m_goodbyeUnacknowledged.empty(); }, deadline);
        if (!acknowledged)
            qCInfo(lcMqtt) << "the broker did not acknowledge the goodbye in time; its last will "
                              "tells that we are gone";
        else if (mosquitto_disconnect(handle) == MOSQ_ERR_SUCCESS)
            // libmosquitto closes the socket once the DISCONNECT is written.
            runUntil([this] { return mosquitto_socket(m_handle.get()) < 0; }, deadline);
    }
    close();
    return acknowledged;
}

void MosquittoClient::onConnect(struct mosquitto*, void* self, int rc) {
    auto* client = static_cast<MosquittoClient*>(self);
    client->m_connack = rc;
    if (client->m_reading)
        client->packetHandled();
}

void MosquittoClient::onDisconnect(struct mosquitto*, void* self, int) {
    static_cast<MosquittoClient*>(self)->m_lossSeen = true;
}

void MosquittoClient::onPublish(struct mosquitto*, void* self, int id) {
    auto* client = static_cast<MosquittoClient*>(self);
    std::vector<int>& goodbye = client->m_goodbyeUnacknowledged;
    if (const auto found = std::find(goodbye.begin(), goodbye.end(), id); found != goodbye.end()) {
        goodbye.erase(found);
    } else if (client->m_inFlight > 0) {
        --client->m_inFlight;
        client->m_flowed = true;
    }
    // Inside a read only an acknowledgement (or the handling of one) ends here.
    if (client->m_reading)
        client->packetHandled();
}

void MosquittoClient::onSubscribe(struct mosquitto*, void* self, int, int, const int*) {
    // The granted QoS is not looked at; the callback serves only to mark the end of a packet.
    auto* client = static_cast<MosquittoClient*>(self);
    if (client->m_reading)
        client->packetHandled();
}

void MosquittoClient::onMessage(struct mosquitto*, void* self,
                                const struct mosquitto_message* message) {
    // The message belongs to libmosquitto and is freed after the callback, so topic and payload
    // are copied. An empty payload may come as a null pointer.
    auto* client = static_cast<MosquittoClient*>(self);
    // The gate has bounded the packet already; the payload is at most its size.
    client->m_received.push_back(Received{QByteArray(message->topic),
                                          QByteArray(static_cast<const char*>(message->payload),
                                                     message->payload ? message->payloadlen : 0),
                                          message->retain});
    if (client->m_reading)
        client->packetHandled();
}

} // namespace zavrix
