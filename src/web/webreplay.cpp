/*
 * Runs zavrix-feed as a child process that replays one recording into a shared-memory area, and
 * describes the run as JSON. start() checks the request, clears what the last run left and
 * launches the feed, whose error output is then gathered line by line. finished() or
 * failedToStart() sets the final phase and lets go of the process through endProcess(). A non-null
 * m_process means that the one place for a replay is taken, while the phase, messages and times
 * stay to describe the last run. stop() merely asks: the phase becomes Stopped when the process
 * has ended.
 */
#include "web/webreplay.h"

#include "web/inputmessage.h"
#include "web/recordingsfolder.h"
#include "web/replayarea.h"
#include "web/weblog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <cmath>
#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

namespace zavrix {
namespace {

constexpr char kJson[] = "application/json";
// Of the feed's words, the last few lines, each cut to so many bytes: enough for its start line,
// a damaged part and why it ended.
constexpr qsizetype kMessagesKept = 8;
constexpr qsizetype kMaxLineBytes = 400;
// A feed stops within milliseconds of SIGTERM (it removes its area and exits); one that does
// not in this time is killed (ms).
constexpr int kStopPatienceMs = 3000;

const QString kNoRecordings = QStringLiteral(
    "replaying needs the server's --record DIR: the flights replayed are the recorder's");

HttpReply jsonReply(int status, const QByteArray& json) {
    HttpReply reply{status, kJson, json + '\n'};
    reply.allow = "GET, POST";
    return reply;
}

// The verb becomes the key, unescaped, so it has to be a plain word: "stopped" with status 409
// gives {"stopped":false,"reason":...}.
HttpReply refusal(int status, const char* verb, const QString& reason) {
    return jsonReply(status,
                     QByteArray("{\"") + verb + "\":false,\"reason\":" + jsonString(reason) + '}');
}

// The token of "Authorization: Bearer TOKEN" is web input's to check; here only whether one
// was sent at all.
bool hasBearer(const QByteArray& authorization) {
    const qsizetype space = authorization.indexOf(' ');
    // Above 0 rules out both a missing space (-1) and a value that starts with one, which would
    // have an empty scheme.
    return space > 0 && authorization.left(space).compare("bearer", Qt::CaseInsensitive) == 0 &&
           !authorization.mid(space + 1).trimmed().isEmpty();
}

QByteArray decimal(double value, int decimals) {
    return QByteArray::number(value, 'f', decimals);
}

} // namespace

// recordings may be null when there is no recorder's folder: start() and stop() then answer 403
// and the state says it is not enabled. It is not deleted here and must outlive this object.
WebReplay::WebReplay(RecordingsFolder* recordings, WebReplaySettings settings, LineSink say,
                     QObject* parent)
    : QObject(parent)
    , m_recordings(recordings)
    , m_settings(std::move(settings))
    , m_say(std::move(say)) {
    m_killTimer.setSingleShot(true);
    m_killTimer.setInterval(kStopPatienceMs);
    connect(&m_killTimer, &QTimer::timeout, this, [this] {
        if (m_process && m_process->state() != QProcess::NotRunning) {
            qCWarning(lcWeb, "the replay's zavrix-feed did not stop in %d ms: killed",
                      kStopPatienceMs);
            // The kill comes back through finished() as a crash, but the phase is still Stopping
            // then, so the run counts as stopped and not as failed.
            m_process->kill();
        }
    });
}

WebReplay::~WebReplay() {
    if (!m_process)
        return;
    // Cut off first: waitForFinished() emits finished(), whose slot would set m_process to null
    // while this destructor is still using it.
    disconnect(m_process, nullptr, this, nullptr);
    if (m_process->state() != QProcess::NotRunning) {
        // Asked to stop, the feed removes the area it wrote: a test setup is left clean.
        m_process->terminate();
        if (!m_process->waitForFinished(kStopPatienceMs)) {
            m_process->kill();
            // Gives the system a moment to end the killed process before its QProcess is deleted.
            m_process->waitForFinished(1000);
        }
        if (m_say)
            m_say(QStringLiteral("web: replay of %1 into %2 stopped with the server")
                      .arg(m_request.recording, m_request.area));
    }
    // Deleted directly, as no signal of the process is being handled here and the event loop may
    // not run again to carry out a deleteLater().
    delete m_process;
}

QString WebReplay::findFeedProgram() {
    // The variable wins and is not checked here; start() looks at the file for each request.
    const QString given = qEnvironmentVariable("ZAVRIX_FEED");
    if (!given.isEmpty())
        return given;
    // Installed side by side (the package puts both in the same bin folder).
    return QCoreApplication::applicationDirPath() + QStringLiteral("/zavrix-feed");
}

const char* WebReplay::phaseWord(Phase phase) {
    switch (phase) {
    case Phase::Idle:
        return "idle";
    case Phase::Running:
        return "running";
    case Phase::Stopping:
        return "stopping";
    case Phase::Stopped:
        return "stopped";
    case Phase::Ended:
        return "ended";
    case Phase::Failed:
        return "failed";
    }
    return "idle";
}

// Empty means that the request may go on. Without an authorizes callback every token is refused.
std::optional<HttpReply> WebReplay::refuseWriter(const HttpPost& request, const char* verb) const {
    if (!hasBearer(request.authorization))
        return refusal(401, verb,
                       QStringLiteral("replaying needs a token: Authorization: Bearer TOKEN (one "
                                      "of --web-input-token-file, or a paired page's)"));
    if (!m_settings.authorizes || !m_settings.authorizes(request.authorization))
        return refusal(401, verb,
                       QStringLiteral("this token is not known: use one of the token file or "
                                      "pair again"));
    return std::nullopt;
}

// None of the refusals before the launch touches a member, so a refused request leaves the state
// of the current or last run as it was. The token is checked before the body is read or the
// recordings are searched.
HttpReply WebReplay::start(const HttpPost& request) {
    constexpr char kVerb[] = "started";
    if (!m_recordings)
        return refusal(403, kVerb, kNoRecordings);
    if (const auto refused = refuseWriter(request, kVerb))
        return *refused;
    const Parsed<ReplayRequest> parsed = parseReplayRequest(request.body);
    if (!parsed)
        return refusal(400, kVerb, parsed.reason());
    // The process is tested rather than the phase: it is still there while a stop is under way, so
    // a new replay has to wait until the old feed is gone.
    if (m_process)
        return refusal(409, kVerb,
                       QStringLiteral("a replay of %1 into %2 is running: stop it first "
                                      "(POST /api/replay/stop)")
                           .arg(m_request.recording, m_request.area));
    const std::optional<RecordingsFolder::Playable> playable =
        m_recordings->playable(parsed->recording);
    // The name comes from the client, so it is cut to 300 characters and escaped before it is
    // repeated in the answer.
    if (!playable)
        return refusal(404, kVerb,
                       QStringLiteral("no recording named %1 (GET /api/recordings lists them)")
                           .arg(QString::fromLatin1(asciiJsonString(parsed->recording.left(300)))));
    const Parsed<AreaWriterKind> writer = areaWriterOf(parsed->area);
    if (!writer)
        return refusal(409, kVerb, writer.reason());
    // The name suggested instead differs from the one refused: when the default area itself is
    // taken, "-2" is added to it.
    if (*writer == AreaWriterKind::Other)
        return refusal(409, kVerb,
                       QStringLiteral("%1 is a live simulator's area (or one its writer left "
                                      "behind): it exists and no zavrix-feed writes it. Replay "
                                      "into another name, such as %2; a leftover goes with "
                                      "zavrix-feed --remove --shm-name %1")
                           .arg(parsed->area, parsed->area == kDefaultReplayArea
                                                  ? kDefaultReplayArea + QStringLiteral("-2")
                                                  : kDefaultReplayArea));
    // Looked up for each start, so a feed installed while the server runs is found without a
    // restart.
    const QFileInfo program(m_settings.feedProgram);
    if (!program.isFile() || !program.isExecutable())
        return refusal(503, kVerb,
                       QStringLiteral("zavrix-feed is not at %1: install it beside the server, "
                                      "or name it in the environment variable ZAVRIX_FEED")
                           .arg(m_settings.feedProgram));

    // From here on the last run is forgotten. Everything it left is reset together, so that the
    // state does not mix two runs.
    m_request = *parsed;
    m_durationUs.reset();
    // Without a summary, or with one that counts no ticks, the length stays unknown and the state
    // gives null for duration and progress.
    if (playable->summary && playable->summary->ticks > 0)
        m_durationUs = playable->summary->lastUs - playable->summary->firstUs;
    m_exitCode.reset();
    m_messages.clear();
    m_partialLine.clear();
    m_playing.invalidate();
    m_playedMs = 0;

    // Passed as a list without a shell, so a path with spaces needs no quoting. The area is kept
    // without its leading slash and gets it here.
    QStringList arguments{QStringLiteral("--replay"),     playable->path,
                          QStringLiteral("--shm-name"),   QLatin1Char('/') + m_request.area,
                          QStringLiteral("--speed"),      speedArgument(m_request.speed),
                          QStringLiteral("--refuse-live")};
    if (m_request.loop)
        arguments << QStringLiteral("--loop");
    m_process = new QProcess(this);
    m_process->setProgram(program.absoluteFilePath());
    m_process->setArguments(arguments);
    m_process->setStandardInputFile(QProcess::nullDevice());
    // Standard output is thrown away; what the feed has to say is read from its standard error.
    m_process->setStandardOutputFile(QProcess::nullDevice());
    // Taken before the fork, so that the child can compare it with its parent's id.
    const pid_t server = ::getpid();
    // Runs in the child between fork and exec: only async-signal-safe calls. A server that dies
    // without stopping it still stops the feed (which then removes its area).
    m_process->setChildProcessModifier([server] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers a server that dies after prctl(). One that died before it has
        // already left the child with another parent, which shows here.
        if (::getppid() != server)
            ::_exit(1);
    });
    connect(m_process, &QProcess::readyReadStandardError, this, &WebReplay::readMessages);
    connect(m_process, &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus status) {
                finished(exitCode, status == QProcess::CrashExit);
            });
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Other errors, such as a crash, are followed by finished() and handled there; a feed that
        // did not start has no finished().
        if (error == QProcess::FailedToStart)
            failedToStart();
    });
    // Set before start(), which may report a failure from inside the call: failedToStart() then
    // sets Failed, and a later assignment would overwrite it.
    m_phase = Phase::Running;
    m_process->start();
    // Null here means that failedToStart() has already run and let go of the process; the last
    // message holds its reason.
    if (!m_process)
        return refusal(503, kVerb, m_messages.value(m_messages.size() - 1));
    qCInfo(lcWeb, "replay of %s into /%s from %s", qPrintable(m_request.recording),
           qPrintable(m_request.area), qPrintable(request.peer.toString()));
    if (m_say)
        m_say(QStringLiteral("web: replaying %1 into %2").arg(m_request.recording, m_request.area));
    emit stateChanged();
    return jsonReply(200, "{\"started\":true,\"replay\":" + stateJson() + '}');
}

