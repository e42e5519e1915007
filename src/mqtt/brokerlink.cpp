#include "mqtt/brokerlink.h"

#include "mqtt/mqttlog.h"

#include <QFile>
#include <QHostInfo>

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace zavrix {
namespace {

QString delayText(std::chrono::milliseconds delay) {
    return QStringLiteral("%1 s").arg(static_cast<double>(delay.count()) / 1000.0);
}

QString errorText(int rc, int savedErrno) {
    if (rc == MOSQ_ERR_ERRNO && savedErrno != 0)
        return QString::fromLocal8Bit(std::strerror(savedErrno));
    QString text = QString::fromUtf8(mosquitto_strerror(rc));
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

QString openSslError() {
    char text[256] = {};
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("unknown reason");
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromUtf8(text);
}

} // namespace

BrokerLink::BrokerLink(BrokerSettings settings, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_nextDelay(m_settings.backoff.initial) {
    static std::once_flag libraryReady;
    std::call_once(libraryReady, [] { mosquitto_lib_init(); });
    m_miscTimer.setInterval(1000);
    m_retryTimer.setSingleShot(true);
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(m_settings.connectTimeout);
    connect(&m_miscTimer, &QTimer::timeout, this, &BrokerLink::everySecond);
    connect(&m_retryTimer, &QTimer::timeout, this, &BrokerLink::beginAttempt);
    connect(&m_connectTimer, &QTimer::timeout, this, &BrokerLink::connectTimedOut);
    m_hostIsAddress = !QHostAddress(m_settings.host).isNull();
}

BrokerLink::~BrokerLink() {
    if (m_lookupId != -1)
        QHostInfo::abortHostLookup(m_lookupId);
    tearDown();
    if (m_tls)
        SSL_CTX_free(m_tls);
}

bool BrokerLink::start(QString* error) {
    if (m_settings.tls && !m_tls && !prepareTls(error))
        return false;
    m_stopped = false;
    beginAttempt();
    return true;
}

QString BrokerLink::willTopic() const {
    return m_settings.topicBase + QStringLiteral("/status");
}

bool BrokerLink::prepareTls(QString* error) {
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        if (m_tls)
            SSL_CTX_free(m_tls);
        m_tls = nullptr;
        return false;
    };
    m_tls = SSL_CTX_new(TLS_client_method());
    if (!m_tls)
        return fail(QStringLiteral("cannot set up TLS: %1").arg(openSslError()));
    SSL_CTX_set_min_proto_version(m_tls, TLS1_2_VERSION);
    if (!m_settings.caFile.isEmpty()) {
        if (SSL_CTX_load_verify_locations(m_tls, QFile::encodeName(m_settings.caFile).constData(),
                                          nullptr) != 1)
            return fail(QStringLiteral("cannot read the CA certificates in \"%1\": %2")
                            .arg(m_settings.caFile, openSslError()));
    } else if (SSL_CTX_set_default_verify_paths(m_tls) != 1) {
        return fail(
            QStringLiteral("cannot load the system's CA certificates: %1").arg(openSslError()));
    }
    // libmosquitto only ever sees the numeric address we connect to, so the name check is
    // OpenSSL's own, against the host the user gave.
    SSL_CTX_set_verify(m_tls, SSL_VERIFY_PEER, &BrokerLink::verifyPeer);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(m_tls);
    const QByteArray host = m_settings.host.toUtf8();
    const int nameSet = m_hostIsAddress
                            ? X509_VERIFY_PARAM_set1_ip_asc(param, host.constData())
                            : X509_VERIFY_PARAM_set1_host(param, host.constData(), host.size());
    if (nameSet != 1)
        return fail(QStringLiteral("cannot check certificates for \"%1\"").arg(m_settings.host));
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_CTX_set_app_data(m_tls, this);
    SSL_CTX_set_info_callback(m_tls, &BrokerLink::tlsInfo);
    return true;
}

int BrokerLink::verifyPeer(int preverifyOk, X509_STORE_CTX* store) {
    if (!preverifyOk) {
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* self =
            ssl ? static_cast<BrokerLink*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
        if (self && self->m_tlsFailure.isEmpty())
            self->m_tlsFailure =
                QString::fromUtf8(X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
    }
    return preverifyOk;
}

void BrokerLink::tlsInfo(const SSL* ssl, int where, int) {
    // libmosquitto names the server (SNI) by the address it connects to; brokers behind one
    // address for many names need the name itself.
    if (!(where & SSL_CB_HANDSHAKE_START))
        return;
    auto* self = static_cast<BrokerLink*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (self && !self->m_hostIsAddress)
        SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), self->m_settings.host.toUtf8().constData());
}

bool BrokerLink::createHandle() {
    m_handle = mosquitto_new(m_settings.clientId.toUtf8().constData(), true, this);
    if (!m_handle)
        return false;
    mosquitto_connect_callback_set(m_handle, &BrokerLink::onConnect);
    mosquitto_disconnect_callback_set(m_handle, &BrokerLink::onDisconnect);
    mosquitto_publish_callback_set(m_handle, &BrokerLink::onPublish);
    // Latency matters more than packet count; batches are held together with TCP_CORK.
    mosquitto_int_option(m_handle, MOSQ_OPT_TCP_NODELAY, 1);
    const QByteArray will = willTopic().toUtf8();
    int rc = mosquitto_will_set(m_handle, will.constData(), static_cast<int>(kStatusOffline.size()),
                                kStatusOffline.data(), m_settings.qos, true);
    if (rc == MOSQ_ERR_SUCCESS && !m_settings.userName.isEmpty()) {
        const QByteArray user = m_settings.userName.toUtf8();
        const QByteArray password = m_settings.password.toUtf8();
        rc = mosquitto_username_pw_set(m_handle, user.constData(),
                                       m_settings.password.isNull() ? nullptr
                                                                    : password.constData());
    }
    if (rc == MOSQ_ERR_SUCCESS && m_tls) {
        // Our context as it is: libmosquitto's defaults would want its own CA settings.
        rc = mosquitto_int_option(m_handle, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_void_option(m_handle, MOSQ_OPT_SSL_CTX, m_tls);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        qCWarning(lcMqtt) << "cannot set up the MQTT client:" << mosquitto_strerror(rc);
        mosquitto_destroy(m_handle);
        m_handle = nullptr;
        return false;
    }
    return true;
}

void BrokerLink::beginAttempt() {
    if (m_stopped)
        return;
    m_state = State::LookingUp;
    m_loopError = 0;
    m_loopErrno = 0;
    m_tlsFailure.clear();
    if (m_hostIsAddress) {
        m_addresses = {QHostAddress(m_settings.host)};
        m_nextAddress = 0;
        connectNextAddress();
        return;
    }
    // In the background: a slow or dead name server must never hold up a refresh tick.
    m_lookupId = QHostInfo::lookupHost(m_settings.host, this, &BrokerLink::hostLookedUp);
}

void BrokerLink::hostLookedUp(const QHostInfo& info) {
    m_lookupId = -1;
    if (m_stopped)
        return;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        attemptFailed(QStringLiteral("cannot look up the host: %1").arg(info.errorString()));
        return;
    }
    m_addresses = info.addresses();
    m_nextAddress = 0;
    connectNextAddress();
}

void BrokerLink::connectNextAddress() {
    QString failure = m_tlsFailure.isEmpty()
                          ? (m_loopError ? errorText(m_loopError, m_loopErrno)
                                         : QStringLiteral("no address to connect to"))
                          : QStringLiteral("certificate not accepted: %1").arg(m_tlsFailure);
    if (!m_tlsFailure.isEmpty()) {
        // Another address of the same name will show the same certificate.
        m_nextAddress = m_addresses.size();
    }
    while (m_nextAddress < m_addresses.size()) {
        const QHostAddress address = m_addresses[m_nextAddress++];
        tearDown();
        if (!createHandle()) {
            failure = QStringLiteral("cannot set up the MQTT client");
            break;
        }
        errno = 0;
        // A numeric address: libmosquitto's own lookup returns at once, and the socket connects
        // without blocking.
        const int rc = mosquitto_connect_async(m_handle, address.toString().toUtf8().constData(),
                                               m_settings.port, m_settings.keepAliveSeconds);
        if (rc == MOSQ_ERR_SUCCESS) {
            m_state = State::Connecting;
            qCDebug(lcMqtt) << "connecting to" << address.toString() << m_settings.port;
            watchSocket();
            m_connectTimer.start();
            return;
        }
        failure = errorText(rc, errno);
        qCDebug(lcMqtt) << "cannot connect to" << address.toString() << failure;
    }
    if (!m_tlsFailure.isEmpty() && !m_refusalReported) {
        m_refusalReported = true;
        m_nextDelay = m_settings.backoff.longest;
        emit refused(QStringLiteral("The MQTT broker at %1 did not show a valid certificate: %2")
                         .arg(m_settings.endpoint(), m_tlsFailure));
    } else if (!m_tlsFailure.isEmpty()) {
        m_nextDelay = m_settings.backoff.longest;
    }
    attemptFailed(failure);
}

void BrokerLink::attemptFailed(const QString& reason) {
    tearDown();
    if (m_stopped)
        return;
    const std::chrono::milliseconds delay = m_nextDelay;
    m_nextDelay = std::min(m_nextDelay * 2, m_settings.backoff.longest);
    if (reason != m_lastFailure) {
        m_lastFailure = reason;
        emit statusChanged(QStringLiteral("mqtt: cannot connect to %1: %2, retrying in %3")
                               .arg(m_settings.endpoint(), reason, delayText(delay)));
    } else {
        qCInfo(lcMqtt).noquote() << "still cannot connect to" << m_settings.endpoint() << reason;
    }
    scheduleRetry(delay);
}

void BrokerLink::scheduleRetry(std::chrono::milliseconds delay) {
    m_state = State::Waiting;
    m_retryTimer.start(delay);
}

void BrokerLink::watchSocket() {
    const int fd = mosquitto_socket(m_handle);
    m_readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    m_writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &BrokerLink::socketReadable);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, &BrokerLink::socketWritable);
    m_miscTimer.start();
    updateWriteInterest();
}

