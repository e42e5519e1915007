#pragma once

// A Wine prefix of its own in a temporary folder, and the Windows programs run in it, for the
// bridge's tests and benchmark. Every process started here is ended by the owner's destructor.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zavrix::bridge::test {

// One program run by Wine, its standard output and error going to a file (Wine's helper
// processes inherit them: a pipe would never see its end).
class WineProcess {
public:
    WineProcess(const std::vector<std::string>& args, std::filesystem::path log);
    ~WineProcess();
    WineProcess(const WineProcess&) = delete;
    WineProcess& operator=(const WineProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // Everything it printed so far, without carriage returns.
    std::string output() const;
    // Waits until the output holds text (at most patience). True when it does. The patience is
    // for a machine that has just run sixty tests at once, where a Windows program's start has
    // been seen to take over 20 s; a program that is well ends the wait at once.
    bool waitFor(const std::string& text,
                 std::chrono::milliseconds patience = std::chrono::seconds(60)) const;
    // How many times text appears in the output.
    int count(const std::string& text) const;
    // Waits for the end; the exit status, or nullopt when it did not end in time or died by a
    // signal.
    std::optional<int> wait(std::chrono::milliseconds patience = std::chrono::seconds(10));
    // Ctrl+C (Wine turns SIGINT into it), then the end; SIGKILL if it does not end in time.
    std::optional<int> interrupt();
    // As a crash would: no chance to clean up (Wine still closes its handles).
    void kill();
    bool running();

private:
    pid_t m_pid = -1;
    std::filesystem::path m_log;
    std::optional<int> m_status;
};

class WineSession {
public:
    // Makes a folder and a fresh prefix in it (wineboot: some seconds). Throws on failure.
    WineSession(std::string wine, std::string wineserver);
    // wineserver -k, wineserver -w, and the folder removed.
    ~WineSession();
    WineSession(const WineSession&) = delete;
    WineSession& operator=(const WineSession&) = delete;

    const std::string& wine() const { return m_wine; }
    const std::filesystem::path& folder() const { return m_folder; }
    const std::filesystem::path& prefix() const { return m_prefix; }
    // A new log file name in the session's folder.
    std::filesystem::path logFile(const std::string& stem) const;
    // Starts a Windows program in the prefix.
    std::unique_ptr<WineProcess> start(const std::string& program,
                                       const std::vector<std::string>& args) const;
    void endWineProcesses() const;

private:
    int runWineserver(const std::string& option) const;

    std::string m_wine;
    std::string m_wineserver;
    std::filesystem::path m_folder;
    std::filesystem::path m_prefix;
    mutable int m_logCounter = 0;
};

} // namespace zavrix::bridge::test