HttpReply WebReplay::stop(const HttpPost& request) {
    constexpr char kVerb[] = "stopped";
    if (!m_recordings)
        return refusal(403, kVerb, kNoRecordings);
    if (const auto refused = refuseWriter(request, kVerb))
        return *refused;
    if (!m_process)
        return refusal(409, kVerb, QStringLiteral("no replay is running"));
    // A second request while the feed is stopping is answered 200 as well, but neither signals
    // again nor restarts the kill timer, so it cannot put off the kill.
    if (m_phase == Phase::Running) {
        // Set before the signal goes out, because finished() tells a stop that was asked for from
        // a failure by this phase.
        m_phase = Phase::Stopping;
        m_process->terminate();
        m_killTimer.start();
        emit stateChanged();
    }
    return jsonReply(200, "{\"stopped\":true,\"replay\":" + stateJson() + '}');
}

HttpReply WebReplay::stateReply() const {
    return HttpReply{200, kJson, stateJson()};
}

void WebReplay::readMessages() {
    if (!m_process)
        return;
    // Output comes in pieces that may end in the middle of a line; the rest waits in m_partialLine
    // for its line end.
    m_partialLine += m_process->readAllStandardError();
    for (qsizetype end = m_partialLine.indexOf('\n'); end >= 0; end = m_partialLine.indexOf('\n')) {
        takeLine(m_partialLine.left(end));
        m_partialLine.remove(0, end + 1);
    }
    // A line without an end is cut, not gathered without bound.
    if (m_partialLine.size() > kMaxLineBytes) {
        // Whatever follows of such a line is taken as a line of its own.
        takeLine(m_partialLine);
        m_partialLine.clear();
    }
}

