/*
 * Splits a live status message at its first space into a word and an id, and decides from them
 * whether to report a newcomer and whether our own "online" must be repeated. The ids already told
 * are the only state that changes, and they are kept for the life of the watch.
 */
#include "mqtt/publisherwatch.h"

#include "mqtt/brokersettings.h"

namespace zavrix {

QString OtherPublisher::description() const {
    if (!host.isEmpty())
        return QStringLiteral("host %1, process %2").arg(host, pid);
    if (!instanceId.isEmpty())
        return QStringLiteral("\"%1\"").arg(instanceId);
    return QStringLiteral("one that names neither its host nor its process");
}

PublisherWatch::PublisherWatch(QString ownInstanceId)
    : m_own(std::move(ownInstanceId)) {}

OtherPublisher PublisherWatch::parseInstanceId(const QString& instanceId) {
    OtherPublisher other{instanceId, {}, {}};
    const QLatin1String prefix("zavrix-");
    // The last dash is the separator, so a host may contain dashes: "zavrix-my-pc-4242" gives host
    // "my-pc" and process "4242". An id with nothing between prefix and number keeps both fields
    // empty.
    const qsizetype dash = instanceId.lastIndexOf(QLatin1Char('-'));
    if (!instanceId.startsWith(prefix) || dash <= prefix.size())
        return other;
    const QString pid = instanceId.mid(dash + 1);
    bool number = false;
    pid.toLongLong(&number);
    if (!number || pid.startsWith(QLatin1Char('+')) || pid.startsWith(QLatin1Char('-')))
        return other;
    other.host = instanceId.mid(prefix.size(), dash - prefix.size());
    other.pid = pid;
    return other;
}

PublisherWatch::Outcome PublisherWatch::take(QByteArrayView payload, bool retained) {
    if (retained)
        return {};
    const qsizetype space = payload.indexOf(' ');
    const QByteArrayView word = space < 0 ? payload : payload.first(space);
    const QString id =
        space < 0 ? QString() : QString::fromUtf8(payload.sliced(space + 1)).trimmed();
    const bool online = word == QByteArrayView(kStatusOnline.data(), kStatusOnline.size());
    const bool offline = word == QByteArrayView(kStatusOffline.data(), kStatusOffline.size());
    if (offline)
        return Outcome{std::nullopt, true};
    // An empty id is remembered like any other, so all publishers without one count as a single
    // newcomer. Once kMostTold ids are stored, a further one is neither told nor answered.
    if (!online || id == m_own || m_told.contains(id) || m_told.size() >= kMostTold)
        return {};
    m_told.insert(id);
    return Outcome{parseInstanceId(id), true};
}

} // namespace zavrix
