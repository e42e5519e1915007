#pragma once

#include "announce/announceoptions.h"
#include "announce/avahiannouncer.h"
#include "announce/lanaddress.h"
#include "flightdata/freshness.h"
#include "server/channel.h"
#include "server/channelcontext.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace zavrix {

class ChannelSet;

// Where the dashboard's LAN address comes from; tests hand in interface sets of their own.
struct LanView {
    std::function<std::vector<HostInterface>()> interfaces = &hostInterfaces;
    std::function<QString()> defaultRoute = &systemDefaultRouteInterface;
};

// The announcer as a channel: publishes by DNS-SD (Avahi) every endpoint the other channels
// of the set listen on, with the version, the model and the simulator's state in each TXT
// record, and follows them as they change. Also says where a tablet finds the dashboard: the
// LAN addresses and a QR code of the first, in /api/status (member "discovery") and, drawn in
// block characters, on the terminal of a headless run.
class AnnounceChannel final : public Channel {
    Q_OBJECT
public:
    struct Setup {
        AnnounceOptions options;
        QString version;  // "2.0.1"
        QString hostName; // this machine's name
        // Draw the dashboard's QR code through say (standard output is a terminal).
        bool drawQr = false;
        LanView lan = {};
    };

    AnnounceChannel(const ChannelContext& context, const ChannelSet& channels, Setup setup);
    ~AnnounceChannel() override;

    QString name() const override { return QStringLiteral("announce"); }
    // Never fails: a missing daemon or bus is said once and waited for.
    bool start() override;
    void stop() override;
    void recordChanged(const RecordChanges& changes, const FlightDataState& state) override;
    QString servicesText() const override;
    QString statusKey() const override { return QStringLiteral("discovery"); }
    QByteArray statusJson() const override;

    // The dashboard's addresses for the LAN, best first; empty without a dashboard.
    QStringList dashboardUrls() const;
    // Null while announcing is off or not started.
    const AvahiAnnouncer* announcer() const { return m_announcer.get(); }

private:
    void refresh();
    std::optional<ChannelEndpoint> dashboard() const;
    void drawQrOnce();

    ChannelContext m_context;
    const ChannelSet& m_channels;
    Setup m_setup;
    std::unique_ptr<AvahiAnnouncer> m_announcer;
    QString m_model = QStringLiteral("OF");
    Freshness m_freshness = Freshness::Inactive;
    QString m_drawnUrl;
    // The LAN addresses, read again at most every few seconds however often /api/status is.
    mutable QStringList m_urls;
    mutable quint16 m_urlsPort = 0;
    mutable std::int64_t m_urlsReadNs = 0;
    mutable bool m_urlsRead = false;
};

} // namespace zavrix