void WebReplay::takeLine(QByteArray line) {
    // The prefix is 13 characters long with its space: "zavrix-feed: no file" is kept as "no
    // file".
    if (line.startsWith("zavrix-feed: "))
        line.remove(0, 13);
    line.truncate(kMaxLineBytes);
    const QString text = QString::fromUtf8(line).trimmed();
    if (text.isEmpty())
        return;
    // "replaying OF records into /AREA (1948 bytes)": the first record is written now.
    if (!m_playing.isValid() && text.startsWith(QLatin1String("replaying ")))
        m_playing.start();
    m_messages.append(text);
    while (m_messages.size() > kMessagesKept)
        m_messages.removeFirst();
    emit stateChanged();
}

void WebReplay::finished(int exitCode, bool crashed) {
    // What is still unread has to be fetched before endProcess() drops the process, and a last
    // line may lack its line end.
    readMessages();
    if (!m_partialLine.isEmpty()) {
        takeLine(m_partialLine);
        m_partialLine.clear();
    }
    // A process ended by a signal has no exit code of its own, so the state shows null.
    m_exitCode = crashed ? std::nullopt : std::optional<int>(exitCode);
    const bool asked = m_phase == Phase::Stopping;
    // Having been asked to stop outweighs how the feed ended, even by a kill. Unasked, exit code 0
    // means that it played to its end, and anything else is a failure.
    m_phase = asked ? Phase::Stopped : !crashed && exitCode == 0 ? Phase::Ended : Phase::Failed;
    if (crashed && !asked)
        m_messages.append(QStringLiteral("zavrix-feed ended unexpectedly (a signal)"));
    if (m_say)
        m_say(QStringLiteral("web: replay of %1 into %2 %3%4")
                  .arg(m_request.recording, m_request.area, QLatin1String(phaseWord(m_phase)),
                       m_phase == Phase::Failed && !m_messages.isEmpty()
                           ? QStringLiteral(": ") + m_messages.last()
                           : QString()));
    endProcess();
    emit stateChanged();
}

