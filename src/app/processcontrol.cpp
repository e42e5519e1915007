/*
 * Ends the process, pins number formatting and turns SIGINT and SIGTERM into a callback on the
 * event loop. The signal handler only writes a byte into a socket pair; a notifier on the other
 * end wakes the event loop, which drains the bytes and calls m_onSignal once for them.
 */
#include "app/processcontrol.h"

#include <QLocale>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcProcess, "zavrix.process", QtWarningMsg)

namespace zavrix {
namespace {

// The write end, for the signal handler, which can reach nothing but globals.
volatile std::sig_atomic_t g_signalWriteEnd = -1;

void onTerminationSignal(int) {
    const char byte = 1;
    const int writeEnd = g_signalWriteEnd;
    if (writeEnd >= 0) {
        [[maybe_unused]] const auto written = ::write(writeEnd, &byte, 1);
    }
}

} // namespace

void endProcessNow(int exitCode) {
    // _Exit() runs no exit handlers or static destructors and need not flush stdio, so the flush
    // comes first.
    std::fflush(nullptr);
    std::_Exit(exitCode);
}

TerminationSignals::TerminationSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent)
    , m_onSignal(std::move(onSignal)) {
    int ends[2] = {-1, -1};
    // Non-blocking on both ends: the drain loop must stop once the socket is empty, and the
    // handler must not hang on a full one.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        qCWarning(lcProcess) << "cannot watch SIGINT/SIGTERM; they will end the process at once";
        return;
    }
    m_readEnd.reset(ends[0]);
    m_writeEnd.reset(ends[1]);
    g_signalWriteEnd = m_writeEnd.get();
    m_notifier = new QSocketNotifier(m_readEnd.get(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        while (::read(m_readEnd.get(), buffer, sizeof buffer) > 0) {
        }
        if (m_onSignal)
            m_onSignal();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // Cleared once the handlers are gone and before the descriptor is closed.
    g_signalWriteEnd = -1;
    // The notifier must let go of the read end before the members close it.
    delete m_notifier;
}

void pinNumericLocale() {
    std::setlocale(LC_NUMERIC, "C");
    QLocale::setDefault(QLocale::c());
}

} // namespace zavrix
