#pragma once

#include "mirrorreceiver/mirroroptions.h"
#include "server/channel.h"
#include "server/channelcontext.h"

#include <QTimer>

#include <memory>

namespace zavrix {

class MirrorService;

// The mirror receiver as a channel (--mirror-listen): off without a configuration. The areas it
// makes go with the server: left behind, they would show the last flight as if the simulator
// still ran.
class MirrorChannel final : public Channel {
    Q_OBJECT
public:
    MirrorChannel(const ChannelContext& context, MirrorOptions options);
    ~MirrorChannel() override;

    QString name() const override { return QStringLiteral("mirror"); }
    bool start() override;
    std::vector<StartFailure> startFailures() const override;
    void stop() override;
    QString servicesText() const override;
    QString statusKey() const override { return QStringLiteral("mirroredFrom"); }
    QByteArray statusJson() const override;
    std::vector<ChannelEndpoint> endpoints() const override;

private:
    void lookAtSender();

    ChannelContext m_context;
    std::shared_ptr<const mirror::ReceiverConfig> m_config; // null: off
    std::unique_ptr<MirrorService> m_service;
    QString m_listening; // "listening on 127.0.0.1:4800"
    QString m_from;      // the sender's host; empty while none sends
    bool m_failed = false;
    // The receiver runs on a thread of its own; where its areas come from is looked at here.
    QTimer m_senderLook;
};

} // namespace zavrix