bool BrokerLink::tlsHandshaking() const {
    if (!m_handle || !m_tls)
        return false;
    const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(m_handle));
    return ssl && !SSL_is_init_finished(ssl);
}

void BrokerLink::updateWriteInterest() {
    if (!m_writeNotifier)
        return;
    bool wanted = mosquitto_want_write(m_handle);
    if (tlsHandshaking()) {
        // libmosquitto keeps its CONNECT queued during the handshake; waiting for "writable"
        // then would only spin. The handshake needs the socket writable only when OpenSSL says.
        const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(m_handle));
        wanted = SSL_want_write(ssl);
    }
    m_writeNotifier->setEnabled(wanted);
}

void BrokerLink::loopCall(int rc) {
    if (rc != MOSQ_ERR_SUCCESS) {
        m_loopError = rc;
        m_loopErrno = errno;
        m_disconnectSeen = true;
    }
}

void BrokerLink::socketReadable() {
    if (!m_handle)
        return;
    loopCall(mosquitto_loop_read(m_handle, 1));
    settle();
}

void BrokerLink::socketWritable() {
    if (!m_handle)
        return;
    if (tlsHandshaking())
        loopCall(mosquitto_loop_read(m_handle, 1)); // drives the handshake, reads nothing else
    else
        loopCall(mosquitto_loop_write(m_handle, 1));
    settle();
}

