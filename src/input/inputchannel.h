#pragma once

#include "input/bridgelink.h"
#include "input/inputbussource.h"
#include "input/inputoptions.h"
#include "input/inputrouter.h"
#include "input/keyfilewatcher.h"
#include "server/channel.h"
#include "server/channelcontext.h"

#include <QDBusConnection>

#include <memory>

namespace zavrix {

// Presses from the cockpit as a channel: the key file (--keys), the one router and the bus as
// a source of inputs, toward the link given from outside (zavrix-bridge.exe --input behind
// --input-listen). Asked for by --keys or --input-listen; without them it starts as nothing.
// Other sources (the web, MQTT, panel boards) reach the router through actionHandler() and
// releaseHandler().
class InputChannel final : public Channel {
    Q_OBJECT
public:
    // link: toward the bridge; null while there is none ("bridge":"absent").
    InputChannel(const ChannelContext& context, InputOptions options, QDBusConnection bus,
                 KeyLink* link);
    ~InputChannel() override;

    QString name() const override { return QStringLiteral("input"); }
    bool start() override;
    std::vector<StartFailure> startFailures() const override;
    void stop() override;

    QString servicesText() const override;
    QString statusKey() const override;
    QByteArray statusJson() const override;

    InputRouter& router() { return m_router; }
    ActionHandler actionHandler();
    ReleaseHandler releaseHandler();
    // The key file's watcher; null without --keys.
    KeyFileWatcher* keyFile() { return m_keyFile.get(); }

private:
    bool startBridgeLink();

    InputOptions m_options;
    LineSink m_say;
    QDBusConnection m_bus;
    KeyLink* m_link;
    InputRouter m_router;
    std::unique_ptr<KeyFileWatcher> m_keyFile;
    std::unique_ptr<InputBusSource> m_busSource;
    // Made by start() for --input-listen when no link was handed in.
    std::unique_ptr<BridgeLink> m_bridge;
    bool m_started = false;
    bool m_bridgeFailed = false;
};

} // namespace zavrix
