#pragma once

#include "announce/announcement.h"
#include "announce/qtavahipoll.h"
#include "common/linesink.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <vector>

struct AvahiClient;
struct AvahiEntryGroup;

namespace zavrix {

// Publishes a set of DNS-SD services under one name through the Avahi daemon on the system
// bus. A daemon that is missing at start, stops or restarts is said once and followed: the
// services are published again whenever it is there. A name another host (or another server
// on this one) already uses is replaced the Avahi way, "NAME #2", and so on. Nothing here
// fails the server.
class AvahiAnnouncer : public QObject {
    Q_OBJECT
public:
    // say gets one line per change ("announce: announced as ...").
    AvahiAnnouncer(QString name, LineSink say, QObject* parent = nullptr);
    // Withdraws the services.
    ~AvahiAnnouncer() override;

    // Connects to the daemon, or waits for it; without a system bus, tries again now and then.
    void start();
    void stop();

    // The services to publish from now on; a change of TXT strings alone is an update of the
    // published records, any other change publishes the set again.
    void publish(std::vector<ServiceRecord> services);

    // The name the services are published under now (after any conflict).
    QString name() const { return m_name; }
    // The services the daemon has confirmed on the network; empty while there is none.
    bool established() const { return m_established; }
    bool daemonPresent() const { return m_daemonPresent; }

signals:
    // established(), name() or daemonPresent() changed.
    void stateChanged();

private:
    static void onClient(AvahiClient* client, int state, void* self);
    static void onGroup(AvahiEntryGroup* group, int state, void* self);
    void clientState(AvahiClient* client, int state);
    void groupState(int state);
    void makeClient();
    void freeClient();
    // Puts every wanted service into the group and commits it; a local conflict of name moves
    // on to the next alternative name first.
    void registerAll();
    bool updateTexts();
    void withdraw();
    void rename(const QString& reason);
    void setEstablished(bool established);
    void setDaemonPresent(bool present);
    void say(const QString& line);

    QtAvahiPoll m_poll;
    QString m_name;
    LineSink m_say;
    // Without a system bus no client can be made: asked again on this timer.
    QTimer m_retry;
    bool m_started = false;
    AvahiClient* m_client = nullptr;
    AvahiEntryGroup* m_group = nullptr;
    std::vector<ServiceRecord> m_wanted;
    std::vector<ServiceRecord> m_inGroup; // what the group holds, committed or not
    bool m_established = false;
    bool m_daemonPresent = false;
    bool m_absenceSaid = false;
    bool m_failureSaid = false;
    bool m_noBusSaid = false;
};

} // namespace zavrix
