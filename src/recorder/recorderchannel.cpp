/*
 * Ties a FlightRecorder to the life of a channel. start() checks the folder and makes the
 * recorder, the tick callbacks pass news to it, and stop() finishes the file and destroys it.
 * m_recorder is null before start(), after a failed start and after stop(), and the methods that
 * use it then do nothing or report nothing.
 */
#include "recorder/recorderchannel.h"

#include "flightdata/recordchanges.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace zavrix {

RecorderChannel::RecorderChannel(const ChannelContext& context, RecordingPlace place)
    : m_context(context)
    , m_place(std::move(place)) {}

RecorderChannel::~RecorderChannel() {
    stop();
}

bool RecorderChannel::start() {
    if (m_place.folder.isEmpty() && m_place.oneFile.isEmpty())
        return true;
    if (!m_place.folder.isEmpty()) {
        const QFileInfo folder(m_place.folder);
        // mkpath() also succeeds for a folder that already exists, so the write permission is
        // checked separately.
        if (!QDir().mkpath(m_place.folder) || !folder.isDir() || !folder.isWritable()) {
            setErrorString(QStringLiteral("Cannot record flights into %1: it is not a folder "
                                          "this user can write to.")
                               .arg(m_place.folder));
            return false;
        }
    }
    ErrorReporter& reporter = m_context.reporter;
    // The lambda holds a reference to the reporter, which must therefore outlive the recorder.
    m_recorder = std::make_unique<FlightRecorder>(
        m_context.state, m_place, m_context.say,
        [&reporter](const QString& line) { reporter.show(reports::general(line)); });
    return true;
}

void RecorderChannel::stop() {
    if (m_recorder)
        m_recorder->stop();
    // Once the pointer is null, a second stop(), such as the destructor's, has no effect.
    m_recorder.reset();
}

void RecorderChannel::recordChanged(const RecordChanges& changes, const FlightDataState&) {
    if (m_recorder)
        m_recorder->changed(changes.tick, changes.freshness);
}

void RecorderChannel::stillTick(std::uint64_t) {
    if (m_recorder)
        m_recorder->still();
}

QString RecorderChannel::servicesText() const {
    if (!m_recorder || m_place.folder.isEmpty())
        return {};
    return QStringLiteral("Recording into %1").arg(m_place.folder);
}

QString RecorderChannel::statusKey() const {
    return m_place.folder.isEmpty() ? QString() : QStringLiteral("recording");
}

QByteArray RecorderChannel::statusJson() const {
    // The key depends on the folder alone, so a recorder that failed to start or has stopped
    // appears as null.
    if (!m_recorder)
        return "null";
    QJsonObject status{{QStringLiteral("folder"), m_place.folder}};
    const QString file = m_recorder->currentFile();
    status.insert(QStringLiteral("file"), file.isEmpty() ? QJsonValue() : QJsonValue(file));
    // Between flights "file" is null, but this still gives the size of the last file, as closing
    // does not reset it.
    status.insert(QStringLiteral("bytes"), static_cast<qint64>(m_recorder->currentSize()));
    return QJsonDocument(status).toJson(QJsonDocument::Compact);
}

} // namespace zavrix
