#pragma once

#include <avahi-common/watch.h>

#include <QObject>

namespace zavrix {

// Avahi's client on the Qt event loop of the one thread: every descriptor it watches is a
// QSocketNotifier and every timeout a single-shot QTimer, so its callbacks run between the
// server's other events and never beside them. Outlives every client made on it.
class QtAvahiPoll : public QObject {
    Q_OBJECT
public:
    explicit QtAvahiPoll(QObject* parent = nullptr);
    ~QtAvahiPoll() override;

    const AvahiPoll* poll() const { return &m_poll; }

private:
    AvahiPoll m_poll{};
};

} // namespace zavrix
