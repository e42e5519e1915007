#pragma once

#include "common/linesink.h"
#include "common/monotonicclock.h"
#include "input/actionrequest.h"
#include "web/httpfront.h"
#include "web/inputtokens.h"
#include "web/pairing.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

namespace zavrix {

// How the web source reaches the router: the handler every press goes to, the release of a
// closed stream's holds, and the callbacks the key file binds (for the touch pages' keys).
// Unset: the source answers "input is not set up".
struct WebInputHandlers {
    ActionHandler act;
    ReleaseHandler release;
    std::function<QStringList()> boundActions;
};

// What --web-input and --web-input-token-file give the web source.
struct WebInputSettings {
    std::vector<QByteArray> scriptTokenHashes;
    QString devicesPath; // the paired pages' hashed tokens
};

// The web service as a source of inputs (--web-input): presses and holds from POST /api/input
// and from messages on /api/stream, each with a token (a script's, from the token file, or a
// paired page's); pairing through POST /api/pair; the bound callbacks at
// GET /api/input/actions. Each writing client is its own source for the router: "web:ADDRESS"
// over HTTP, "web:ADDRESS:PORT" for a stream, whose holds are let go when it closes.
//
// Answers (JSON; none carries Access-Control-Allow-Origin):
//   200 {"accepted":true}                         taken by the router
//   400 {"accepted":false,"reason":...}           a body that is not one of the messages
//   401                                           no token, or one that is not known
//   409                                           the router refused it (its reason)
//   503                                           input is not set up (no router behind)
class WebInput : public QObject {
    Q_OBJECT
public:
    WebInput(WebInputSettings settings, MonotonicClock clock, LineSink say,
             QObject* parent = nullptr);
    ~WebInput() override;

    // Reads the paired pages' tokens; false with errorString() when their file cannot be read.
    bool load();
    QString errorString() const { return m_tokens.errorString(); }
    void setHandlers(WebInputHandlers handlers);

    HttpReply input(const HttpPost& request);
    HttpReply pair(const HttpPost& request);
    HttpReply actions() const;
    // Whether an Authorization header's value ("Bearer TOKEN") carries a token that may write:
    // the replay's check too.
    bool authorizes(const QByteArray& authorization) const;

    // One stream client's writing: its source name and whether its token was taken.
    struct StreamSession {
        QString source;
        bool writing = false;
        // The hash of the token it writes with: a page forgotten meanwhile writes no more.
        QByteArray tokenHash;
    };
    // The answer to one text message of a stream client (never empty).
    QByteArray streamMessage(StreamSession& session, const QByteArray& text);
    void streamClosed(const StreamSession& session);

    // The code waiting to be typed and for whom (the window's services line shows it).
    std::optional<Pairing::Pending> pendingCode() { return m_pairing.pending(); }

    // Forgets every paired page at once (the window's button): their tokens are refused from
    // now on, the holds of streams that wrote with one are let go, and their file goes as with
    // --forget-devices. Says how many; the number, or why the file could not go.
    Parsed<int> forgetPairedDevices();

    static QString sourceFor(const QHostAddress& address, std::optional<quint16> port);

signals:
    // A code was shown, typed or lapsed, or the lock began or ended.
    void pairingChanged();

private:
    struct Outcome {
        int status;
        QString reason; // empty: accepted
    };
    Outcome hand(const QString& source, const QString& action, ActionRequest::Kind kind);
    void armPairingTimer();
    // A stream that may write no more: its holds are let go.
    void stopWriting(StreamSession& session);

    InputTokens m_tokens;
    MonotonicClock m_clock;
    LineSink m_say;
    Pairing m_pairing;
    WebInputHandlers m_handlers;
    QTimer m_pairingTimer;
    // The streams writing now: source -> its token's hash.
    QHash<QString, QByteArray> m_writingStreams;
};

// zavrix-server --forget-devices: removes the paired pages' file, says how many were paired
// (or why the file could not go) and returns the exit status, 0 when it is gone.
int forgetPairedDevices(const LineSink& say);
// The line both say: "input: forgot 2 paired pages (PATH)".
QString forgottenDevicesLine(int count, const QString& path);

} // namespace zavrix
