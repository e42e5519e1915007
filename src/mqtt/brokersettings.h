#pragma once

#include <QString>

#include <chrono>
#include <optional>
#include <string_view>

namespace zavrix {

// Waits between connection attempts: the first after `initial`, each further one twice as long,
// never longer than `longest`. A successful connection starts again from `initial`.
struct BackoffPolicy {
    std::chrono::milliseconds initial{1000};
    std::chrono::milliseconds longest{30000};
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

// Payloads of BASE/status: ours while connected, the last will's once we are gone.
inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusOffline = "offline";

inline constexpr quint16 kMqttPort = 1883;
inline constexpr quint16 kMqttsPort = 8883;

struct BrokerUrlResult {
    std::optional<BrokerSettings> settings;
    QString error; // for the user; never contains the password
};

// Reads mqtt://[user[:password]@]host[:port] or mqtts://... into settings. A password missing
// from the URL is taken from passwordFromEnvironment (ZAVRIX_MQTT_PASSWORD) when given.
BrokerUrlResult parseBrokerUrl(const QString& url, const QString& passwordFromEnvironment = {});

// Empty when the text can lead every topic we publish; else what is wrong with it.
QString topicBaseError(const QString& base);
// Empty when the broker will take this client id from us; else what is wrong with it.
QString clientIdError(const QString& clientId);
// "zavrix-<host name>-<process id>": unique per machine and run, as brokers need.
QString defaultClientId();

} // namespace zavrix
