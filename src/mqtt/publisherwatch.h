#pragma once

#include <QByteArrayView>
#include <QSet>
#include <QString>

#include <optional>

namespace zavrix {

// Another server that publishes under our topic base, as its status payload names it.
struct OtherPublisher {
    QString instanceId; // empty: an "online" without an id (an older server, or another client)
    QString host;       // empty when the id does not read "zavrix-<host>-<pid>"
    QString pid;

    // "host pi, process 4242", or what can be said without them.
    QString description() const;
};

// Reads the messages of our status topic and tells (1) a server under the same base that we
// have not seen before, once each, and (2) when our own "online" must go out again:
//   - an "offline" published while we run (another server left, or the broker sent an old
//     last will of ours) has just replaced our retained "online";
//   - a newcomer may have come after our own "online" went out: it hears ours once more and so
//     learns of us too. Each side answers a newcomer once, so two servers never echo forever.
// The broker's stored value, sent because we subscribed, is neither: it may be a server long
// gone, and a live one hears our "online" and answers.
class PublisherWatch {
public:
    struct Outcome {
        std::optional<OtherPublisher> newcomer;
        bool sayOnlineAgain = false;
    };

    // Others told at most; beyond this a flood of made-up ids is not told.
    static constexpr int kMostTold = 64;

    explicit PublisherWatch(QString ownInstanceId);

    Outcome take(QByteArrayView payload, bool retained);

    static OtherPublisher parseInstanceId(const QString& instanceId);

private:
    QString m_own;
    QSet<QString> m_told;
};

} // namespace zavrix
