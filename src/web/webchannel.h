#pragma once

#include "server/channel.h"
#include "server/channelcontext.h"
#include "web/weboptions.h"
#include "web/webservice.h"

#include <memory>
#include <optional>

namespace zavrix {

// The web service as a channel (--web): off without an endpoint. A port it cannot open is
// reported and the server goes on without it.
class WebChannel final : public Channel {
    Q_OBJECT
public:
    WebChannel(const ChannelContext& context, WebOptions options, WebStatus status);
    ~WebChannel() override;

    // Null before start() and when it could not listen.
    WebService* service() const { return m_service.get(); }
    // Where presses from pages and scripts go (with --web-input); before or after start().
    void setInputHandlers(WebInputHandlers handlers);

    QString name() const override { return QStringLiteral("web"); }
    bool start() override;
    std::vector<StartFailure> startFailures() const override;
    void stop() override;
    void recordChanged(const RecordChanges& changes, const FlightDataState& state) override;
    void stillTick(std::uint64_t tick) override;
    QString servicesText() const override;
    QString statusKey() const override { return QStringLiteral("webClients"); }
    QByteArray statusJson() const override;
    std::vector<ChannelEndpoint> endpoints() const override;

private:
    ChannelContext m_context;
    std::optional<WebEndpoint> m_endpoint;
    std::optional<QString> m_webRoot;
    QString m_recordings;
    bool m_input;
    bool m_replay;
    WebInputSettings m_inputSettings;
    WebInputHandlers m_inputHandlers;
    WebStatus m_status;
    std::unique_ptr<WebService> m_service;
};

} // namespace zavrix
