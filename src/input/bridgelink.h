#pragma once

#include "common/linesink.h"
#include "common/result.h"
#include "core/inputlink.h"
#include "core/mirrorkey.h"
#include "input/keylink.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace zavrix {

namespace mirror {
class MessageAuthenticator;
}

// The input link's key for the server: the mirror's (--mirror-key-file, else
// ZAVRIX_MIRROR_KEY), else the one-PC key shared with the bridge in input.key.
struct InputLinkKey {
    mirror::Key key{};
    bool shared = false; // input.key's, which no other machine has been given
    std::string where;   // "the key file FILE", "ZAVRIX_MIRROR_KEY", or input.key's path
};
// keyText: ZAVRIX_MIRROR_KEY (null: unset); sharedPath: where input.key is (see
// mirror::defaultInputKeyPath()), made with a fresh random key when it is missing.
Result<InputLinkKey> resolveInputLinkKey(const std::string& keyFile, const char* keyText,
                                         const std::string& sharedPath);

struct BridgeLinkConfig {
    // Host empty: loopback with the shared key (which no other machine has), every address
    // with a key given.
    mirror::Endpoint listen{{}, mirror::kDefaultInputPort};
    InputLinkKey key;
    // How long a command's result may come after its keys were typed (ms): a bridge that keeps
    // the link alive but answers none within this is taken as hung. A bridge answers a Press
    // when its last key is up and a Down once its key is down, so any answer later than this
    // is no answer.
    qint64 answerMs = 5000;
};

// The server's end of the link toward zavrix-bridge.exe --input, on the event loop: it listens,
// authenticates each bridge (core/inputlink.h), hands the one connected bridge the router's
// commands and reports their results. One bridge at a time: a second one that proves its key is
// told why it is turned away and closed, and the first one types on; it comes in once the first
// has left (a bridge that vanished without a word is gone within 2 s). A bridge that keeps the
// link alive but leaves a command unanswered past its typing and answerMs is said to be not
// answering and closed: the router hears every command it left as refused, "the bridge did not
// answer", and the bridge lets go of its keys as the link goes. Each connection goes round as
// the mirror's loops do: read, housekeeping, write, one failure path.
class BridgeLink final : public QObject, public KeyLink {
    Q_OBJECT
public:
    // say: one line per change (listening, a bridge connected or left, a refusal).
    BridgeLink(BridgeLinkConfig config, LineSink say, QObject* parent = nullptr);
    ~BridgeLink() override;

    // Listens; false with errorString() when it cannot.
    bool start();
    QString errorString() const { return m_error; }
    // Where it listens: "127.0.0.1:41002".
    QString listenAddress() const;
    // Closes every connection (the bridge lets go of its keys) and stops listening.
    void stop();

    bool connected() const override;
    bool send(const mirror::InputCommand& command) override;
    // The connected bridge's address; empty while none is.
    QString bridgePeer() const;

signals:
    // A bridge connected or left.
    void stateChanged();

private:
    // A socket may go while its own signal is being handled: it is deleted by the event loop.
    struct LaterDeleter {
        void operator()(QObject* object) const { object->deleteLater(); }
    };
    // A command sent and not answered yet, with when its keys are typed at the latest (on
    // nowMs()): the bridge types one command after another.
    struct Awaited {
        std::uint32_t id = 0;
        qint64 typedByMs = 0;
    };
    struct Connection {
        std::unique_ptr<QTcpSocket, LaterDeleter> socket;
        QString peer;
        std::unique_ptr<mirror::InputServerSession> session;
        mirror::Bytes out;
        qint64 sinceMs = 0;
        qint64 lastSentMs = 0;
        bool bridge = false; // the one that types
        bool given = false;  // given up on: it types no more while the router hears so
        std::deque<Awaited> awaited;
    };
    using Connections = std::list<Connection>;

    void acceptBridges();
    void serve(Connection* connection);
    void housekeeping();
    // Each returns why the connection is to close, or nothing.
    QString readFrom(Connection& connection);
    QString takeNews(Connection& connection);
    QString writeTo(Connection& connection);
    Connections::iterator find(const Connection* connection);
    // why empty: the reason was said already.
    void closeConnection(Connections::iterator it, const QString& why);
    // The bridge left commands unanswered too long.
    void giveUpOn(Connection& connection);
    bool types(const Connection& connection) const {
        return connection.bridge && !connection.given;
    }
    qint64 nowMs() const { return m_clock.elapsed(); }

    BridgeLinkConfig m_config;
    LineSink m_say;
    std::unique_ptr<mirror::MessageAuthenticator> m_auth;
    QTcpServer m_server;
    QTimer m_housekeeping;
    QElapsedTimer m_clock;
    Connections m_connections;
    // Per address, whether "another key" was said: a bridge with another key comes back every
    // few seconds, and one line says it until it gets through.
    std::map<QString, bool> m_otherKeySaid;
    QString m_error;
};

} // namespace zavrix
