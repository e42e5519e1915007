#pragma once

#include "common/filedescriptor.h"

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace zavrix {

// Ends the process at once: output is flushed, nothing else of the program runs.
[[noreturn]] void endProcessNow(int exitCode);

// Turns SIGINT and SIGTERM into a call on the event loop, so they shut down like the button.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(std::function<void()> onSignal, QObject* parent = nullptr);
    ~TerminationSignals() override;
    bool isInstalled() const { return m_notifier != nullptr; }

private:
    std::function<void()> m_onSignal;
    // The signal handler writes a byte into one end; the event loop reads it from the other.
    FileDescriptor m_readEnd;
    FileDescriptor m_writeEnd;
    QSocketNotifier* m_notifier = nullptr;
};

// Qt sets the C library's locale from the environment; numbers we write must never pick up a
// decimal comma from it.
void pinNumericLocale();

} // namespace zavrix