void BrokerLink::everySecond() {
    if (!m_handle)
        return;
    loopCall(mosquitto_loop_misc(m_handle));
    settle();
}

void BrokerLink::connectTimedOut() {
    if (m_state != State::Connecting)
        return;
    m_loopError = MOSQ_ERR_ERRNO;
    m_loopErrno = ETIMEDOUT;
    tearDown();
    connectNextAddress();
}

void BrokerLink::settle() {
    if (!m_handle)
        return;
    if (m_connackSeen && m_connackCode == 0) {
        m_connackSeen = false;
        m_state = State::Connected;
        m_connectTimer.stop();
        m_nextDelay = m_settings.backoff.initial;
        m_lastFailure.clear();
        m_refusalReported = false;
        updateWriteInterest();
        emit statusChanged(QStringLiteral("mqtt: connected to %1").arg(m_settings.endpoint()));
        emit connected();
        if (m_handle)
            updateWriteInterest();
        return;
    }
    if (m_connackSeen) {
        m_connackSeen = false;
        const int code = m_connackCode;
        const QString reason = QString::fromUtf8(mosquitto_connack_string(code));
        // 3 is "server unavailable": a broker that is busy, which waiting does cure.
        if (code != 3) {
            m_nextDelay = m_settings.backoff.longest;
            if (!m_refusalReported) {
                m_refusalReported = true;
                emit refused(QStringLiteral("The MQTT broker at %1 refused the connection: %2")
                                 .arg(m_settings.endpoint(), reason));
            }
        }
        attemptFailed(QStringLiteral("refused: %1").arg(reason));
        return;
    }
    if (m_disconnectSeen || mosquitto_socket(m_handle) < 0) {
        m_disconnectSeen = false;
        const bool wasConnected = m_state == State::Connected;
        tearDown();
        if (m_stopped)
            return;
        if (wasConnected) {
            const std::chrono::milliseconds delay = m_nextDelay;
            m_nextDelay = std::min(m_nextDelay * 2, m_settings.backoff.longest);
            m_lastFailure.clear();
            emit statusChanged(
                QStringLiteral("mqtt: broker lost, retrying in %1").arg(delayText(delay)));
            scheduleRetry(delay);
        } else {
            connectNextAddress();
        }
        return;
    }
    if (m_blocked && m_backlog <= kMaxBacklog / 2) {
        m_blocked = false;
        emit drained();
    }
    if (m_handle)
        updateWriteInterest();
}

