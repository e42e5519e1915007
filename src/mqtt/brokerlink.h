#pragma once

#include "mqtt/brokersettings.h"
#include "mqtt/messagesink.h"
#include "mqtt/mosquittoclient.h"
#include "mqtt/tlscontext.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <string>
#include <vector>

namespace zavrix {

// The link to the MQTT broker: connects on start(), and after every failure or loss waits
// (back-off) and tries again with a fresh lookup of the host, each of its addresses in turn.
// No call here waits on the network: QHostInfo looks the name up in the background and
// MosquittoClient connects to the numeric address without blocking; for TLS the certificate is
// still checked against the host name the user gave. A broker that refuses our credentials or
// client id, or shows a certificate that does not verify, is reported once and asked again
// only at the longest wait.
class BrokerLink final : public QObject, public MessageSink {
    Q_OBJECT
public:
    enum class State {
        Idle,       // not started, or stopped
        LookingUp,  // the host's addresses
        Connecting, // to one address, until the broker's CONNACK
        Connected,
        Backlogged, // connected, but too far behind to take more messages
        Waiting,    // before the next attempt
    };

    // The most messages handed to libmosquitto and not yet written out (QoS 0) or acknowledged
    // (QoS 1); beyond this the link reports that it cannot publish until half have drained.
    static constexpr int kMaxBacklog = 4096;

    explicit BrokerLink(BrokerSettings settings, QObject* parent = nullptr);
    ~BrokerLink() override;

    // False with errorString() when the settings cannot work at all (a CA file that cannot be
    // read, for instance); nothing is tried then.
    bool start();
    QString errorString() const { return m_error; }
    // A clean goodbye: the farewell messages, then "offline" on the status topic, each retained
    // and acknowledged by the broker, then DISCONNECT; waits for all that for at most timeout
    // (see MosquittoClient::sayGoodbye), so it is at the broker before the process ends. The link
    // stays stopped.
    void stop(const std::vector<RetainedMessage>& farewell = {},
              std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

    // Topics subscribed besides our status and server topics, each time the broker takes our
    // CONNECT; their messages arrive as messageArrived(). Set before start().
    void watchTopics(std::vector<std::string> topics) { m_extraTopics = std::move(topics); }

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
    // A message on our status or server topic, from us or from anyone else publishing under the
    // same base. retained: the broker's stored value, sent because we subscribed.
    void statusReceived(const QByteArray& payload, bool retained);
    void serverReceived(const QByteArray& payload, bool retained);
    // A message on one of the watched topics.
    void messageArrived(const QByteArray& topic, const QByteArray& payload, bool retained);
    // The connection that connected() announced is gone (lost or stopped).
    void disconnected();
    // A failure that waiting will not cure by itself (refused credentials, a certificate that
    // does not verify): for an error report. Told once until the link connects again.
    void refused(const QString& text);

private:
    // Every change of state goes through here, with the timers that belong to each state.
    void enter(State next);

    void beginAttempt();
    void hostLookedUp(const QHostInfo& info);
    void connectNextAddress();
    void attemptFailed(const QString& reason);
    void connackReceived(int code);
    void connectionLost();
    void connectionFlowed();
    void connectTimedOut();
    void connectionSettled();
    void messageReceived(const QByteArray& topic, const QByteArray& payload, bool retained);
    void reportRefusal(const QString& text);
    std::chrono::milliseconds takeDelay();

    BrokerSettings m_settings;
    const bool m_hostIsAddress;
    const std::string m_statusTopic;
    const std::string m_serverTopic;
    TlsContext m_tls;
    MosquittoClient m_client;
    State m_state = State::Idle;
    QTimer m_retryTimer;
    QTimer m_connectTimer;
    QTimer m_settledTimer;
    int m_lookupId = -1;
    QList<QHostAddress> m_addresses;
    qsizetype m_nextAddress = 0;
    std::chrono::milliseconds m_nextDelay;
    std::chrono::milliseconds m_retryDelay{0};
    QString m_error;
    QString m_lastFailure;     // the last failure told, so a repeat prints nothing new
    QString m_refusalReported; // the refusal told since the link last connected
    // Whether the status and server topics are watched; given up once a broker sends more there
    // than the client takes, so that one oversized message cannot keep the link from staying up.
    bool m_watchStatus = true;
    std::vector<std::string> m_extraTopics;
};

} // namespace zavrix
