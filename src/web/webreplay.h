#pragma once

#include "common/linesink.h"
#include "web/httpfront.h"
#include "web/replayrequest.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>

class QProcess;

namespace zavrix {

class RecordingsFolder;

// What --web-replay gives the replay.
struct WebReplaySettings {
    // The zavrix-feed to start (findFeedProgram()).
    QString feedProgram;
    // Whether an Authorization header's value carries a token that may write (web input's).
    std::function<bool(const QByteArray& authorization)> authorizes;
};

// A replay of one of the recorder's flights into a shared-memory area, started from the web
// (--web-replay): zavrix-feed --replay FILE --shm-name /AREA --speed X [--loop] --refuse-live,
// run as a child with an argument list, never through a shell. One at a time; it ends with the
// server (asked to stop, and told to by the kernel if the server dies). Only names of a fresh
// listing of the record folder are played, and never into an area that exists without a feed
// writing it: that may be a live simulator's.
//
//   GET  /api/replay       the state (stateJson()), for anyone
//   POST /api/replay       {"recording":NAME,"area":AREA,"speed":X,"loop":B} with a token:
//                          200 {"started":true,"replay":{...}}
//   POST /api/replay/stop  with a token: 200 {"stopped":true,"replay":{...}}
// Refusals: {"started":false,"reason":...} (or "stopped"): 400 a bad body, 401 no token or an
// unknown one, 404 a name the listing does not hold, 409 a live simulator's area or a replay
// already running (stop it first), 503 no zavrix-feed to start.
class WebReplay : public QObject {
    Q_OBJECT
public:
    // recordings: the record folder; null without --record (every start is refused).
    WebReplay(RecordingsFolder* recordings, WebReplaySettings settings, LineSink say,
              QObject* parent = nullptr);
    // Stops a running feed and waits for it (at most a few seconds), so that it removes its area.
    ~WebReplay() override;

    HttpReply start(const HttpPost& request);
    HttpReply stop(const HttpPost& request);
    HttpReply stateReply() const;

    // {"api":1,"enabled":true,"reason":null,"state":"idle"|"running"|"stopping"|"stopped"|
    //  "ended"|"failed","recording":...,"area":...,"speed":1,"loop":false,"duration":12.5,
    //  "position":3.25,"progress":0.26,"exitCode":null,"message":...,"messages":[...]}
    // position: seconds into the flight (from the feed's start and the speed; the loop's turn
    // with loop); duration and progress are null when the file is too large to summarise here.
    // message: the feed's last line; messages: its last few.
    QByteArray stateJson() const;

    // $ZAVRIX_FEED when set, else zavrix-feed beside this program.
    static QString findFeedProgram();

signals:
    void stateChanged();

private:
    enum class Phase { Idle, Running, Stopping, Stopped, Ended, Failed };
    static const char* phaseWord(Phase phase);
    std::optional<HttpReply> refuseWriter(const HttpPost& request, const char* verb) const;
    void readMessages();
    void takeLine(QByteArray line);
    void finished(int exitCode, bool crashed);
    void failedToStart();
    void endProcess();
    std::optional<double> positionSeconds() const;

    RecordingsFolder* m_recordings;
    WebReplaySettings m_settings;
    LineSink m_say;
    QProcess* m_process = nullptr;
    QTimer m_killTimer;

    Phase m_phase = Phase::Idle;
    ReplayRequest m_request;
    std::optional<std::int64_t> m_durationUs;
    std::optional<int> m_exitCode;
    // Started at the feed's first "replaying" line: its first record written.
    QElapsedTimer m_playing;
    qint64 m_playedMs = 0; // kept once the feed ended
    QStringList m_messages;
    QByteArray m_partialLine;
};

} // namespace zavrix
