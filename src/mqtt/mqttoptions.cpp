#include "mqtt/mqttoptions.h"

#include <QFileInfo>

#include <cstring>
#include <utility>

namespace zavrix {
namespace {

// Takes the value a parser gives, or its reason.
template <typename T> Checked store(Parsed<T> parsed, std::optional<T>& stored) {
    if (!parsed)
        return Checked::failure(parsed.reason());
    stored = std::move(parsed).value();
    return accepted();
}

// A repeatable option that adds deadbands or rates, each read by parse: later settings of a
// field win.
OptionRow<MqttOptionsGiven> limitsRow(const QString& name, const QString& valueName,
                                      const QString& description,
                                      Parsed<ValueLimits> (*parse)(const QString&)) {
    return repeatableRow<MqttOptionsGiven>(name, valueName, description,
                                           [parse](const QString& value, MqttOptionsGiven& given) {
                                               const Parsed<ValueLimits> limits = parse(value);
                                               if (!limits)
                                                   return Checked::failure(limits.reason());
                                               given.limits.merge(*limits);
                                               return accepted();
                                           });
}

} // namespace

std::vector<OptionRow<MqttOptionsGiven>> mqttOptionRows() {
    using Given = MqttOptionsGiven;
    return {
        {QStringLiteral("mqtt"), QStringLiteral("URL"),
         QStringLiteral("Publish to the MQTT broker at mqtt://[user@]host[:port] (port "
                        "1883) or mqtts://[user@]host[:port] (TLS, port 8883)."),
         [](const QString& url, Given& given) { return store(parseBrokerUrl(url), given.broker); }},
        {QStringLiteral("mqtt-topic"), QStringLiteral("BASE"),
         QStringLiteral("Topic every MQTT topic starts with (default zavrix)."),
         [](const QString& base, Given& given) {
             return store(parseTopicBase(base), given.topicBase);
         }},
        {QStringLiteral("mqtt-client-id"), QStringLiteral("ID"),
         QStringLiteral("MQTT client id (default zavrix-<host name>-<process id>)."),
         [](const QString& id, Given& given) { return store(parseClientId(id), given.clientId); }},
        {QStringLiteral("mqtt-qos"), QStringLiteral("0|1"),
         QStringLiteral("MQTT quality of service, 0 (default) or 1."),
         [](const QString& qos, Given& given) {
             if (qos != QLatin1String("0") && qos != QLatin1String("1"))
                 return Checked::failure(
                     QStringLiteral("must be 0 or 1, not %1").arg(quotedValue(qos)));
             given.qos = qos.toInt();
             return accepted();
         }},
        {QStringLiteral("mqtt-ca"), QStringLiteral("FILE"),
         QStringLiteral("CA certificates (PEM) for an mqtts:// broker instead of the "
                        "system's."),
         // Whether it can be read, and whether the broker speaks TLS, is resolved at the end.
         [](const QString& file, Given& given) {
             given.caFile = file;
             return accepted();
         }},
        limitsRow(QStringLiteral("mqtt-deadband"), QStringLiteral("FIELD=VALUE"),
                  QStringLiteral("Publish the single FIELD (e.g. KIAS) only when it differs from "
                                 "what the broker last got by more than VALUE; once it stops "
                                 "moving the exact value follows. Repeatable; several as "
                                 "KIAS=1,Pitch=0.001."),
                  &parseDeadbands),
        limitsRow(QStringLiteral("mqtt-rate"), QStringLiteral("[FIELD=]HZ"),
                  QStringLiteral("Publish each value at most HZ times a second (1 to 1000), or "
                                 "with FIELD=HZ that field's; the newest value wins. Repeatable; "
                                 "several as 10,KIAS=50."),
                  &parseRates),
        switchRow<Given>(QStringLiteral("mqtt-input"),
                         QStringLiteral("Press the simulator's controls named in messages on "
                                        "BASE/input/press (the action) and BASE/input/hold "
                                        "(ACTION down, ACTION up); retained ones are ignored. "
                                        "Who may publish there is the broker's ACL. Off by "
                                        "default."),
                         &Given::input),
    };
}

Parsed<MqttOptions> resolveMqttOptions(const MqttOptionsGiven& given, const QString& password) {
    using Resolved = Parsed<MqttOptions>;
    MqttOptions options;
    options.limits = given.limits;
    options.input = given.input;
    if (!given.broker) {
        if (given.input)
            return Resolved::failure(QStringLiteral("--mqtt-input needs --mqtt URL"));
        for (const auto& [name, set] : {std::pair{"mqtt-topic", given.topicBase.has_value()},
                                        {"mqtt-client-id", given.clientId.has_value()},
                                        {"mqtt-qos", given.qos.has_value()},
                                        {"mqtt-ca", given.caFile.has_value()}}) {
            if (set)
                return Resolved::failure(
                    QStringLiteral("--%1 needs --mqtt URL").arg(QLatin1String(name)));
        }
        if (given.limits.rateHz != 0 || !given.limits.rates.empty())
            return Resolved::failure(QStringLiteral("--mqtt-rate needs --mqtt URL"));
        if (!given.limits.deadbands.empty())
            return Resolved::failure(QStringLiteral("--mqtt-deadband needs --mqtt URL"));
        return options;
    }
    BrokerSettings settings = *given.broker;
    if (const Checked taken = takePasswordFromEnvironment(settings, password); !taken)
        return Resolved::failure(QStringLiteral("--mqtt ") + taken.reason());
    if (given.topicBase)
        settings.topicBase = *given.topicBase;
    if (given.clientId)
        settings.clientId = *given.clientId;
    if (given.qos)
        settings.qos = *given.qos;
    if (given.caFile) {
        if (!settings.tls)
            return Resolved::failure(QStringLiteral("--mqtt-ca needs an mqtts:// URL"));
        settings.caFile = *given.caFile;
        const QFileInfo file(settings.caFile);
        if (!file.isFile() || !file.isReadable())
            return Resolved::failure(
                QStringLiteral("--mqtt-ca: cannot read the file \"%1\"").arg(settings.caFile));
    }
    options.broker = std::move(settings);
    return options;
}

void maskMqttPassword(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        char* url = nullptr;
        if (std::strcmp(argv[i], "--mqtt") == 0 && i + 1 < argc)
            url = argv[++i];
        else if (std::strncmp(argv[i], "--mqtt=", 7) == 0)
            url = argv[i] + 7;
        if (!url)
            continue;
        char* authority = std::strstr(url, "://");
        if (!authority)
            continue;
        authority += 3;
        char* const authorityEnd = authority + std::strcspn(authority, "/?#");
        // The user part ends at the last "@" before the path; the password follows its ":".
        char* at = nullptr;
        for (char* c = authority; c < authorityEnd; ++c) {
            if (*c == '@')
                at = c;
        }
        if (!at)
            continue;
        char* colon = static_cast<char*>(
            std::memchr(authority, ':', static_cast<std::size_t>(at - authority)));
        if (!colon)
            continue;
        for (char* c = colon + 1; c < at; ++c)
            *c = '*';
    }
}

} // namespace zavrix
