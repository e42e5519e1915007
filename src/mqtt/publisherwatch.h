#pragma once

#include <QByteArrayView>
#include <QSet>
#include <QString>

#include <optional>

namespace zavrix {

// Another server that publishes under our topic base, as its BASE/server payload names it.
struct OtherPublisher {
    QString instanceId; // as it came
    QString host;       // empty when the id does not read "zavrix-<host>-<pid>"
    QString pid;

    // "host pi, process 4242", or what can be said without them.
    QString description() const;
};

// Reads the messages of our server and status topics and tells (1) a server under the same base
// that we have not seen before, once each, and (2) what of ours must go out again:
//   - another id on BASE/server: a newcomer, which may have come after our own id went out; it
//     hears ours once more and so learns of us too. Each side answers a newcomer once, so two
//     servers never echo forever;
//   - an "offline" on BASE/status while we run (another server's goodbye or last will, or an
//     old last will of ours the broker sent late) has just replaced our retained "online", and
//     a goodbye our state, simActive and server id as well: all of them go out again.
// The broker's stored values, sent because we subscribed, are neither: they may be a server long
// gone, and a live one hears our id and answers.
class PublisherWatch {
public:
    enum class Answer {
        None,
        Server,   // our BASE/server once more
        Presence, // our status, server id, state and simActive once more
    };
    struct Outcome {
        std::optional<OtherPublisher> newcomer;
        Answer answer = Answer::None;
    };

    // Others told at most; beyond this a flood of made-up ids is not told.
    static constexpr int kMostTold = 64;

    explicit PublisherWatch(QString ownInstanceId);

    Outcome takeServer(QByteArrayView payload, bool retained);
    Outcome takeStatus(QByteArrayView payload, bool retained);

    static OtherPublisher parseInstanceId(const QString& instanceId);

private:
    QString m_own;
    QSet<QString> m_told;
};

} // namespace zavrix
