#include "announce/qtavahipoll.h"

#include <avahi-common/timeval.h>

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <memory>

// Avahi declares these opaque; this file gives them their bodies.
struct AvahiWatch {
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    int fd = -1;
    AvahiWatchEvent wanted = static_cast<AvahiWatchEvent>(0);
    AvahiWatchEvent happened = static_cast<AvahiWatchEvent>(0);
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
};

struct AvahiTimeout {
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    std::unique_ptr<QTimer> timer;
};

namespace zavrix {
namespace {

// A notifier may be freed by Avahi from inside its own signal: it is then only switched off
// and deleted once the event loop has left it.
template <typename T> void retire(std::unique_ptr<T>& object) {
    if (!object)
        return;
    object->disconnect();
    if constexpr (std::is_same_v<T, QSocketNotifier>)
        object->setEnabled(false);
    else
        object->stop();
    object.release()->deleteLater();
}

void fire(AvahiWatch* watch, AvahiWatchEvent event) {
    watch->happened = event;
    watch->callback(watch, watch->fd, event, watch->userdata);
    // The watch may be gone now: nothing of it is touched after the callback.
}

void applyEvents(AvahiWatch* watch, AvahiWatchEvent events) {
    watch->wanted = events;
    // A hang-up or an error shows as readable; Avahi's reader then learns which.
    watch->read->setEnabled((events & (AVAHI_WATCH_IN | AVAHI_WATCH_ERR | AVAHI_WATCH_HUP)) != 0);
    watch->write->setEnabled((events & AVAHI_WATCH_OUT) != 0);
}

AvahiWatch* watchNew(const AvahiPoll*, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                     void* userdata) {
    auto* watch = new AvahiWatch;
    watch->callback = callback;
    watch->userdata = userdata;
    watch->fd = fd;
    // Owned by the watch alone, not by the poll's QObject: Avahi frees every watch itself.
    watch->read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    watch->write = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    QObject::connect(watch->read.get(), &QSocketNotifier::activated, watch->read.get(),
                     [watch] { fire(watch, AVAHI_WATCH_IN); });
    QObject::connect(watch->write.get(), &QSocketNotifier::activated, watch->write.get(),
                     [watch] { fire(watch, AVAHI_WATCH_OUT); });
    applyEvents(watch, events);
    return watch;
}

void watchUpdate(AvahiWatch* watch, AvahiWatchEvent events) {
    applyEvents(watch, events);
}

AvahiWatchEvent watchGetEvents(AvahiWatch* watch) {
    return watch->happened;
}

void watchFree(AvahiWatch* watch) {
    retire(watch->read);
    retire(watch->write);
    delete watch;
}

void arm(AvahiTimeout* timeout, const struct timeval* tv) {
    if (!tv) {
        timeout->timer->stop();
        return;
    }
    // Avahi gives the wall-clock time it wants to be called at; the timer takes a delay.
    const AvahiUsec late = avahi_age(tv); // microseconds since that time, negative before it
    const qint64 delayMs = late >= 0 ? 0 : (-late + 999) / 1000;
    timeout->timer->start(static_cast<int>(std::min<qint64>(delayMs, 24 * 3600 * 1000)));
}

AvahiTimeout* timeoutNew(const AvahiPoll*, const struct timeval* tv, AvahiTimeoutCallback callback,
                         void* userdata) {
    auto* timeout = new AvahiTimeout;
    timeout->callback = callback;
    timeout->userdata = userdata;
    timeout->timer = std::make_unique<QTimer>();
    timeout->timer->setSingleShot(true);
    timeout->timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timeout->timer.get(), &QTimer::timeout, timeout->timer.get(),
                     [timeout] { timeout->callback(timeout, timeout->userdata); });
    arm(timeout, tv);
    return timeout;
}

void timeoutUpdate(AvahiTimeout* timeout, const struct timeval* tv) {
    arm(timeout, tv);
}

void timeoutFree(AvahiTimeout* timeout) {
    retire(timeout->timer);
    delete timeout;
}

} // namespace

QtAvahiPoll::QtAvahiPoll(QObject* parent)
    : QObject(parent) {
    m_poll.userdata = this;
    m_poll.watch_new = &watchNew;
    m_poll.watch_update = &watchUpdate;
    m_poll.watch_get_events = &watchGetEvents;
    m_poll.watch_free = &watchFree;
    m_poll.timeout_new = &timeoutNew;
    m_poll.timeout_update = &timeoutUpdate;
    m_poll.timeout_free = &timeoutFree;
}

QtAvahiPoll::~QtAvahiPoll() = default;

} // namespace zavrix
