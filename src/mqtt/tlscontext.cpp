/*
 * Builds an OpenSSL client context that requires a verified certificate for the configured host,
 * and hooks two callbacks into it. The context carries a pointer back to its TlsContext, through
 * which the static callbacks find the object: one notes why verification failed, the other sets
 * the server name as a handshake starts. setUp() must succeed before get() yields a context.
 */
#include "mqtt/tlscontext.h"

#include <QFile>
#include <QHostAddress>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace zavrix {
namespace {

// Takes the oldest queued error and drops the rest, so that a later failure is not explained by a
// leftover of this one.
QString openSslError() {
    char text[256] = {};
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("unknown reason");
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromUtf8(text);
}

TlsContext* ownerOf(const SSL* ssl) {
    return ssl ? static_cast<TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
}

} // namespace

void TlsContext::Free::operator()(SSL_CTX* context) const {
    SSL_CTX_free(context);
}

// Releases the half-built context as well, so get() is null after a failed setUp().
bool TlsContext::fail(const QString& why) {
    m_error = why;
    m_context.reset();
    return false;
}

bool TlsContext::setUp(const BrokerSettings& settings) {
    m_context.reset(SSL_CTX_new(TLS_client_method()));
    if (!m_context)
        return fail(QStringLiteral("cannot set up TLS: %1").arg(openSslError()));
    SSL_CTX* context = m_context.get();
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
        return fail(QStringLiteral("cannot set up TLS: %1").arg(openSslError()));
    // A CA file takes the place of the system's certificates; the two sets are not combined.
    if (!settings.caFile.isEmpty()) {
        if (SSL_CTX_load_verify_locations(context, QFile::encodeName(settings.caFile).constData(),
                                          nullptr) != 1)
            return fail(QStringLiteral("cannot read the CA certificates in \"%1\": %2")
                            .arg(settings.caFile, openSslError()));
    } else if (SSL_CTX_set_default_verify_paths(context) != 1) {
        return fail(
            QStringLiteral("cannot load the system's CA certificates: %1").arg(openSslError()));
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &TlsContext::verifyPeer);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
    // A certificate lists addresses and names as different kinds of entry, so the host must be
    // registered as the right one. A numeric host is compared with address entries and leaves
    // m_serverName empty.
    const bool hostIsAddress = !QHostAddress(settings.host).isNull();
    const QByteArray host = settings.host.toUtf8();
    const int nameSet = hostIsAddress
                            ? X509_VERIFY_PARAM_set1_ip_asc(param, host.constData())
                            : X509_VERIFY_PARAM_set1_host(param, host.constData(), host.size());
    if (nameSet != 1)
        return fail(QStringLiteral("cannot check certificates for \"%1\"").arg(settings.host));
    // A star that stands for a whole label still matches; one that covers only part of a label
    // does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    m_serverName = hostIsAddress ? QByteArray() : host;
    // ownerOf() reads this pointer back during handshakes, so the object must stay alive and in
    // place as long as connections use the context.
    if (SSL_CTX_set_app_data(context, this) != 1)
        return fail(QStringLiteral("cannot set up TLS: %1").arg(openSslError()));
    SSL_CTX_set_info_callback(context, &TlsContext::handshakeInfo);
    m_error.clear();
    return true;
}

// OpenSSL's verdict is returned unchanged, so a failed check still ends the handshake; the
// callback only records the reason. The first reason is kept until clearCertificateFailure(), so
// later errors in the same chain do not hide it.
int TlsContext::verifyPeer(int preverifyOk, X509_STORE_CTX* store) {
    if (!preverifyOk) {
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        TlsContext* self = ownerOf(ssl);
        if (self && self->m_certificateFailure.isEmpty())
            self->m_certificateFailure =
                QString::fromUtf8(X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
    }
    return preverifyOk;
}

void TlsContext::handshakeInfo(const SSL* ssl, int where, int) {
    // libmosquitto names the server (SNI) by the address it connects to; brokers behind one
    // address for many names need the name itself.
    if (!(where & SSL_CB_HANDSHAKE_START))
        return;
    // The start of the handshake comes before the ClientHello is written, so the name set here
    // still gets into it.
    const TlsContext* self = ownerOf(ssl);
    if (self && !self->m_serverName.isEmpty())
        SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), self->m_serverName.constData());
}

} // namespace zavrix
