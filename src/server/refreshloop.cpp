/*
 * Drives the data refresh: a timer set to 100 ms calls the link's RefreshTick, and a Shutdown
 * outcome leads into the shutdown, which stops the timer, releases the link and then calls the end
 * function. Both paths share m_shutDown: once it is set, ticks and further shutdowns return at
 * once.
 */
#include "server/refreshloop.h"

#include "server/exitcodes.h"

#include <QTimer>

namespace zavrix {

RefreshLoop::RefreshLoop(SharedMemoryLink& link, ErrorReporter& reporter,
                         std::function<void(int)> endProcess, QObject* parent)
    : QObject(parent)
    , m_link(link)
    , m_reporter(reporter)
    , m_endProcess(std::move(endProcess))
    , m_timer(new QTimer(this)) {
    m_timer->setObjectName(QStringLiteral("tmrF4Dat"));
    m_timer->setInterval(100);
    // The interval is in whole milliseconds down to 1; a coarse timer would stretch it.
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, [this] { tmrF4Dat_Timer(0); });
}

RefreshLoop::~RefreshLoop() = default;

int RefreshLoop::interval() const {
    return m_timer->interval();
}

void RefreshLoop::setInterval(int ms) {
    m_timer->setInterval(ms);
}

void RefreshLoop::start() {
    // Reset before the timer runs, so that failures from before the start do not count towards the
    // shutdown.
    m_link.resetTickErrorCount();
    m_timer->start();
}

void RefreshLoop::tmrF4Dat_Timer(int index) {
    if (m_shutDown || m_reporter.isShowing())
        return;
    if (m_link.RefreshTick(index) == SharedMemoryLink::TickOutcome::Shutdown)
        ShutdownServer(exitcode::FailureShutdown);
}

void RefreshLoop::ShutdownServer(int exitCode) {
    if (m_shutDown)
        return;
    // Set before the steps, so that a call coming back in from release() or m_endProcess returns
    // at once.
    m_shutDown = true;
    // Each step runs whatever happened in the one before.
    try {
        m_timer->stop();
    } catch (...) {
    }
    try {
        m_link.release();
    } catch (...) {
    }
    if (m_endProcess)
        m_endProcess(exitCode);
}

} // namespace zavrix
