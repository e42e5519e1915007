#pragma once

#include "mqtt/brokersettings.h"
#include "mqtt/messagesink.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <memory>

struct mosquitto;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace zavrix {

// The connection to the MQTT broker, driven by libmosquitto on the Qt event loop of the one
// thread: its socket sits in two QSocketNotifiers, mosquitto_loop_read runs when it is readable,
// mosquitto_loop_write when libmosquitto wants to write and it is writable, mosquitto_loop_misc
// (keep-alive) once a second. No call here waits on the network: the host name is looked up by
// QHostInfo in the background and libmosquitto connects to the numeric address without
// blocking; for TLS the certificate is still checked against the host name the user gave.
//
// The link connects on start(), and after every failure or loss waits (back-off) and tries
// again with a fresh lookup. A broker that refuses our credentials or client id is reported
// once and asked again only at the longest wait.
class BrokerLink final : public QObject, public MessageSink {
    Q_OBJECT
public:
    enum class State { Idle, LookingUp, Connecting, Connected, Waiting };

    // The most messages handed to libmosquitto and not yet written out (QoS 0) or acknowledged
    // (QoS 1); beyond this the link reports that it cannot publish until half have drained.
    static constexpr int kMaxBacklog = 4096;

    explicit BrokerLink(BrokerSettings settings, QObject* parent = nullptr);
    ~BrokerLink() override;

    // Returns false with a reason when the settings cannot work at all (a CA file that cannot
    // be read, for instance); nothing is tried then.
    bool start(QString* error = nullptr);
    // A clean goodbye: "offline" on the status topic, DISCONNECT, and the socket flushed for up
    // to timeout. The link stays stopped.
    void stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(300));

    State state() const { return m_state; }
    const BrokerSettings& settings() const { return m_settings; }

    // MessageSink
    bool canPublish() const override;
    void publish(const std::string& topic, std::string_view payload, bool retained) override;
    void beginBatch() override;
    void endBatch() override;

signals:
    // The broker took our CONNECT: everything must be published again.
    void connected();
    // The backlog fell back after canPublish() had said no.
    void drained();
    // One line for the user per change of the link ("connected to host:1883", "broker lost,
    // retrying in 4 s"). Never holds the password.
    void statusChanged(const QString& line);
    // A failure that waiting will not cure by itself (refused credentials, a certificate that
    // does not verify): for an error report. Told once until the link connects again.
    void refused(const QString& text);

private:
    void beginAttempt();
    void hostLookedUp(const QHostInfo& info);
    void connectNextAddress();
    void attemptFailed(const QString& reason);
    void settle();
    void tearDown();
    void scheduleRetry(std::chrono::milliseconds delay);
    void watchSocket();
    void updateWriteInterest();
    void socketReadable();
    void socketWritable();
    void everySecond();
    void connectTimedOut();
    bool createHandle();
    bool prepareTls(QString* error);
    QString willTopic() const;

    static void onConnect(struct mosquitto*, void* self, int rc);
    static void onDisconnect(struct mosquitto*, void* self, int rc);
    static void onPublish(struct mosquitto*, void* self, int mid);
    static int verifyPeer(int preverifyOk, X509_STORE_CTX* store);
    static void tlsInfo(const SSL* ssl, int where, int ret);
    bool tlsHandshaking() const;
    void loopCall(int rc);

    BrokerSettings m_settings;
    State m_state = State::Idle;
    struct mosquitto* m_handle = nullptr;
    SSL_CTX* m_tls = nullptr;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    QTimer m_miscTimer;
    QTimer m_retryTimer;
    QTimer m_connectTimer;
    int m_lookupId = -1;
    QList<QHostAddress> m_addresses;
    qsizetype m_nextAddress = 0;
    std::chrono::milliseconds m_nextDelay;
    QString m_lastFailure; // the last reported failure, so a repeat prints nothing new
    bool m_stopped = true;

    // Set by libmosquitto's callbacks, acted on once its call has returned.
    bool m_connackSeen = false;
    int m_connackCode = 0;
    bool m_disconnectSeen = false;
    int m_backlog = 0;
    bool m_blocked = false;
    bool m_corked = false;
    bool m_refusalReported = false;
    bool m_hostIsAddress = false;
    int m_loopError = 0; // the last failed libmosquitto call since the attempt began
    int m_loopErrno = 0;
    QString m_tlsFailure; // why the broker's certificate did not verify
};

} // namespace zavrix
