// The dashboard's LAN address and its QR code: the address choice over interface sets, the
// default route read from /proc/net/route's text, and QR codes that a real reader (zbarimg)
// decodes back to the URL.

#include "announce/lanaddress.h"
#include "announce/qrcode.h"

#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zavrix;

namespace {

// The flags default to an interface that is up and not loopback, so a case names them just where
// they matter.
HostInterface interface(const char* name, std::initializer_list<const char*> addresses,
                        bool loopback = false, bool up = true) {
    HostInterface result{QString::fromLatin1(name), up, loopback, {}};
    for (const char* address : addresses)
        result.addresses.emplace_back(QString::fromLatin1(address));
    return result;
}

const HostInterface kLoopback = interface("lo", {"127.0.0.1", "::1"}, true);

// One machine as the address choice sees it, with the URLs expected in order. An empty
// defaultRoute means that there is none, and name becomes the end of the test's name, so it has to
// be letters and digits.
struct AddressCase {
    const char* name;
    std::vector<HostInterface> interfaces;
    const char* defaultRoute;
    std::vector<std::string> urls; // at port 8080
};

// Two tests below take their parameters from this class, so each case is run for its URLs and
// again for the QR code of the first of them.
class LanAddresses : public testing::TestWithParam<AddressCase> {};

TEST_P(LanAddresses, AreThoseATabletCanReach) {
    const AddressCase& c = GetParam();
    // Plain std::string, which GoogleTest prints readably when the lists differ.
    std::vector<std::string> urls;
    for (const QString& url :
         dashboardUrls(lanAddresses(c.interfaces, QString::fromLatin1(c.defaultRoute)), 8080))
        urls.push_back(url.toStdString());
    EXPECT_EQ(urls, c.urls);
}

// The cases fix these rules: the default route's interface is used alone if it has an address,
// otherwise all that are up; IPv4 goes before IPv6; link-local fe80 addresses are dropped;
// loopback is the last resort. In SeveralOnTheRouteInterface the IPv6 address is listed first and
// comes out last, while the two IPv4 ones keep their order. Even an empty set gives one URL, which
// the QR test needs for its call to first().
INSTANTIATE_TEST_SUITE_P(
    Interfaces, LanAddresses,
    testing::Values(
        AddressCase{"OneAddress",
                    {kLoopback, interface("eth0", {"192.168.1.20", "fe80::1"})},
                    "eth0",
                    {"http://192.168.1.20:8080/"}},
        // A docker bridge or a VPN beside the LAN: the default route's interface wins.
        AddressCase{
            "DefaultRouteFirst",
            {kLoopback, interface("docker0", {"172.17.0.1"}), interface("wlan0", {"10.0.0.7"})},
            "wlan0",
            {"http://10.0.0.7:8080/"}},
        AddressCase{"SeveralOnTheRouteInterface",
                    {kLoopback, interface("eth0", {"2001:db8::5", "192.168.1.20", "192.168.2.20"})},
                    "eth0",
                    {"http://192.168.1.20:8080/", "http://192.168.2.20:8080/",
                     "http://[2001:db8::5]:8080/"}},
        AddressCase{"NoDefaultRouteEveryInterface",
                    {kLoopback, interface("eth0", {"192.168.1.20"}),
                     interface("eth1", {"10.1.1.1"}),
                     interface("eth2", {"10.2.2.2"}, false, false)},
                    "",
                    {"http://192.168.1.20:8080/", "http://10.1.1.1:8080/"}},
        AddressCase{"RouteInterfaceWithoutAddress",
                    {kLoopback, interface("ppp0", {}), interface("eth0", {"192.168.1.20"})},
                    "ppp0",
                    {"http://192.168.1.20:8080/"}},
        AddressCase{"Ipv6Only",
                    {kLoopback, interface("eth0", {"fe80::2", "2001:db8::7"})},
                    "",
                    {"http://[2001:db8::7]:8080/"}},
        AddressCase{"LoopbackOnly", {kLoopback}, "", {"http://127.0.0.1:8080/"}},
        AddressCase{"NothingAtAll", {}, "", {"http://127.0.0.1:8080/"}}),
    [](const testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

TEST(DefaultRoute, IsTheLowestMetricZeroDestinationRouteThatIsUp) {
    // The first eth0 line has a destination, so it is no default route. Of those with destination
    // zero, wlan0 has metric 600 and eth0 100, so eth0 wins; tun0 would win with metric 1, but its
    // flags lack the lowest bit, which says the route is up. The last line has too few columns and
    // is passed over.
    const QByteArray table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "tun0\t00000000\t00000000\t0000\t0\t0\t1\t00000000\t0\t0\t0\n"
        "broken line\n";
    EXPECT_EQ(defaultRouteInterface(table), QStringLiteral("eth0"));
    // A table without routes gives the empty name that the address cases use for no default route.
    EXPECT_EQ(defaultRouteInterface("Iface\tDestination\n"), QString());
    EXPECT_EQ(defaultRouteInterface(""), QString());
}

// What zbarimg reads off a PNG of the code, drawn as a screen would (4 pixels a module).
QString decoded(const QrMatrix& matrix, const QTemporaryDir& folder) {
    const int scale = 4;
    // The quiet zone lies on both sides, hence twice. A reader needs this light margin to find the
    // code.
    const int side = (matrix.size + 2 * kQrQuietZone) * scale;
    QImage image(side, side, QImage::Format_Grayscale8);
    // A new QImage holds undefined pixels. White first gives the margin and the light modules, so
    // the loops have to draw the dark ones alone.
    image.fill(255);
    for (int y = 0; y < matrix.size; ++y)
        for (int x = 0; x < matrix.size; ++x)
            if (matrix.at(x, y))
                for (int dy = 0; dy < scale; ++dy)
                    for (int dx = 0; dx < scale; ++dx)
                        image.setPixel((x + kQrQuietZone) * scale + dx,
                                       (y + kQrQuietZone) * scale + dy, qRgb(0, 0, 0));
    const QString path = folder.filePath(QStringLiteral("code.png"));
    // Failures come back as text in place of the URL, so the caller's comparison fails and prints
    // the reason.
    if (!image.save(path))
        return QStringLiteral("(cannot write %1)").arg(path);
    QProcess zbar;
    // With --raw the data comes without the name of the code's type before it, so it can be
    // compared with the URL directly.
    zbar.start(QStringLiteral("zbarimg"),
               {QStringLiteral("--quiet"), QStringLiteral("--raw"), path});
    if (!zbar.waitForFinished(30000))
        return QStringLiteral("(zbarimg did not finish)");
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

TEST_P(LanAddresses, QrCodeReadsBackAsTheFirstUrl) {
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    const AddressCase& c = GetParam();
    const QString url =
        dashboardUrls(lanAddresses(c.interfaces, QString::fromLatin1(c.defaultRoute)), 8080)
            .first();
    const std::optional<QrMatrix> code = encodeQr(url.toUtf8());
    ASSERT_TRUE(code);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    EXPECT_EQ(decoded(*code, folder), url);
}

TEST(QrTerminalText, DrawsTwoRowsALineInsideALightQuietZone) {
    const std::optional<QrMatrix> code = encodeQr("http://192.168.1.20:8080/");
    ASSERT_TRUE(code);
    // Empty parts are skipped so that a newline at the end of the text does not count as a line.
    const QStringList lines = qrTerminalText(*code).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const int side = code->size + 2 * kQrQuietZone;
    // One line holds two rows, rounded up. A QR code has 17 + 4v modules a side, an odd number,
    // and so has the side with both margins: 33 rows, for one, make 17 lines.
    ASSERT_EQ(lines.size(), (side + 1) / 2);
    for (const QString& line : lines)
        EXPECT_EQ(line.size(), side);
    // The quiet zone is light all round: full blocks on the first line and at both ends.
    EXPECT_EQ(lines.first(), QString(side, QChar(0x2588)));
    // With an odd number of rows the last line's lower halves lie past the frame: left dark.
    for (const QString& line : lines) {
        // The last line is known by its address, which works because the loop takes references
        // into the same constant list.
        const bool halfLine = &line == &lines.back() && side % 2 == 1;
        const QChar frame = halfLine ? QChar(0x2580) : QChar(0x2588);
        EXPECT_EQ(line.front(), frame);
        EXPECT_EQ(line.back(), frame);
    }
    // Each character shows the modules above and below: a dark module is blank.
    for (int y = 0; y < code->size; ++y)
        for (int x = 0; x < code->size; ++x) {
            const int row = y + kQrQuietZone;
            const QChar cell = lines[row / 2][x + kQrQuietZone];
            // A full block is light in both halves. Otherwise an even row needs the upper half
            // block and an odd row the lower one.
            const bool light = cell == QChar(0x2588) ||
                               (row % 2 == 0 ? cell == QChar(0x2580) : cell == QChar(0x2584));
            ASSERT_EQ(light, !code->at(x, y)) << x << "," << y;
        }
}

TEST(QrRows, AreTheModulesAsDigits) {
    const std::optional<QrMatrix> code = encodeQr("http://[2001:db8::7]:8080/");
    ASSERT_TRUE(code);
    const std::vector<QByteArray> rows = qrRows(*code);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(code->size));
    // The row comes first in rows[y][x], while the matrix takes x first; a mix-up would show as a
    // code mirrored along its diagonal.
    for (int y = 0; y < code->size; ++y)
        for (int x = 0; x < code->size; ++x)
            ASSERT_EQ(rows[y][x], code->at(x, y) ? '1' : '0');
    // Both refusals come back as an empty optional, which callers have to test before use. The
    // largest QR code holds 2953 bytes.
    EXPECT_FALSE(encodeQr(QByteArray()));
    EXPECT_FALSE(encodeQr(QByteArray(8000, 'a'))); // past a QR code's capacity
}

} // namespace
