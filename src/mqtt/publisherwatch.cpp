/*
 * Decides from the payloads of the server and status topics whether another publisher shares the
 * base and what must be sent again. It sends nothing itself: the caller acts on the returned
 * outcome, and a default outcome asks for nothing.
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
    // The last dash, since a host may hold dashes itself: "zavrix-my-pi-4242" gives host "my-pi"
    // and process "4242". In "zavrix-4242" the last dash belongs to the prefix, so only the id is
    // returned.
    const qsizetype dash = instanceId.lastIndexOf(QLatin1Char('-'));
    if (!instanceId.startsWith(prefix) || dash <= prefix.size())
        return other;
    const QString pid = instanceId.mid(dash + 1);
    bool number = false;
    pid.toLongLong(&number);
    // toLongLong() accepts a sign, so "+42" has to be turned away separately.
    if (!number || pid.startsWith(QLatin1Char('+')) || pid.startsWith(QLatin1Char('-')))
        return other;
    other.host = instanceId.mid(prefix.size(), dash - prefix.size());
    other.pid = pid;
    return other;
}

PublisherWatch::Outcome PublisherWatch::takeServer(QByteArrayView payload, bool retained) {
    if (retained)
        return {};
    const QString id = QString::fromUtf8(payload).trimmed();
    // Empty: a server that stopped cleanly cleared it; its "offline" follows and is answered.
    if (id.isEmpty() || id == m_own || m_told.contains(id) || m_told.size() >= kMostTold)
        return {};
    // Ids are never taken out again, so a server that returns under the same id is not announced
    // twice.
    m_told.insert(id);
    return Outcome{parseInstanceId(id), Answer::Server};
}

PublisherWatch::Outcome PublisherWatch::takeStatus(QByteArrayView payload, bool retained) {
    if (retained)
        return {};
    // The first word: servers of the last release said "offline <id>".
    const qsizetype space = payload.indexOf(' ');
    // Without a space the whole payload is the word.
    const QByteArrayView word = space < 0 ? payload : payload.first(space);
    if (word == QByteArrayView(kStatusOffline.data(), kStatusOffline.size()))
        return Outcome{std::nullopt, Answer::Presence};
    return {};
}

} // namespace zavrix
