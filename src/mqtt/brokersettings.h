#pragma once

#include "common/parsed.h"

#include <QString>

#include <chrono>
#include <string>
#include <string_view>

namespace zavrix {

// Waits between connection attempts: the first after `initial`, each further one twice as long,
// never longer than `longest`. Only a connection that has lasted `settled` starts again from
// `initial`: a broker that accepts and then drops us at once is not a healthy one.
struct BackoffPolicy {
    std::chrono::milliseconds initial{1000};
    std::chrono::milliseconds longest{30000};
    std::chrono::milliseconds settled{10000};
};

// Everything the broker link needs to know. The password is kept only here and handed to
// libmosquitto; nothing prints or logs it.
struct BrokerSettings {
    QString host; // as the user wrote it: a name, an IPv4 or an IPv6 address
    quint16 port = 1883;
    bool tls = false;
    QString caFile; // empty: the system's CA store
    QString userName;
    QString password;
    QString clientId;
    // The payload of BASE/server ("zavrix-pi-4242"), so that servers sharing a topic base can
    // tell one another apart; empty, no BASE/server is published.
    QString instanceId;
    QString topicBase = QStringLiteral("zavrix");
    int qos = 0;
    int keepAliveSeconds = 30;
    // From the first byte on the wire to the broker's CONNACK; a broker that stays silent
    // longer counts as unreachable.
    std::chrono::milliseconds connectTimeout{10000};
    BackoffPolicy backoff;

    // "host:port", for status lines (never the user or the password).
    QString endpoint() const;
};

// The whole payload of BASE/status: ours while connected, the goodbye's and the last will's once
// we are gone. Availability consumers compare it byte for byte, so nothing else ever follows.
inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusOffline = "offline";

inline constexpr quint16 kMqttPort = 1883;
inline constexpr quint16 kMqttsPort = 8883;

// Reads mqtt://[user[:password]@]host[:port] or mqtts://... into settings. A password missing
// from the URL is taken from passwordFromEnvironment (ZAVRIX_MQTT_PASSWORD) when given. The
// reason never quotes the URL: it may hold the password.
Parsed<BrokerSettings> parseBrokerUrl(const QString& url,
                                      const QString& passwordFromEnvironment = {});

// Takes password (ZAVRIX_MQTT_PASSWORD) as the broker's when the URL held none and it is not
// empty, or says why it cannot be used, as parseBrokerUrl() words it (never quoting it).
Checked takePasswordFromEnvironment(BrokerSettings& settings, const QString& password);

// The text as the lead of every topic we publish, or why it cannot be one.
Parsed<QString> parseTopicBase(const QString& base);
// The text as our client id, or why the broker would not take it.
Parsed<QString> parseClientId(const QString& clientId);
// "zavrix-<host name>-<process id>": unique per machine and run, as brokers need.
QString defaultClientId();
// "zavrix-<host name>-<process id>" with the whole host name, for BASE/server.
QString defaultInstanceId();

} // namespace zavrix
