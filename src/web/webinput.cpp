/*
 * Turns HTTP posts and stream messages into presses for the router's handler once their token is
 * accepted, and gives tokens to pages that type a pairing code. An HTTP press brings its token
 * each time, while a stream sends it once and its session keeps the hash, which is checked again
 * before each press. Both ways end in hand(). m_writingStreams mirrors the sessions that may
 * write, so that forgetting the paired pages can release their holds without reaching the
 * sessions. Each ask for a code and each try at one re-arms a timer that tells listeners when a
 * code lapses or a lock ends.
 */
#include "web/webinput.h"

#include "web/inputmessage.h"
#include "web/weblog.h"

#include <algorithm>

namespace zavrix {
namespace {

constexpr char kJson[] = "application/json";

const QString kNotSetUp = QStringLiteral("input is not set up");
const QString kTokenNotKnown =
    QStringLiteral("this token is not known: use one of the token file or pair again");
// The router's refusals: a conflict with the state of the simulator's side (no bridge, an
// action the key file does not bind, a source over its rate).
constexpr int kRefusedStatus = 409;

HttpReply jsonReply(int status, const QByteArray& json) {
    HttpReply reply{status, kJson, json + '\n'};
    reply.allow = "POST";
    return reply;
}

// The id is put in as it stands, so it must already be valid JSON; the reason is escaped here. An
// accepted message with id 7 gives {"accepted":true,"id":7}.
QByteArray answerJson(bool accepted, const QString& reason,
                      const std::optional<QByteArray>& idJson) {
    QByteArray json = accepted ? "{\"accepted\":true" : "{\"accepted\":false";
    if (!accepted)
        json += ",\"reason\":" + jsonString(reason);
    if (idJson)
        json += ",\"id\":" + *idJson;
    return json + '}';
}

// The token of "Authorization: Bearer TOKEN" (the scheme in any case), or empty.
QByteArray bearerToken(const QByteArray& authorization) {
    // A value without a space or with another scheme gives an empty token, which the callers
    // refuse without asking the token store.
    const qsizetype space = authorization.indexOf(' ');
    if (space < 0 || authorization.left(space).compare("bearer", Qt::CaseInsensitive) != 0)
        return {};
    return authorization.mid(space + 1).trimmed();
}

QString lockText(int seconds) {
    return QStringLiteral("pairing is locked for %1 s after five wrong codes").arg(seconds);
}

} // namespace

// Members are initialised in the order the header declares them: m_clock has to stay declared
// before m_pairing, which is built from it.
WebInput::WebInput(WebInputSettings settings, MonotonicClock clock, LineSink say, QObject* parent)
    : QObject(parent)
    , m_tokens(std::move(settings.scriptTokenHashes), std::move(settings.devicesPath))
    , m_clock(std::move(clock))
    , m_say(std::move(say))
    , m_pairing(m_clock) {
    m_pairingTimer.setSingleShot(true);
    connect(&m_pairingTimer, &QTimer::timeout, this, [this] {
        m_pairing.pending(); // forgets what lapsed
        // Another change may still be due, or the timer may have fired early because of its
        // one-day cap, so it is set again each time.
        armPairingTimer();
        emit pairingChanged();
    });
}

WebInput::~WebInput() = default;

bool WebInput::load() {
    return m_tokens.load();
}

void WebInput::setHandlers(WebInputHandlers handlers) {
    m_handlers = std::move(handlers);
}

QString WebInput::sourceFor(const QHostAddress& address, std::optional<quint16> port) {
    QHostAddress shown = address;
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        shown = QHostAddress(v4);
    QString text = shown.toString();
    if (port)
        text = (shown.protocol() == QAbstractSocket::IPv6Protocol
                    ? QLatin1Char('[') + text + QLatin1Char(']')
                    : text) +
               QLatin1Char(':') + QString::number(*port);
    return QStringLiteral("web:") + text;
}

// An empty reason in the result means accepted, and the callers build their answers from that
// alone.
WebInput::Outcome WebInput::hand(const QString& source, const QString& action,
                                 ActionRequest::Kind kind) {
    if (!m_handlers.act)
        return {503, kNotSetUp};
    const ActionAnswer answer = m_handlers.act(ActionRequest{source, action, kind});
    if (answer.accepted)
        return {200, {}};
    qCInfo(lcWeb, "input from %s refused: %s", qPrintable(source), qPrintable(answer.reason));
    // A router that refuses without saying why still needs some text here: with an empty reason
    // the client would be told that its press was accepted.
    return {kRefusedStatus, answer.reason.isEmpty() ? QStringLiteral("refused") : answer.reason};
}

HttpReply WebInput::input(const HttpPost& request) {
    const QByteArray token = bearerToken(request.authorization);
    if (token.isEmpty())
        return jsonReply(401, answerJson(false,
                                         QStringLiteral("pressing needs a token: "
                                                        "Authorization: Bearer TOKEN"),
                                         std::nullopt));
    // The token is checked before the body is parsed, so neither of the 401 answers can carry the
    // message's id.
    if (!m_tokens.accepts(token))
        return jsonReply(401, answerJson(false, kTokenNotKnown, std::nullopt));
    const Parsed<InputMessage> message = parseInputMessage(request.body);
    if (!message)
        return jsonReply(400, answerJson(false, message.reason(), std::nullopt));
    // A token message sets up a stream's session; a single HTTP request has no session that could
    // remember it.
    if (message->kind == InputMessage::Kind::Token)
        return jsonReply(400, answerJson(false,
                                         QStringLiteral("over HTTP the token goes in the "
                                                        "Authorization header"),
                                         message->idJson));
    // The down flag is looked at for holds alone; a press is a press whatever the flag says.
    const auto kind = message->kind == InputMessage::Kind::Press ? ActionRequest::Kind::Press
                      : message->down                            ? ActionRequest::Kind::HoldDown
                                                                 : ActionRequest::Kind::HoldUp;
    // The port is left out because two requests of one client may come from different ports: the
    // down and the up of a hold must name the same source. Clients behind one address therefore
    // share a source.
    const Outcome outcome = hand(sourceFor(request.peer, std::nullopt), message->action, kind);
    return jsonReply(outcome.status,
                     answerJson(outcome.reason.isEmpty(), outcome.reason, message->idJson));
}

HttpReply WebInput::pair(const HttpPost& request) {
    const Parsed<std::optional<QString>> code = parsePairingRequest(request.body);
    if (!code)
        return jsonReply(400, "{\"reason\":" + jsonString(code.reason()) + '}');
    // Drops the "web:" prefix, four characters, so that the peer is shown and stored as the plain
    // address.
    const QString peer = sourceFor(request.peer, std::nullopt).mid(4);
    // Two levels of emptiness: a failed parse was answered with 400 above, while a good request
    // without a code asks for one to be shown.
    if (!*code) {
        const Pairing::Asked asked = m_pairing.ask(peer);
        armPairingTimer();
        if (!asked.code)
            return jsonReply(429, "{\"reason\":" + jsonString(lockText(asked.lockedSeconds)) + '}');
        // The code goes to the server's own output and to pendingCode(), not into the reply:
        // whoever pairs the page has to see the server.
        if (m_say)
            m_say(QStringLiteral("input: pairing code %1 for %2").arg(*asked.code, peer));
        emit pairingChanged();
        return jsonReply(200, "{\"pairing\":\"type the code the server shows\"}");
    }
    const Pairing::Confirmed confirmed = m_pairing.confirm(peer, **code);
    // A try may use up the code or start a lock, so the next due change is worked out again
    // whatever the outcome.
    armPairingTimer();
    switch (confirmed.outcome) {
    case Pairing::Outcome::Paired: {
        // Told before the token is stored, so listeners hear of the pairing even when pairDevice()
        // fails and the page gets 500 without a token.
        emit pairingChanged();
        const Parsed<QByteArray> token = m_tokens.pairDevice(peer);
        if (!token) {
            qCWarning(lcWeb, "a page at %s paired, but: %s", qPrintable(peer),
                      qPrintable(token.reason()));
            return jsonReply(500, "{\"reason\":" + jsonString(token.reason()) + '}');
        }
        if (m_say)
            m_say(QStringLiteral("input: paired a page at %1").arg(peer));
        return jsonReply(200, "{\"token\":" + jsonString(QString::fromLatin1(*token)) + '}');
    }
    case Pairing::Outcome::WrongCode:
        // Seconds above zero mean that this very try began the lock, so it is announced and
        // answered with 429; otherwise the page learns how many tries are left.
        if (confirmed.lockedSeconds > 0) {
            if (m_say)
                m_say(QStringLiteral("input: pairing locked for %1 s after five wrong codes")
                          .arg(confirmed.lockedSeconds));
            emit pairingChanged();
            return jsonReply(429, "{\"reason\":" +
                                      jsonString(QStringLiteral("wrong code; ") +
                                                 lockText(confirmed.lockedSeconds)) +
                                      '}');
        }
        return jsonReply(401, "{\"reason\":" +
                                  jsonString(QStringLiteral("wrong code; %1 more before pairing "
                                                            "locks for a minute")
                                                 .arg(confirmed.triesLeft)) +
                                  '}');
    case Pairing::Outcome::NoCode:
        return jsonReply(409, "{\"reason\":\"no code is waiting: ask for one first\"}");
    case Pairing::Outcome::Locked:
        // A lock that was already running ends in the shared 429 below, without being announced
        // again.
        break;
    }
    return jsonReply(429, "{\"reason\":" + jsonString(lockText(confirmed.lockedSeconds)) + '}');
}

bool WebInput::authorizes(const QByteArray& authorization) const {
    const QByteArray token = bearerToken(authorization);
    return !token.isEmpty() && m_tokens.accepts(token);
}

HttpReply WebInput::actions() const {
    if (!m_handlers.act)
        return HttpReply{200, kJson,
                         "{\"enabled\":false,\"reason\":" + jsonString(kNotSetUp) + "}\n"};
    QByteArray json = "{\"enabled\":true,\"actions\":";
    // null and [] differ for the page: null says that the bindings are not known, an empty list
    // that nothing is bound.
    if (!m_handlers.boundActions) {
        json += "null"; // not known: every key is offered
    } else {
        QStringList bound = m_handlers.boundActions();
        bound.sort();
        json += '[';
        for (qsizetype i = 0; i < bound.size(); ++i)
            json += (i ? "," : "") + jsonString(bound[i]);
        json += ']';
    }
    return HttpReply{200, kJson, json + "}\n"};
}

// The caller must have filled in session.source before the first message, and it has to be
// different for each stream: it names the holds at the router and is the key in m_writingStreams.
// A message that cannot be parsed is answered with 400 and leaves the session as it was.
QByteArray WebInput::streamMessage(StreamSession& session, const QByteArray& text) {
    auto answer = [](int status, const QString& reason, const std::optional<QByteArray>& idJson) {
        QByteArray json = "{\"input\":{\"accepted\":";
        json += reason.isEmpty() ? "true" : "false";
        if (!reason.isEmpty())
            json +=
                ",\"status\":" + QByteArray::number(status) + ",\"reason\":" + jsonString(reason);
        if (idJson)
            json += ",\"id\":" + *idJson;
        return json + "}}";
    };
    const Parsed<InputMessage> message = parseInputMessage(text);
    if (!message)
        return answer(400, message.reason(), std::nullopt);
    if (message->kind == InputMessage::Kind::Token) {
        // A second token replaces the first; the holds taken with either stay the stream's.
        const QByteArray hash = InputTokens::hashOf(message->token);
        if (!m_tokens.acceptsHash(hash)) {
            // An unknown token also ends the right to write that an earlier one gave, and its
            // holds are released.
            stopWriting(session);
            return answer(401, kTokenNotKnown, message->idJson);
        }
        session.writing = true;
        session.tokenHash = hash;
        // Inserting under the same source overwrites the hash of an earlier token, so the map
        // holds the one now in use.
        m_writingStreams.insert(session.source, hash);
        return "{\"input\":{\"accepted\":true,\"writing\":true}}";
    }
    if (!session.writing)
        return answer(401, QStringLiteral("pressing needs a token: send {\"token\":\"...\"} first"),
                      message->idJson);
    // Looked up for each press, because forgetPairedDevices() changes the token store and the map
    // but cannot reach the session, whose writing flag is still set. The release below may then be
    // the second for this source, which the release handler has to bear.
    if (!m_tokens.acceptsHash(session.tokenHash)) {
        // Its page was forgotten.
        stopWriting(session);
        return answer(401, kTokenNotKnown, message->idJson);
    }
    const auto kind = message->kind == InputMessage::Kind::Press ? ActionRequest::Kind::Press
                      : message->down                            ? ActionRequest::Kind::HoldDown
                                                                 : ActionRequest::Kind::HoldUp;
    const Outcome outcome = hand(session.source, message->action, kind);
    return answer(outcome.status, outcome.reason, message->idJson);
}

void WebInput::streamClosed(const StreamSession& session) {
    m_writingStreams.remove(session.source);
    // A session that was never allowed to write has no holds, and one that lost the right had them
    // released by stopWriting().
    if (session.writing && m_handlers.release)
        m_handlers.release(session.source);
}

void WebInput::stopWriting(StreamSession& session) {
    // Its holds go with its right to write: nobody could let go of them but by closing.
    if (session.writing && m_handlers.release)
        m_handlers.release(session.source);
    // Cleared after the test above, so that the holds are released here and streamClosed() does
    // not release them again.
    session.writing = false;
    session.tokenHash.clear();
    m_writingStreams.remove(session.source);
}

Parsed<int> WebInput::forgetPairedDevices() {
    const Parsed<int> forgotten = m_tokens.forgetPairedDevices();
    // The streams of forgotten pages are let go of their holds now rather than at their next
    // message; each is told 401 then.
    for (auto stream = m_writingStreams.begin(); stream != m_writingStreams.end();) {
        // The store no longer accepts the paired pages' hashes, so what still passes is a script's
        // token, and that stream keeps its holds. This runs even when the file could not be
        // removed, since the tokens are refused until a restart anyway.
        if (m_tokens.acceptsHash(stream.value())) {
            ++stream;
            continue;
        }
        if (m_handlers.release)
            m_handlers.release(stream.key());
        // erase() already gives the next entry, so the loop steps forward itself only for streams
        // it keeps.
        stream = m_writingStreams.erase(stream);
    }
    if (m_say)
        m_say(forgotten ? forgottenDevicesLine(*forgotten, m_tokens.devicesPath())
                        : QStringLiteral("input: paired pages forgotten until the server "
                                         "restarts: ") +
                              forgotten.reason());
    return forgotten;
}

void WebInput::armPairingTimer() {
    const std::optional<std::int64_t> next = m_pairing.nextChangeNs();
    if (!next) {
        m_pairingTimer.stop();
        return;
    }
    // m_pairing was built with this same clock, so the two times can be compared; a change already
    // due gives a wait of 0.
    const std::int64_t waitNs = std::max<std::int64_t>(0, *next - m_clock());
    // Adding 1 rounds up, so the timer does not fire before the change is due: 2,500,000 ns become
    // 3 ms. The cap of one day keeps the value within an int, and a later change is reached by
    // arming again.
    m_pairingTimer.start(
        static_cast<int>(std::min<std::int64_t>(waitNs / 1'000'000 + 1, 24LL * 3600 * 1000)));
}

// Works on the file alone, without a WebInput, so a server that is already running keeps the
// tokens it has loaded.
int forgetPairedDevices(const LineSink& say) {
    const QString path = InputTokens::defaultDevicesPath();
    const Parsed<int> forgotten = InputTokens::forgetDevices(path);
    if (!forgotten) {
        if (say)
            say(QStringLiteral("input: ") + forgotten.reason());
        return 1;
    }
    if (say)
        say(forgottenDevicesLine(*forgotten, path));
    return 0;
}

QString forgottenDevicesLine(int count, const QString& path) {
    // One is "page" and any other count, 0 included, is "pages".
    return QStringLiteral("input: forgot %1 paired %2 (%3)")
        .arg(count)
        .arg(QLatin1String(count == 1 ? "page" : "pages"), path);
}

} // namespace zavrix