void WebReplay::failedToStart() {
    // The error text belongs to the process, so it is read before endProcess() lets go of it.
    m_messages.append(QStringLiteral("zavrix-feed could not be started: %1")
                          .arg(m_process ? m_process->errorString() : QString()));
    m_phase = Phase::Failed;
    if (m_say)
        m_say(QStringLiteral("web: replay of %1 into %2 failed: %3")
                  .arg(m_request.recording, m_request.area, m_messages.last()));
    endProcess();
    emit stateChanged();
}

void WebReplay::endProcess() {
    m_killTimer.stop();
    // The time is taken before the clock is invalidated, so the position stands still after the
    // run. A feed that never began to play leaves the 0 set by start().
    if (m_playing.isValid())
        m_playedMs = m_playing.elapsed();
    m_playing.invalidate();
    if (m_process) {
        // Nothing the old process still emits can then reach this object and be taken for news of
        // the next run.
        disconnect(m_process, nullptr, this, nullptr);
        // Not from inside its own signal.
        m_process->deleteLater();
        m_process = nullptr;
    }
}

// An estimate from the time played and the speed, as the feed does not report where it is. After
// 30 s at speed 2 it is 60 s; in a recording of 50 s that gives 10 s with loop and 50 s without. A
// run that ended by itself stands at the full length when that is known.
std::optional<double> WebReplay::positionSeconds() const {
    if (m_phase == Phase::Idle)
        return std::nullopt;
    const qint64 playedMs = m_playing.isValid() ? m_playing.elapsed() : m_playedMs;
    double seconds = static_cast<double>(playedMs) / 1000.0 * m_request.speed;
    if (m_phase == Phase::Ended && m_durationUs)
        return static_cast<double>(*m_durationUs) / 1e6;
    if (!m_durationUs)
        return seconds;
    const double duration = static_cast<double>(*m_durationUs) / 1e6;
    if (m_request.loop && duration > 0)
        return std::fmod(seconds, duration);
    return std::min(seconds, duration);
}

// Gives a short object when there is no recorder's folder or nothing was replayed yet, and the
// full one otherwise. Values that are not known are null rather than left out.
QByteArray WebReplay::stateJson() const {
    QByteArray json = "{\"api\":1,\"enabled\":";
    if (!m_recordings)
        return json + "false,\"reason\":" + jsonString(kNoRecordings) + ",\"state\":\"idle\"}";
    json += "true,\"reason\":null,\"state\":\"";
    json += phaseWord(m_phase);
    json += '"';
    if (m_phase == Phase::Idle)
        return json + ",\"recording\":null,\"area\":null}";
    json += ",\"recording\":" + asciiJsonString(m_request.recording);
    json += ",\"area\":" + asciiJsonString(m_request.area);
    json += ",\"speed\":" + speedArgument(m_request.speed).toLatin1();
    json += m_request.loop ? ",\"loop\":true" : ",\"loop\":false";
    json += ",\"duration\":";
    json += m_durationUs ? secondsJson(*m_durationUs) : QByteArray("null");
    const std::optional<double> position = positionSeconds();
    json += ",\"position\":";
    json += position ? decimal(*position, 3) : QByteArray("null");
    json += ",\"progress\":";
    // The position is in seconds and the length in microseconds: 15 s of 60,000,000 gives 0.2500.
    // An unknown or zero length gives null, which also avoids dividing by zero.
    json += position && m_durationUs && *m_durationUs > 0
                ? decimal(std::min(1.0, *position * 1e6 / static_cast<double>(*m_durationUs)), 4)
                : QByteArray("null");
    json += ",\"exitCode\":";
    json += m_exitCode ? QByteArray::number(*m_exitCode) : QByteArray("null");
    json += ",\"message\":";
    json += m_messages.isEmpty() ? QByteArray("null") : jsonString(m_messages.last());
    json += ",\"messages\":[";
    for (qsizetype i = 0; i < m_messages.size(); ++i)
        json += (i ? "," : "") + jsonString(m_messages[i]);
    return json + "]}";
}

} // namespace zavrix
