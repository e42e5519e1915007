#pragma once

#include "mqtt/brokersettings.h"
#include "mqtt/incomingpacketgate.h"
#include "mqtt/messagesink.h"

#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace zavrix {

class TlsContext;

// One connection to the broker through libmosquitto, driven by the Qt event loop of the one
// thread: the socket sits in two QSocketNotifiers, mosquitto_loop_read runs when it is
// readable, mosquitto_loop_write when libmosquitto wants to write and it is writable,
// mosquitto_loop_misc (keep-alive) once a second. Nothing here waits on the network.
//
// libmosquitto's callbacks only note what happened; the signals go out once its call has
// returned, so a slot may close() the connection.
class MosquittoClient final : public QObject {
    Q_OBJECT
public:
    // The largest packet taken from the broker: acknowledgements are a few bytes, a PUBLISH of
    // the status topic we watch (at most 60000 bytes of topic base) fits well.
    static constexpr std::uint32_t kLargestIncomingPacket = 64 * 1024;
    // Bytes libmosquitto may take off the wire while the gate has lost its place in the stream.
    static constexpr std::uint64_t kUnseenAllowance = 256 * 1024;

    // tls: the context for mqtts:// (outlives this), or null.
    MosquittoClient(const BrokerSettings& settings, TlsContext* tls, QObject* parent = nullptr);
    ~MosquittoClient() override;

    // Begins connecting to one numeric address, without waiting; false with errorString()
    // when libmosquitto would not even begin.
    bool open(const QHostAddress& address);
    // Drops the connection at once, without a goodbye.
    void close();
    // Drops a connection that took too long, with that as its error.
    void abandon(int errorNumber);
    bool isOpen() const { return static_cast<bool>(m_handle); }
    // Open and not known to be lost: messages handed over may still leave.
    bool isUsable() const { return m_handle && !m_lossSeen; }
    // Why the connection failed or was lost; empty when nothing said why.
    QString errorString() const;
    // The gate refused what the broker sent (for the status line: this loss has a reason the
    // user should see).
    bool brokerMisbehaved() const { return !m_refusal.isEmpty(); }

    // Hands one message to libmosquitto; false when the connection is gone (lost() follows).
    bool publish(const std::string& topic, std::string_view payload, bool retained);
    // Asks the broker for the messages of one topic, at QoS 0; false when the connection is
    // gone. They arrive as messageReceived().
    bool subscribe(const std::string& topic);
    // Messages handed over and not yet written out (QoS 0) or acknowledged (QoS 1).
    int inFlight() const { return m_inFlight; }
    // Messages between these two calls leave in as few TCP segments as possible.
    void beginBatch();
    void endBatch();
    // A clean stop: the messages, retained, in order, at QoS 1 whatever the settings say, so
    // that the broker's acknowledgements tell they are stored; once it has acknowledged them
    // all, DISCONNECT, written out. Waits for at most timeout in all; then closed. Without every
    // acknowledgement by then there is no DISCONNECT: a DISCONNECT overtaking a message still
    // queued would make the broker drop the last will, so the will's "offline" speaks instead.
    // True when the broker acknowledged every message.
    bool sayGoodbye(const std::vector<RetainedMessage>& messages,
                    std::chrono::milliseconds timeout);

    // The broker's words for a CONNACK code.
    static QString connackText(int code);

signals:
    // The broker answered CONNECT; 0 is "accepted".
    void connackReceived(int code);
    // The connection is gone (errorString() says why); the client is closed already.
    void lost();
    // Fewer messages in flight than before.
    void flowed();
    // A message of a subscribed topic. retained: the broker's stored value, sent because we
    // subscribed, rather than a message published while we listen.
    void messageReceived(const QByteArray& topic, const QByteArray& payload, bool retained);

private:
    struct FreeHandle {
        void operator()(struct mosquitto* handle) const;
    };
    // Where libmosquitto stands in the incoming stream.
    struct StreamMark {
        bool valid = false;
        std::uint64_t wire = 0; // bytes taken off the socket
        int buffered = 0;       // TLS: decrypted bytes OpenSSL holds for the next read
    };

    bool setUpHandle();
    void watchSocket();
    void updateWriteInterest();
    bool tlsHandshaking() const;
    void socketReadable();
    // One read of what the broker sent, through the gate; its outcome is noted, not reported.
    void readOnce();
    // Runs the socket without the event loop until done() or the deadline or a loss; whatever
    // the broker sends meanwhile other than acknowledgements is dropped. True when done().
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::steady_clock::time_point deadline);
    void socketWritable();
    void everySecond();
    void loopCall(int rc);
    void settle();

    StreamMark streamMark() const;
    std::optional<std::uint64_t> takenSince(const StreamMark& before, const StreamMark& now) const;
    bool lookAhead();
    void readDone();
    void packetHandled();
    void refuseIncoming();

    static void onConnect(struct mosquitto*, void* self, int rc);
    static void onDisconnect(struct mosquitto*, void* self, int rc);
    static void onPublish(struct mosquitto*, void* self, int mid);
    static void onSubscribe(struct mosquitto*, void* self, int mid, int count, const int* qos);
    static void onMessage(struct mosquitto*, void* self, const struct mosquitto_message* message);

    const BrokerSettings& m_settings;
    TlsContext* m_tls;
    std::unique_ptr<struct mosquitto, FreeHandle> m_handle;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    QTimer m_miscTimer;
    IncomingPacketGate m_gate;
    StreamMark m_mark;
    std::vector<char> m_peekBuffer;
    bool m_reading = false; // inside mosquitto_loop_read: a callback ends an incoming packet
    bool m_corked = false;
    int m_inFlight = 0;
    // The goodbye's messages the broker has not acknowledged yet (message ids).
    std::vector<int> m_goodbyeUnacknowledged;

    // Noted by libmosquitto's callbacks, reported by settle().
    std::optional<int> m_connack;
    bool m_lossSeen = false;
    bool m_flowed = false;
    struct Received {
        QByteArray topic;
        QByteArray payload;
        bool retained;
    };
    std::vector<Received> m_received;
    int m_loopError = 0; // the last failed libmosquitto call since open()
    int m_loopErrno = 0;
    QString m_refusal; // why the gate refused what the broker sent
};

} // namespace zavrix
