#pragma once

#include "common/monotonicclock.h"
#include "formats/flightdatajson.h"
#include "web/fieldhistory.h"
#include "web/httpfront.h"
#include "web/streamclient.h"
#include "web/webinput.h"
#include "web/webreplay.h"
#include "web/webroot.h"

#include <QHash>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace zavrix {

class FlightDataState;
class RecordingsFolder;
struct RecordChanges;

// What /api/status says beside the record: the refresh loop's interval, whether the values are
// live, and the members every channel adds (the web's own "webClients" among them).
struct WebStatus {
    std::function<int()> refreshIntervalMs;
    // The tick number and whether the values are live (the change detector's).
    std::function<LiveStatus()> live;
    // Milliseconds since the epoch, for the history's times; the system clock when unset.
    std::function<qint64()> wallClockMs = {};
    // "tcpClients":0,"webClients":1,...: the channel set's members, in its order; unset: the
    // web's own member alone.
    std::function<QByteArray()> channelMembers = {};
    // The stream clients' deadbands and rates are timed on it.
    MonotonicClock clock = &monotonicNowNs;
};

// The read-only web service on one port (GET and HEAD; the /api/ answers carry
// "Access-Control-Allow-Origin: *", so that pages served elsewhere read them):
//   GET /                  the dashboard (from the program's resources)
//   GET /api/flightdata    the current model's record as JSON
//   GET /api/fields        the field list per model
//   GET /api/status        simulator state, whether the values are live, model, refresh
//                          interval, each channel's member (client counts, the panels, the
//                          host the areas are mirrored from), and a warning when the area is
//                          too short for the model's record
//   GET /api/history       the last minutes of chosen number fields
//   WS  /api/stream        the record pushed after every tick that changed it, filtered per
//                          client, with a heartbeat while nothing changes
//   GET /api/recordings    the flights in the recorder's folder (with --record), and
//   GET /api/recordings/NAME?fields=A,B&points=N  their values over the whole flight
//   GET /recordings        the page that lists and plots them
//   GET /other/files       from the user's web root, when one is set
//   GET /api/input/actions the callbacks the key file binds, for the touch pages' keys
//   GET /api/replay        the state of a replay started from the web (see WebReplay)
// Nothing can be changed through it unless input is enabled (--web-input): then POST
// /api/input, POST /api/pair and messages on /api/stream press controls (see WebInput); with
// --web-replay as well, POST /api/replay and /api/replay/stop start and stop a replay of a
// recording into a test area, with the same tokens.
class WebService : public QObject {
    Q_OBJECT
public:
    WebService(const FlightDataState& state, WebStatus status, StreamLimits limits = {},
               HttpLimits httpLimits = {}, QObject* parent = nullptr);
    ~WebService() override;

    // False when the port cannot be opened; errorString() says why.
    bool start(const QHostAddress& address, quint16 port);
    QString errorString() const { return m_front->errorString(); }
    quint16 port() const { return m_front->serverPort(); }

    // Serves the files under `directory` beside the dashboard's (the dashboard's win).
    void setWebRoot(const QString& directory);
    // Lists and plots the recordings in `folder` (the recorder's), reading only.
    void setRecordings(const QString& folder);
    // Takes presses from pages and scripts from now on; say gets the pairing codes. The
    // source belongs to the service.
    WebInput* enableInput(WebInputSettings settings, LineSink say);
    WebInput* input() const { return m_input; }
    // Starts replays from the web from now on (after setRecordings(), whose folder it plays).
    WebReplay* enableReplay(WebReplaySettings settings, LineSink say);
    WebReplay* replay() const { return m_replay; }
    const FieldHistory& history() const { return m_history; }

    // Listener of the change detector: called after every tick that changed something.
    void publish(const RecordChanges& changes);
    // Listener of the change detector's ticks that changed nothing: held-back values settle.
    void stillTick(std::uint64_t tick);

    int streamClientCount() const { return static_cast<int>(m_clients.size()); }
    // Open connections of the web port, streams included.
    int connectionCount() const { return m_front->connectionCount(); }
    // Bytes waiting in the fullest stream client's socket.
    qint64 largestStreamBacklog() const;

private:
    HttpReply answer(bool isGet, const QUrl& url) const;
    HttpReply answerPath(bool isGet, const QUrl& url) const;
    std::optional<HttpReply> checkUpgrade(const QUrl& url) const;
    HttpFront::TextHandler addStreamClient(std::unique_ptr<QWebSocket> socket);
    HttpReply answerPost(const HttpPost& request);
    QString streamMessage(const FieldSet& fields, const JsonHead& head);
    QByteArray statusJson() const;
    HttpReply historyReply(const QUrl& url) const;
    HttpReply recordingsReply(const QUrl& url) const;
    qint64 nowMs() const;

    const FlightDataState& m_state;
    WebStatus m_status;
    StreamLimits m_limits;
    HttpFront* m_front;
    QHash<QString, HttpReply> m_files;
    // What the page asks for when the user's web root has none of its own.
    QHash<QString, HttpReply> m_defaultFiles;
    std::vector<StreamClient*> m_clients;
    FieldHistory m_history;
    std::optional<WebRoot> m_webRoot;
    // A summary of each recording is kept between answers: answering changes it.
    std::unique_ptr<RecordingsFolder> m_recordings;
    WebInput* m_input = nullptr;
    WebReplay* m_replay = nullptr;

    // Messages built since the last tick: clients that follow the same fields share one.
    struct CachedMessage {
        FieldSet fields;
        JsonHead head;
        QString text;
    };
    std::vector<CachedMessage> m_messageCache;
};

} // namespace zavrix
