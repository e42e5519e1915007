#pragma once

#include "input/actionrequest.h"
#include "mqtt/brokersettings.h"
#include "mqtt/mqttinput.h"
#include "mqtt/mqttoptions.h"
#include "mqtt/mqttpublisher.h"
#include "mqtt/valuelimits.h"
#include "server/channel.h"
#include "server/channelcontext.h"

#include <memory>
#include <optional>

namespace zavrix {

// Publishing to an MQTT broker as a channel (--mqtt): off without broker settings. Settings
// that cannot work at all are reported and the server goes on without it, as without a broker.
class MqttChannel final : public Channel {
    Q_OBJECT
public:
    MqttChannel(const ChannelContext& context, MqttOptions options);
    ~MqttChannel() override;

    // Null before start() and when the settings could not work.
    MqttPublisher* publisher() const { return m_publisher.get(); }
    // Where presses from BASE/input/... go (with --mqtt-input); before or after start().
    // Unset, each is refused as "input is not set up".
    void setInputHandlers(ActionHandler act, ReleaseHandler release);

    QString name() const override { return QStringLiteral("mqtt"); }
    bool start() override;
    std::vector<StartFailure> startFailures() const override;
    // Panels read "offline" at once, not after the broker's keep-alive.
    void stop() override;
    void recordChanged(const RecordChanges& changes, const FlightDataState& state) override;
    void stillTick(std::uint64_t tick) override;
    QString servicesText() const override;

private:
    void showState(const QString& state);
    void inputArrived(const QByteArray& topic, const QByteArray& payload, bool retained);
    void refuseInput(const QString& reason);

    ChannelContext m_context;
    std::optional<BrokerSettings> m_settings;
    ValueLimits m_limits;
    std::optional<MqttInput> m_input;
    ActionHandler m_act;
    ReleaseHandler m_release;
    std::unique_ptr<MqttPublisher> m_publisher;
    // "connecting to pi:1883", "unavailable": the link's last status line without "mqtt: ".
    QString m_state;
};

} // namespace zavrix
