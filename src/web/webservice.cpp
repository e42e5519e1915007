#include "web/webservice.h"

#include "common/heaptrim.h"
#include "flightdata/recordchanges.h"
#include "web/inputmessage.h"
#include "web/recordingsfolder.h"
#include "web/weblog.h"

#include <QDateTime>
#include <QFile>
#include <QWebSocket>

#include <algorithm>

namespace zavrix {
namespace {

constexpr char kJson[] = "application/json";
constexpr char kPlain[] = "text/plain; charset=utf-8";
const QString kStreamPath = QStringLiteral("/api/stream");
const QString kRecordingsPath = QStringLiteral("/api/recordings");
const QString kInputPath = QStringLiteral("/api/input");
const QString kPairPath = QStringLiteral("/api/pair");
const QString kActionsPath = QStringLiteral("/api/input/actions");
const QString kReplayPath = QStringLiteral("/api/replay");
const QString kReplayStopPath = QStringLiteral("/api/replay/stop");
// Answers to a stream client's presses are not queued behind a backlog this large (bytes): a
// client that sends and never reads gets no more of them.
constexpr qint64 kMaxInputAnswerBacklog = 256 * 1024;

// The dashboard's files: URL path, resource, content type.
struct StaticFile {
    const char* path;
    const char* resource;
    const char* contentType;
};
constexpr StaticFile kStaticFiles[] = {
    {"/", ":/web/index.html", "text/html; charset=utf-8"},
    {"/index.html", ":/web/index.html", "text/html; charset=utf-8"},
    {"/dashboard.js", ":/web/dashboard.js", "text/javascript; charset=utf-8"},
    {"/dashboard.css", ":/web/dashboard.css", "text/css; charset=utf-8"},
    {"/zavrix.js", ":/web/zavrix.js", "text/javascript; charset=utf-8"},
    {"/instruments.js", ":/web/instruments.js", "text/javascript; charset=utf-8"},
    {"/instrument-drawings.js", ":/web/instrument-drawings.js", "text/javascript; charset=utf-8"},
    {"/naming.js", ":/web/naming.js", "text/javascript; charset=utf-8"},
    // The page's modules: a browser runs a module only when it comes as JavaScript.
    {"/zavrix-module.js", ":/web/zavrix-module.js", "text/javascript; charset=utf-8"},
    {"/units.js", ":/web/units.js", "text/javascript; charset=utf-8"},
    {"/format.js", ":/web/format.js", "text/javascript; charset=utf-8"},
    {"/fields.js", ":/web/fields.js", "text/javascript; charset=utf-8"},
    {"/single.css", ":/web/single.css", "text/css; charset=utf-8"},
    {"/favicon.svg", ":/web/favicon.svg", "image/svg+xml"},
    // The recorder's flights, listed and plotted.
    {"/recordings", ":/web/recordings.html", "text/html; charset=utf-8"},
    {"/recordings.js", ":/web/recordings.js", "text/javascript; charset=utf-8"},
    {"/recordings-page.js", ":/web/recordings-page.js", "text/javascript; charset=utf-8"},
    // One page per instrument, full screen: the page reads which from its path.
    {"/ded", ":/web/single.html", "text/html; charset=utf-8"},
    {"/pfl", ":/web/single.html", "text/html; charset=utf-8"},
    {"/rwr", ":/web/single.html", "text/html; charset=utf-8"},
    {"/adi", ":/web/single.html", "text/html; charset=utf-8"},
    {"/hsi", ":/web/single.html", "text/html; charset=utf-8"},
    // The touch keypad under the live DED.
    {"/icp", ":/web/icp.html", "text/html; charset=utf-8"},
    {"/icp.js", ":/web/icp.js", "text/javascript; charset=utf-8"},
    {"/icp-layout.js", ":/web/icp-layout.js", "text/javascript; charset=utf-8"},
    {"/icp.css", ":/web/icp.css", "text/css; charset=utf-8"},
    {"/uplot/uPlot.iife.min.js", ":/web/uplot/uPlot.iife.min.js", "text/javascript; charset=utf-8"},
    {"/uplot/uPlot.min.css", ":/web/uplot/uPlot.min.css", "text/css; charset=utf-8"},
    {"/uplot/LICENSE", ":/web/uplot/LICENSE", kPlain},
};

// Files the page asks for that the user's web root may hold; without one, the program's own: a
// body written here, or a resource.
struct DefaultFile {
    const char* path;
    const char* body;
    const char* resource;
    const char* contentType;
};
constexpr DefaultFile kDefaultFiles[] = {
    // An example a lamp builder starts from: LightBits named as the simulator's header names them.
    {"/lamps.json", nullptr, ":/web/lamps.json", "application/json"},
    {"/rwr-names.json", "{\"zavrixRwrNames\":1,\"names\":{}}\n", nullptr, "application/json"},
    // Which callback each key of /icp presses: the simulator's own names.
    {"/icp.json", nullptr, ":/web/icp.json", "application/json"},
    // Browsers ask for it by this name, whatever a page links (ours link favicon.svg).
    {"/favicon.ico", nullptr, ":/web/favicon.ico", "image/x-icon"},
};

const QString kReadOnly =
    QStringLiteral("the web service is read-only: only GET and HEAD are served");
const QString kInputOff = QStringLiteral(
    "the web service is read-only: start the server with --web-input to press controls");

const QString kReplayOff = QStringLiteral(
    "replaying from the web is off: start the server with --web-replay (beside --web-input, "
    "whose tokens it takes, and --record DIR, whose flights it plays)");

HttpReply replayOffReply(int status, const char* verb) {
    HttpReply reply{status, kJson,
                    QByteArray("{\"") + verb + "\":false,\"reason\":" + jsonString(kReplayOff) +
                        "}\n"};
    reply.allow = "GET, POST";
    return reply;
}

// Adds the closing newline itself, so callers pass the text without one.
HttpReply textReply(int status, const QString& text) {
    return HttpReply{status, kPlain, text.toUtf8() + '\n'};
}

} // namespace

WebService::WebService(const FlightDataState& state, WebStatus status, StreamLimits limits,
                       HttpLimits httpLimits, QObject* parent)
    : QObject(parent)
    , m_state(state)
    , m_status(std::move(status))
    , m_limits(limits)
    , m_front(new HttpFront(
          [this](bool isGet, const QUrl& url) { return answer(isGet, url); },
          [this](const QUrl& url) { return checkUpgrade(url); },
          [this](std::unique_ptr<QWebSocket> socket) { return addStreamClient(std::move(socket)); },
          httpLimits, this)) {
    m_front->setPostHandler(
        [this](const QUrl& url) {
            // The replay's paths take a POST even while it is off, to say how to turn it on.
            return (m_input && (url.path() == kInputPath || url.path() == kPairPath)) ||
                   url.path() == kReplayPath || url.path() == kReplayStopPath;
        },
        [this](const HttpPost& request) { return answerPost(request); });
    for (const StaticFile& file : kStaticFiles) {
        QFile resource(QString::fromLatin1(file.resource));
        if (!resource.open(QIODevice::ReadOnly)) {
            qCWarning(lcWeb, "dashboard file %s is missing from the program", file.resource);
            continue;
        }
        m_files.insert(QString::fromLatin1(file.path),
                       HttpReply{200, file.contentType, resource.readAll()});
    }
    for (const DefaultFile& file : kDefaultFiles) {
        QByteArray body = file.body;
        if (file.resource) {
            QFile resource(QString::fromLatin1(file.resource));
            if (!resource.open(QIODevice::ReadOnly)) {
                qCWarning(lcWeb, "dashboard file %s is missing from the program", file.resource);
                continue;
            }
            body = resource.readAll();
        }
        m_defaultFiles.insert(QString::fromLatin1(file.path),
                              HttpReply{200, file.contentType, body});
    }
}

WebService::~WebService() {
    // The clients' sockets go before the server they came from.
    for (StreamClient* client : m_clients) {
        // Cut first, because a finished signal during the delete would erase from m_clients while
        // this loop walks it.
        disconnect(client, nullptr, this, nullptr);
        delete client;
    }
}

bool WebService::start(const QHostAddress& address, quint16 port) {
    return m_front->listen(address, port);
}

// Calling it again replaces the earlier folder. Until the first call, answer() has no user files
// to look for.
void WebService::setWebRoot(const QString& directory) {
    m_webRoot.emplace(directory);
}

void WebService::setRecordings(const QString& folder) {
    m_recordings = std::make_unique<RecordingsFolder>(folder);
}

WebInput* WebService::enableInput(WebInputSettings settings, LineSink say) {
    if (!m_input)
        m_input = new WebInput(std::move(settings), m_status.clock, std::move(say), this);
    return m_input;
}

WebReplay* WebService::enableReplay(WebReplaySettings settings, LineSink say) {
    if (!m_replay)
        m_replay = new WebReplay(m_recordings.get(), std::move(settings), std::move(say), this);
    return m_replay;
}

HttpReply WebService::answerPost(const HttpPost& request) {
    if (request.url.path() == kReplayPath)
        return m_replay ? m_replay->start(request) : replayOffReply(403, "started");
    if (request.url.path() == kReplayStopPath)
        return m_replay ? m_replay->stop(request) : replayOffReply(403, "stopped");
    if (request.url.path() == kPairPath)
        return m_input->pair(request);
    return m_input->input(request);
}

// publish() stamps the samples with this clock and historyReply() passes it as the present time,
// so both must keep using the same one.
qint64 WebService::nowMs() const {
    return m_status.wallClockMs ? m_status.wallClockMs() : QDateTime::currentMSecsSinceEpoch();
}

HttpReply WebService::answer(bool isGet, const QUrl& url) const {
    HttpReply reply = answerPath(isGet, url);
    // A page served elsewhere (zavrix.js's connect({server}) from another host) reads the
    // API as well as the stream: what GET answers there anyone on the port reads anyway. Never
    // a writing request, and not the pages or the user's files.
    reply.anyOrigin = isGet && url.path().startsWith(QLatin1String("/api/"));
    return reply;
}

HttpReply WebService::answerPath(bool isGet, const QUrl& url) const {
    const QString path = url.path();
    const bool api = path.startsWith(QLatin1String("/api/"));
    if (path == kRecordingsPath || path.startsWith(kRecordingsPath + QLatin1Char('/'))) {
        if (!isGet)
            return textReply(405, kReadOnly);
        return recordingsReply(url);
    }
    const bool known =
        m_files.contains(path) || path == QLatin1String("/api/flightdata") ||
        path == QLatin1String("/api/fields") || path == QLatin1String("/api/status") ||
        path == QLatin1String("/api/history") || path == kStreamPath || path == kInputPath ||
        path == kPairPath || path == kActionsPath || path == kReplayPath || path == kReplayStopPath;
    if (!known) {
        // The user's files: never in place of the dashboard's or the API's names.
        std::optional<HttpReply> userFile;
        if (m_webRoot && !api)
            userFile = m_webRoot->file(path);
        if (!userFile && m_defaultFiles.contains(path))
            userFile = m_defaultFiles.value(path);
        if (!userFile)
            return textReply(404, QStringLiteral("no such path: %1").arg(path));
        if (!isGet)
            return textReply(405, kReadOnly);
        return *userFile;
    }
    if (path == kInputPath || path == kPairPath) {
        // Written to with POST only, and only with --web-input.
        HttpReply refused =
            textReply(405, m_input ? QStringLiteral("%1 takes POST").arg(path) : kInputOff);
        if (m_input)
            refused.allow = "POST";
        return refused;
    }
    if (path == kReplayPath || path == kReplayStopPath) {
        if (isGet && path == kReplayPath)
            return m_replay ? m_replay->stateReply()
                            : HttpReply{200, kJson,
                                        "{\"api\":1,\"enabled\":false,\"reason\":" +
                                            jsonString(kReplayOff) + ",\"state\":\"idle\"}"};
        HttpReply refused = textReply(
            405, QStringLiteral("%1 takes %2")
                     .arg(path, QLatin1String(path == kReplayPath ? "GET and POST" : "POST")));
        refused.allow = path == kReplayPath ? "GET, POST" : "POST";
        return refused;
    }
    if (!isGet)
        return textReply(405, kReadOnly);
    if (path == kActionsPath)
        return m_input ? m_input->actions()
                       : HttpReply{200, kJson,
                                   "{\"enabled\":false,\"reason\":\"input from the web is off "
                                   "(the server runs without --web-input)\"}\n"};
    if (path == QLatin1String("/api/history"))
        return historyReply(url);
    if (path == QLatin1String("/api/flightdata"))
        return HttpReply{200, kJson, flightDataJson(m_state)};
    if (path == QLatin1String("/api/fields")) {
        static const QByteArray fields = fieldListJson();
        return HttpReply{200, kJson, fields};
    }
    if (path == QLatin1String("/api/status"))
        return HttpReply{200, kJson, statusJson()};
    if (path == kStreamPath) {
        // A stream URL opened as a page, or a query that would be refused anyway.
        if (const auto refusal = checkUpgrade(url))
            return *refusal;
        return textReply(426, QStringLiteral("/api/stream is a WebSocket: open it with a "
                                             "WebSocket client (ws://host:port/api/stream)"));
    }
    return m_files.value(path);
}

std::optional<HttpReply> WebService::checkUpgrade(const QUrl& url) const {
    if (url.path() != kStreamPath)
        return textReply(
            404,
            QStringLiteral("no WebSocket at %1; the stream is at %2").arg(url.path(), kStreamPath));
    // The query must stay encoded, because parseStreamQuery() decodes each value after splitting;
    // decoded here, a "%26" inside a value would become a separator.
    const Parsed<StreamOptions> parsed = parseStreamQuery(url.query(QUrl::FullyEncoded));
    if (!parsed)
        return textReply(400, QStringLiteral("bad stream query: %1").arg(parsed.reason()));
    return std::nullopt;
}

HttpFront::TextHandler WebService::addStreamClient(std::unique_ptr<QWebSocket> socket) {
    const Parsed<StreamOptions> parsed =
        parseStreamQuery(socket->requestUrl().query(QUrl::FullyEncoded));
    if (!parsed) {
        // Checked before the handshake; a socket that reaches us with another URL is closed.
        socket->close(QWebSocketProtocol::CloseCodeBadOperation, parsed.reason());
        socket.release()->deleteLater();
        return {};
    }
    // A stream client may press controls too, once it has sent its token.
    auto session = std::make_shared<WebInput::StreamSession>();
    session->source = WebInput::sourceFor(socket->peerAddress(), socket->peerPort());
    QWebSocket* const webSocket = socket.get();
    qCDebug(lcWeb, "stream client %s:%u", qPrintable(socket->peerAddress().toString()),
            socket->peerPort());
    auto* client = new StreamClient(
        std::move(socket), *parsed, m_limits, m_state, m_status.live,
        [this](const FieldSet& fields, const JsonHead& head) {
            return streamMessage(fields, head);
        },
        m_status.clock, this);
    m_clients.push_back(client);
    connect(client, &StreamClient::finished, this, [this, session](StreamClient* finished) {
        m_clients.erase(std::remove(m_clients.begin(), m_clients.end(), finished), m_clients.end());
        // What it held down is let go with it.
        if (m_input)
            m_input->streamClosed(*session);
        // The messages a crowd had queued were freed in bulk; give the pages back.
        trimHeapSoon();
    });
    // The guard that calls it goes with the socket, which the client owns.
    return [this, session, webSocket](const QByteArray& text) {
        if (!m_input)
            return; // read-only: what a client says is dropped, as ever
        const QByteArray answer = m_input->streamMessage(*session, text);
        if (webSocket->bytesToWrite() < kMaxInputAnswerBacklog)
            webSocket->sendTextMessage(QString::fromUtf8(answer));
    };
}

HttpReply WebService::recordingsReply(const QUrl& url) const {
    const QString path = url.path();
    if (path == kRecordingsPath) {
        if (!m_recordings)
            return HttpReply{200, kJson,
                             "{\"api\":1,\"recording\":false,\"error\":null,\"recordings\":[]}"};
        return m_recordings->listReply();
    }
    // The name as the client sent it, percent-decoded: the folder serves only names its own
    // listing holds, so "..", "%2e%2e" and "a/b" are simply not there.
    const QString name = path.mid(kRecordingsPath.size() + 1);
    if (!m_recordings)
        return textReply(404, QStringLiteral("no recordings: the server runs without --record"));
    return m_recordings->seriesReply(name, url.query(QUrl::FullyEncoded));
}

HttpReply WebService::historyReply(const QUrl& url) const {
    const Parsed<HistoryQuery> query = parseHistoryQuery(url.query(QUrl::FullyEncoded));
    if (!query)
        return textReply(400, QStringLiteral("bad history query: %1").arg(query.reason()));
    const qint64 now = nowMs();
    const std::size_t values =
        m_history.answerValues(query->fields, m_state.memoryModel(), query->seconds, now);
    const std::size_t maxValues = m_history.limits().maxAnswerValues;
    if (values > maxValues)
        return textReply(400, QStringLiteral("history too large: %1 s of these fields are %2 "
                                             "values, an answer holds at most %3; ask for fewer "
                                             "fields or seconds")
                                  .arg(query->seconds)
                                  .arg(values)
                                  .arg(maxValues));
    return HttpReply{200, kJson,
                     m_history.json(query->fields, m_state.memoryModel(), query->seconds, now)};
}

void WebService::publish(const RecordChanges& changes) {
    // The old samples belong to the previous model, while historyReply() reads the history under
    // the current one. Clearing comes before recording, so the new model's first sample is kept.
    if (changes.modelChanged)
        m_history.clear();
    // Only values that moved take a sample: a paused simulator does not push the flight out,
    // and the zeros of a record with no simulator behind it are no flight at all.
    if (m_state.simActive() && (!changes.values.empty() || changes.modelChanged))
        m_history.record(m_state.currentRecord(), nowMs());
    // The cache is keyed by fields and head, not by the values, so a text from before this change
    // could otherwise be sent as current.
    m_messageCache.clear();
    // A client may finish while it sends; walk a copy.
    const std::vector<StreamClient*> clients = m_clients;
    for (StreamClient* client : clients)
        client->offer(changes);
}

void WebService::stillTick(std::uint64_t tick) {
    const std::vector<StreamClient*> clients = m_clients;
    for (StreamClient* client : clients)
        client->stillTick(tick);
}

qint64 WebService::largestStreamBacklog() const {
    qint64 largest = 0;
    for (const StreamClient* client : m_clients)
        largest = std::max(largest, client->unwrittenBytes());
    return largest;
}

// With fifty clients that ask for the same fields and have equal heads, the JSON is built once and
// found 49 times. A differing head, such as a merged message beside an unmerged one, needs its own
// text.
QString WebService::streamMessage(const FieldSet& fields, const JsonHead& head) {
    for (const CachedMessage& cached : m_messageCache) {
        if (cached.fields == fields && cached.head == head)
            return cached.text;
    }
    QString text = QString::fromLatin1(flightDataJson(m_state, fields, head));
    // New texts go to the back, so the front is the oldest; the ninth distinct message pushes it
    // out and the search above stays short.
    if (m_messageCache.size() >= 8)
        m_messageCache.erase(m_messageCache.begin());
    m_messageCache.push_back(CachedMessage{fields, head, text});
    return text;
}

QByteArray WebService::statusJson() const {
    const LiveStatus live = m_status.live ? m_status.live() : LiveStatus{};
    QByteArray json = "{\"api\":";
    json += QByteArray::number(kApiVersion);
    json += ",\"state\":\"";
    json += freshnessWord(live.freshness);
    json += "\",\"age\":";
    json += live.ageMs ? QByteArray::number(*live.ageMs) : QByteArray("null");
    json += ",\"tick\":";
    json += QByteArray::number(live.tick);
    json += ",\"simActive\":";
    json += m_state.simActive() ? "true" : "false";
    json += ",\"model\":\"";
    json += m_state.memoryModelCode();
    json += "\",\"refreshIntervalMs\":";
    json += QByteArray::number(m_status.refreshIntervalMs ? m_status.refreshIntervalMs() : 0);
    json += ',';
    json += m_status.channelMembers ? m_status.channelMembers()
                                    : "\"webClients\":" + QByteArray::number(streamClientCount());
    json += ",\"warning\":";
    json += areaWarningJson(m_state);
    json += '}';
    return json;
}

} // namespace zavrix
