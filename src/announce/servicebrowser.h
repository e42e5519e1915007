#pragma once

#include "announce/qtavahipoll.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

#include <vector>

struct AvahiClient;
struct AvahiServiceBrowser;
struct AvahiServiceResolver;
struct AvahiStringList;
typedef struct AvahiAddress AvahiAddress;

namespace zavrix {

// One announced service, resolved.
struct DiscoveredService {
    QString name;    // "Zavrix Data Server on cockpit-pc"
    QString host;    // "cockpit-pc.local"
    QString address; // "192.168.1.20"
    quint16 port = 0;
    QMap<QString, QString> txt; // "state" -> "active", ...
};

// Looks for the services of one DNS-SD type through the Avahi daemon, once: finished() comes
// when the daemon has said all it knows and every service found is resolved, or when the time
// is up, whichever is first.
class ServiceBrowser : public QObject {
    Q_OBJECT
public:
    explicit ServiceBrowser(QString type, QObject* parent = nullptr);
    ~ServiceBrowser() override;

    // False when there is no daemon to ask; errorString() says so.
    bool start(int timeoutMs);
    QString errorString() const { return m_error; }

    // In the order they were resolved, each name, address and port once.
    const std::vector<DiscoveredService>& services() const { return m_services; }

signals:
    void finished();

private:
    static void onBrowse(AvahiServiceBrowser* browser, int interface, int protocol, int event,
                         const char* name, const char* type, const char* domain, void* self);
    static void onResolve(AvahiServiceResolver* resolver, int event, const char* name,
                          const char* host, const AvahiAddress* address, quint16 port,
                          AvahiStringList* txt, void* self);
    void resolved(DiscoveredService service);
    void finishWhenDone();
    void finish();

    QtAvahiPoll m_poll;
    QString m_type;
    QString m_error;
    AvahiClient* m_client = nullptr;
    AvahiServiceBrowser* m_browser = nullptr;
    QTimer m_deadline;
    int m_resolving = 0;
    bool m_allForNow = false;
    bool m_finished = false;
    std::vector<DiscoveredService> m_services;
};

} // namespace zavrix
