#pragma once

#include "recorder/flightrecorder.h"
#include "server/channel.h"
#include "server/channelcontext.h"

#include <memory>

namespace zavrix {

// The recorder as a channel: with --record DIR it writes every flight the server reads into
// DIR, and closes the file when the server stops, whatever stops it.
class RecorderChannel final : public Channel {
    Q_OBJECT
public:
    // A place without a folder or file: the channel records nothing and says nothing.
    RecorderChannel(const ChannelContext& context, RecordingPlace place);
    ~RecorderChannel() override;

    QString name() const override { return QStringLiteral("record"); }
    bool start() override;
    void stop() override;
    void recordChanged(const RecordChanges& changes, const FlightDataState& state) override;
    void stillTick(std::uint64_t tick) override;
    QString servicesText() const override;
    QString statusKey() const override;
    QByteArray statusJson() const override;

    // An action a source handed the input router, recorded into the flight being written (its
    // time is set here). Nothing without --record or between flights.
    void recordAction(recording::Action action) {
        if (m_recorder)
            m_recorder->action(std::move(action));
    }

    // The file being written, empty when none.
    QString currentFile() const { return m_recorder ? m_recorder->currentFile() : QString(); }

private:
    ChannelContext m_context;
    RecordingPlace m_place;
    std::unique_ptr<FlightRecorder> m_recorder;
};

} // namespace zavrix
