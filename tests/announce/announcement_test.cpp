// What is announced for the endpoints the channels listen on: types, ports and TXT strings.

#include "announce/announcement.h"

#include <gtest/gtest.h>

using namespace zavrix;

namespace {

// Leaves the bind address at its default; the tests that need one set it on the result.
ChannelEndpoint endpoint(const char* kind, const char* service, quint16 port) {
    return {QString::fromLatin1(kind), QString::fromLatin1(service), port};
}

const AnnounceFacts kFacts{QStringLiteral("2.0.1"), QStringLiteral("BMS2"), Freshness::Frozen,
                           QStringLiteral("cockpit-pc")};
// The strings in the order they are expected in, built from kFacts: Freshness::Frozen, for one,
// becomes "state=frozen".
const std::vector<QByteArray> kTxt{"version=2.0.1", "api=1", "model=BMS2", "state=frozen",
                                   "host=cockpit-pc"};

// Works on a copy, so kTxt stays fit for the other records. Of the records expected below, the
// dashboard's alone has a path.
std::vector<QByteArray> withPath(std::vector<QByteArray> txt) {
    txt.insert(txt.begin(), "path=/");
    return txt;
}

TEST(ServiceRecords, EachEndpointUnderItsTypeWithTheServersFacts) {
    const std::vector<ServiceRecord> records =
        serviceRecords({endpoint("tcp", "frames", 1001), endpoint("tcp", "dashboard", 8080),
                        endpoint("udp", "panels", 4210), endpoint("tcp", "mirror", 41001)},
                       kFacts);
    // The records keep the order of the endpoints. The frames and the dashboard have types of
    // their own, and "panels" is announced in the singular.
    const std::vector<ServiceRecord> expected{
        {QStringLiteral("_zavrix._tcp"), 1001, kTxt},
        {QStringLiteral("_http._tcp"), 8080, withPath(kTxt)},
        {QStringLiteral("_zavrix-panel._udp"), 4210, kTxt},
        {QStringLiteral("_zavrix-mirror._tcp"), 41001, kTxt},
    };
    EXPECT_EQ(records, expected);
}

// A service without a type of its own gets "_zavrix-" and its name, as "replay" does. The name
// with a space and capitals and the protocol that is neither tcp nor udp give no record.
TEST(ServiceRecords, ANewChannelIsAnnouncedUnderItsOwnName) {
    const std::vector<ServiceRecord> records =
        serviceRecords({endpoint("tcp", "replay", 5000), endpoint("udp", "Bad Name", 5001),
                        endpoint("sctp", "odd", 5002)},
                       kFacts);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, QStringLiteral("_zavrix-replay._tcp"));
}

TEST(ServiceRecords, OnePerTypeAndNoneWithoutAPort) {
    // A second UDP panel port cannot share the name: the first is announced.
    const std::vector<ServiceRecord> records =
        serviceRecords({endpoint("udp", "panels", 0), endpoint("udp", "panels", 4210),
                        endpoint("udp", "panels", 4211)},
                       kFacts);
    // The endpoint with port 0 gives no record and does not use up the type either, so 4210 is the
    // first that counts and 4211 is dropped.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].port, 4210);
}

TEST(ServiceRecords, NoneForAnEndpointOnlyThisMachineReaches) {
    ChannelEndpoint local = endpoint("tcp", "dashboard", 8080);
    local.address = QStringLiteral("127.0.0.1");
    ChannelEndpoint localMirror = endpoint("tcp", "mirror", 41001);
    localMirror.address = QStringLiteral("::1");
    ChannelEndpoint lan = endpoint("tcp", "frames", 1001);
    lan.address = QStringLiteral("192.0.2.7");
    ChannelEndpoint every = endpoint("udp", "panels", 4210);
    every.address = QStringLiteral("0.0.0.0");
    const std::vector<ServiceRecord> records =
        serviceRecords({local, localMirror, lan, every}, kFacts);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].type, QStringLiteral("_zavrix._tcp"));
    EXPECT_EQ(records[1].type, QStringLiteral("_zavrix-panel._udp"));
}

TEST(AnnouncedName, FitsADnsLabel) {
    EXPECT_EQ(announcedName(QStringLiteral("cockpit-pc")),
              QStringLiteral("Zavrix Data Server on cockpit-pc"));
    // The limit of 63 is in bytes, not characters. The prefix takes 22 bytes, which leaves 41: at
    // most 20 of these two-byte letters, for 62 bytes in all.
    const QString longName = announcedName(QString(80, QChar(0x00e9))); // two bytes each
    EXPECT_LE(longName.toUtf8().size(), 63);
    EXPECT_TRUE(longName.startsWith(QStringLiteral("Zavrix Data Server on ")));
}

} // namespace
