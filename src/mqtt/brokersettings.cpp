#include "mqtt/brokersettings.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QUrl>

namespace zavrix {
namespace {

const QString kUrlForms = QStringLiteral("mqtt://[user@]host[:port] or mqtts://[user@]host[:port]");

// Why a URL cannot be used, with the forms it can take.
QString urlReason(const QString& why) {
    return QStringLiteral("%1; it takes %2").arg(why, kUrlForms);
}

Parsed<BrokerSettings> failed(const QString& why) {
    return Parsed<BrokerSettings>::failure(urlReason(why));
}

Parsed<QString> refused(const QString& why) {
    return Parsed<QString>::failure(why);
}

// MQTT 3.1.1 carries the user name and the password as UTF-8 strings of at most 65535 bytes.
constexpr qsizetype kMaxCredentialBytes = 65535;
const QString kTooLong = QStringLiteral("has a user name or password longer than 65535 bytes");

} // namespace

QString BrokerSettings::endpoint() const {
    // A colon in the host means IPv6, where the port could not be told apart without brackets:
    // a::b with port 1883 becomes [a::b]:1883.
    const QString shownHost =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return shownHost + QLatin1Char(':') + QString::number(port);
}

Parsed<BrokerSettings> parseBrokerUrl(const QString& text, const QString& passwordFromEnvironment) {
    // Reasons never quote the URL: it may hold the password.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return failed(QStringLiteral("is not a valid URL"));
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts"))
        return failed(scheme.isEmpty() ? QStringLiteral("has no scheme")
                                       : QStringLiteral("has the scheme \"%1\"").arg(scheme));
    if (url.host().isEmpty())
        return failed(QStringLiteral("names no host"));
    if (!url.path().isEmpty() && url.path() != QLatin1String("/"))
        return failed(QStringLiteral("has a path; the topic base is not part of the URL"));
    if (url.hasQuery() || url.hasFragment())
        return failed(QStringLiteral("has a query or fragment"));
    const QString portText = text.section(QLatin1Char('@'), -1).section(QLatin1Char('/'), 2, 2);
    if (url.port() == 0 || (url.port() == -1 && portText.endsWith(QLatin1Char(':'))))
        return failed(QStringLiteral("has port 0 or an empty port"));

    BrokerSettings settings;
    settings.tls = scheme == QLatin1String("mqtts");
    settings.host = url.host(QUrl::FullyDecoded);
    settings.port = static_cast<quint16>(url.port(settings.tls ? kMqttsPort : kMqttPort));
    settings.userName = url.userName(QUrl::FullyDecoded);
    settings.password = url.password(QUrl::FullyDecoded);
    if (!url.password().isNull() && settings.userName.isEmpty())
        return failed(QStringLiteral("has a password but no user name"));
    if (settings.userName.toUtf8().size() > kMaxCredentialBytes ||
        settings.password.toUtf8().size() > kMaxCredentialBytes)
        return failed(kTooLong);
    if (const Checked taken = takePasswordFromEnvironment(settings, passwordFromEnvironment);
        !taken)
        return taken.failureAs<BrokerSettings>();
    settings.clientId = defaultClientId();
    settings.instanceId = defaultInstanceId();
    return settings;
}

Checked takePasswordFromEnvironment(BrokerSettings& settings, const QString& password) {
    if (!settings.password.isNull() || password.isEmpty())
        return accepted();
    if (settings.userName.isEmpty())
        return Checked::failure(
            urlReason(QStringLiteral("names no user for the password in ZAVRIX_MQTT_PASSWORD")));
    if (password.toUtf8().size() > kMaxCredentialBytes)
        return Checked::failure(urlReason(kTooLong));
    settings.password = password;
    return accepted();
}

Parsed<QString> parseTopicBase(const QString& base) {
    if (base.isEmpty())
        return refused(QStringLiteral("must not be empty"));
    if (base.contains(QLatin1Char('+')) || base.contains(QLatin1Char('#')))
        return refused(QStringLiteral("must not hold the wildcards + or #, not \"%1\"").arg(base));
    if (base.contains(QChar(0)))
        return refused(QStringLiteral("must not hold a NUL character"));
    // A slash is put after the base anyway: "home/" would give "home//status", with an empty
    // level.
    if (base.endsWith(QLatin1Char('/')))
        return refused(QStringLiteral("must not end in \"/\", not \"%1\"").arg(base));
    // Leave room for the longest field name and slot under the 65535-byte topic limit.
    if (base.toUtf8().size() > 60000)
        return refused(QStringLiteral("is too long"));
    return base;
}

Parsed<QString> parseClientId(const QString& clientId) {
    if (clientId.isEmpty())
        return refused(QStringLiteral("must not be empty"));
    // The id reaches libmosquitto as a C string, which a NUL would cut short; the limit counts
    // UTF-8 bytes, not characters.
    if (clientId.contains(QChar(0)) || clientId.toUtf8().size() > 65535)
        return refused(QStringLiteral("must be at most 65535 bytes without NUL"));
    return clientId;
}

QString defaultClientId() {
    // Brokers must take ids of up to 23 characters; most take more, so the host name is cut only
    // to keep ids readable.
    const QString host = QHostInfo::localHostName().left(24);
    // The process id keeps two instances on one machine apart; a broker drops the older connection
    // when a second one uses the same client id.
    return QStringLiteral("zavrix-%1-%2").arg(host).arg(QCoreApplication::applicationPid());
}

QString defaultInstanceId() {
    return QStringLiteral("zavrix-%1-%2")
        .arg(QHostInfo::localHostName())
        .arg(QCoreApplication::applicationPid());
}

} // namespace zavrix
