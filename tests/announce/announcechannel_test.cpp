// The announcer channel without a daemon (--no-announce): the dashboard's LAN addresses and QR
// code in /api/status, and the code drawn on a headless run's terminal, all taken from the
// endpoints the other channels of the set say they listen on.

#include "announce/announcechannel.h"
#include "announce/qrcode.h"
#include "fakechannel.h"
#include "flightdata/flightdatastate.h"
#include "recordingreporter.h"
#include "server/channelset.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace zavrix;
using namespace zavrix::test;

namespace {

// Each test builds one of these: a channel set holding a fake web channel that says it listens on
// TCP port 8080, to which add() joins the real announcer. The members stand in order of use:
// context refers to state, reporter and said, and web is taken from channels, which must exist
// first. The constructor's body runs after them all, so it can already fill web.listening.
struct Harness {
    Harness() { web.listening = {{QStringLiteral("tcp"), QStringLiteral("dashboard"), 8080}}; }

    // The set owns the announcer, so the reference lasts as long as the harness does.
    AnnounceChannel& add(bool drawQr) {
        AnnounceChannel::Setup setup{
            {true}, QStringLiteral("2.0.1"), QStringLiteral("cockpit"), drawQr};
        // The interfaces and the default route are given here, so the expected URLs do not depend
        // on the machine running the test. The loopback "lo" gives no URL; wlan0 gives one for
        // IPv4 and one for IPv6.
        setup.lan.interfaces = [] {
            return std::vector<HostInterface>{
                {QStringLiteral("lo"), true, true, {QHostAddress(QStringLiteral("127.0.0.1"))}},
                {QStringLiteral("wlan0"),
                 true,
                 false,
                 {QHostAddress(QStringLiteral("10.0.0.7")),
                  QHostAddress(QStringLiteral("2001:db8::7"))}}};
        };
        setup.lan.defaultRoute = [] { return QStringLiteral("wlan0"); };
        return channels.add(std::make_unique<AnnounceChannel>(context, channels, setup));
    }

    FlightDataState state;
    RecordingReporter reporter;
    QStringList said;
    // The callback holds this, so a harness must stay where it was built.
    ChannelContext context{state, reporter, [this](const QString& line) { said << line; }};
    ChannelSet channels{reporter, {}};
    std::shared_ptr<QStringList> log = std::make_shared<QStringList>();
    FakeChannel& web = channels.add(std::make_unique<FakeChannel>(QStringLiteral("web"), log));
};

TEST(AnnounceChannel, StatusCarriesTheDashboardAddressesAndTheCodeOfTheFirst) {
    Harness h;
    AnnounceChannel& announce = h.add(false);
    ASSERT_TRUE(announce.start());
    const QJsonObject status = QJsonDocument::fromJson(announce.statusJson()).object();
    EXPECT_TRUE(status.value(QStringLiteral("announced")).isNull()); // --no-announce
    // The IPv4 address comes first, and the IPv6 one stands in brackets, as a URL needs before a
    // port.
    EXPECT_EQ(status.value(QStringLiteral("dashboard")).toArray(),
              QJsonArray({QStringLiteral("http://10.0.0.7:8080/"),
                          QStringLiteral("http://[2001:db8::7]:8080/")}));
    const QJsonObject qr = status.value(QStringLiteral("qr")).toObject();
    EXPECT_EQ(qr.value(QStringLiteral("url")).toString(), QStringLiteral("http://10.0.0.7:8080/"));
    const std::optional<QrMatrix> code = encodeQr("http://10.0.0.7:8080/");
    ASSERT_TRUE(code);
    QJsonArray rows;
    for (const QByteArray& row : qrRows(*code))
        rows.append(QString::fromLatin1(row));
    EXPECT_EQ(qr.value(QStringLiteral("rows")).toArray(), rows);
    EXPECT_EQ(announce.servicesText(), QString());
    EXPECT_TRUE(h.said.isEmpty()) << h.said.join(QLatin1Char('\n')).toStdString();

    // The web stops listening: there is nothing to point a tablet at.
    h.web.listening.clear();
    // The endpoints are changed first and the services text after them, so that whatever follows
    // the text's change finds the new endpoints.
    h.web.setServices({});
    const QJsonObject without = QJsonDocument::fromJson(announce.statusJson()).object();
    EXPECT_EQ(without.value(QStringLiteral("dashboard")).toArray(), QJsonArray());
    EXPECT_FALSE(without.contains(QStringLiteral("qr")));
}

TEST(AnnounceChannel, ADashboardBoundToOneAddressIsThereAlone) {
    for (const char* bound : {"192.0.2.9", "127.0.0.1"}) {
        Harness h;
        // Bound before the announcer is added and started. The two addresses of wlan0 are then
        // left out, and even a loopback address is given as it stands.
        h.web.listening[0].address = QString::fromLatin1(bound);
        AnnounceChannel& announce = h.add(false);
        ASSERT_TRUE(announce.start());
        EXPECT_EQ(announce.dashboardUrls(),
                  QStringList{QStringLiteral("http://%1:8080/").arg(QString::fromLatin1(bound))});
    }
}

TEST(AnnounceChannel, DrawsTheCodeOnTheTerminalOnceForEachAddress) {
    Harness h;
    AnnounceChannel& announce = h.add(true);
    ASSERT_TRUE(announce.start());
    const std::optional<QrMatrix> code = encodeQr("http://10.0.0.7:8080/");
    ASSERT_TRUE(code);
    // Two entries are said for an address: a caption, then the whole code as one string without
    // the last character of qrTerminalText's text.
    const QStringList expected{
        QStringLiteral("qr: the dashboard for a tablet's camera: http://10.0.0.7:8080/"),
        qrTerminalText(*code).chopped(1)};
    EXPECT_EQ(h.said, expected);
    h.web.setServices(QStringLiteral("Dashboard: http://cockpit:8080/"));
    EXPECT_EQ(h.said, expected); // the same address is not drawn again

    h.web.listening = {{QStringLiteral("tcp"), QStringLiteral("dashboard"), 9090}};
    h.web.setServices(QStringLiteral("Dashboard: http://cockpit:9090/"));
    // Two entries from port 8080 and two from 9090. The assertion also keeps the index below
    // inside the list.
    ASSERT_EQ(h.said.size(), 4);
    EXPECT_EQ(h.said[2],
              QStringLiteral("qr: the dashboard for a tablet's camera: http://10.0.0.7:9090/"));
}

} // namespace
