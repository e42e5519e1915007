#pragma once

#include "mqtt/brokersettings.h"

#include <QString>

#include <memory>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace zavrix {

// The OpenSSL client context one broker link hands to libmosquitto for every attempt. Since
// libmosquitto only ever sees the numeric address it connects to, the broker's certificate is
// checked here against the host name the user gave, and that name is sent for SNI.
class TlsContext {
public:
    TlsContext() = default;
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Loads the CA certificates and the name to check; false with errorString() when the
    // settings cannot work at all (a CA file that is no certificate, for instance).
    bool setUp(const BrokerSettings& settings);
    QString errorString() const { return m_error; }

    // Null until setUp() succeeded.
    SSL_CTX* get() const { return m_context.get(); }

    // Why the broker's certificate did not verify in the attempt now running; empty if it did
    // (or no handshake ran). Cleared at the start of each attempt.
    QString certificateFailure() const { return m_certificateFailure; }
    void clearCertificateFailure() { m_certificateFailure.clear(); }

private:
    struct Free {
        void operator()(SSL_CTX* context) const;
    };
    static int verifyPeer(int preverifyOk, X509_STORE_CTX* store);
    static void handshakeInfo(const SSL* ssl, int where, int ret);
    bool fail(const QString& why);

    std::unique_ptr<SSL_CTX, Free> m_context;
    QByteArray m_serverName; // empty when the host is an address: SNI takes names only
    QString m_error;
    QString m_certificateFailure;
};

} // namespace zavrix