void BrokerLink::tearDown() {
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
    m_connectTimer.stop();
    if (m_handle) {
        mosquitto_destroy(m_handle);
        m_handle = nullptr;
    }
    m_backlog = 0;
    m_blocked = false;
    m_corked = false;
    m_connackSeen = false;
    m_disconnectSeen = false;
    if (m_state == State::Connected || m_state == State::Connecting)
        m_state = State::Idle;
}

void BrokerLink::stop(std::chrono::milliseconds timeout) {
    m_stopped = true;
    m_retryTimer.stop();
    if (m_lookupId != -1) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    if (m_state == State::Connected && m_handle) {
        const QByteArray will = willTopic().toUtf8();
        // QoS 0 whatever the link's: a QoS 1 message could wait behind others still in
        // flight, and the DISCONNECT after it tells the broker to drop the last will.
        mosquitto_publish(m_handle, nullptr, will.constData(),
                          static_cast<int>(kStatusOffline.size()), kStatusOffline.data(), 0, true);
        mosquitto_disconnect(m_handle);
        // Let the goodbye leave before the socket closes; never longer than timeout.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (mosquitto_socket(m_handle) >= 0 && mosquitto_want_write(m_handle)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd waiting{mosquitto_socket(m_handle), POLLOUT, 0};
            if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
                break;
            if (mosquitto_loop_write(m_handle, 1) != MOSQ_ERR_SUCCESS)
                break;
        }
    }
    tearDown();
    m_state = State::Idle;
}

bool BrokerLink::canPublish() const {
    return m_state == State::Connected && m_handle && !m_disconnectSeen && !m_blocked;
}

void BrokerLink::publish(const std::string& topic, std::string_view payload, bool retained) {
    if (!canPublish())
        return;
    // Counted first: for QoS 0 libmosquitto may report the message written before it returns.
    ++m_backlog;
    const int rc =
        mosquitto_publish(m_handle, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), m_settings.qos, retained);
    if (rc != MOSQ_ERR_SUCCESS) {
        --m_backlog;
        m_loopError = rc;
        m_loopErrno = errno;
        qCDebug(lcMqtt) << "publish failed:" << mosquitto_strerror(rc);
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
            // Settled once the caller's loop is over: the handle must outlive it.
            m_disconnectSeen = true;
            QTimer::singleShot(0, this, &BrokerLink::settle);
        }
        return;
    }
    if (m_backlog >= kMaxBacklog)
        m_blocked = true;
    if (!m_corked)
        updateWriteInterest();
}

void BrokerLink::beginBatch() {
    if (!m_handle || m_corked)
        return;
    const int on = 1;
    m_corked = ::setsockopt(mosquitto_socket(m_handle), IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
}

void BrokerLink::endBatch() {
    if (m_handle && m_corked) {
        const int off = 0;
        ::setsockopt(mosquitto_socket(m_handle), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    }
    m_corked = false;
    if (m_handle)
        updateWriteInterest();
}

void BrokerLink::onConnect(struct mosquitto*, void* self, int rc) {
    auto* link = static_cast<BrokerLink*>(self);
    link->m_connackSeen = true;
    link->m_connackCode = rc;
}

void BrokerLink::onDisconnect(struct mosquitto*, void* self, int) {
    static_cast<BrokerLink*>(self)->m_disconnectSeen = true;
}

void BrokerLink::onPublish(struct mosquitto*, void* self, int) {
    auto* link = static_cast<BrokerLink*>(self);
    if (link->m_backlog > 0)
        --link->m_backlog;
}

} // namespace zavrix
