#pragma once

#include "common/errorreport.h"
#include "flightdata/sharedmemorylink.h"

#include <QObject>

#include <functional>

class QTimer;

namespace zavrix {

// The refresh timer tmrF4Dat and what it drives: a RefreshTick every interval, and the
// shutdown after the fifth failed tick. The window is its view: its slider sets the interval,
// its load starts the loop, its close and its terminate button shut down through it.
class RefreshLoop : public QObject {
    Q_OBJECT
public:
    // endProcess ends the process with the exit code, channels stopped first; in the real
    // program it does not return.
    RefreshLoop(SharedMemoryLink& link, ErrorReporter& reporter,
                std::function<void(int exitCode)> endProcess, QObject* parent = nullptr);
    ~RefreshLoop() override;

    QTimer* tmrF4Dat() const { return m_timer; }
    int interval() const;
    // The interval of the next ticks, in whole milliseconds.
    void setInterval(int ms);
    // The last steps of the window's load: the failed ticks are counted from 0, and the first
    // tick comes one interval later.
    void start();

    // The timer event, with its element index. No tick starts while a report is open or once
    // the shutdown has begun.
    void tmrF4Dat_Timer(int index);

    // Ends the program: timer, shared memory, then endProcess (channels, process). Runs at
    // most once.
    void ShutdownServer(int exitCode);
    bool hasShutDown() const { return m_shutDown; }

private:
    SharedMemoryLink& m_link;
    ErrorReporter& m_reporter;
    std::function<void(int)> m_endProcess;
    QTimer* m_timer;
    bool m_shutDown = false;
};

} // namespace zavrix
