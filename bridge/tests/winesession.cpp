#include "tests/winesession.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zavrix::bridge::test {
namespace {

using namespace std::chrono_literals;

// The child dies with the thread that started it (PR_SET_PDEATHSIG): a test process killed
// hard, by the suite's time-out or a crash, leaves no Windows program behind, and so no prefix
// either (its wineserver ends a few seconds after its last program).
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& log) {
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("cannot start " + args.front());
    if (pid == 0) {
        // Only calls that are safe between fork and exec in a process with threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127); // the parent is gone already
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::dup2(out, STDERR_FILENO) < 0)
            ::_exit(127);
        if (in > STDERR_FILENO)
            ::close(in);
        if (out > STDERR_FILENO)
            ::close(out);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

std::optional<int> exitStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return std::nullopt;
}

} // namespace

WineProcess::WineProcess(const std::vector<std::string>& args, std::filesystem::path log)
    : m_log(std::move(log)) {
    // Uses the member, since log has been moved from.
    m_pid = spawn(args, m_log);
}

// May block for about 10 s, the time interrupt() allows before it kills.
WineProcess::~WineProcess() {
    if (running())
        interrupt();
}

std::string WineProcess::output() const {
    std::ifstream in(m_log, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string result = text.str();
    std::erase(result, '\r');
    return result;
}

int WineProcess::count(const std::string& text) const {
    const std::string all = output();
    int found = 0;
    // Steps one character on, so overlaps count: "aa" is found twice in "aaa".
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++found;
    return found;
}

bool WineProcess::waitFor(const std::string& text, std::chrono::milliseconds patience) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool WineProcess::running() {
    if (m_status || m_pid < 0)
        return false;
    int status = 0;
    const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
        // Exit statuses run from 0 to 255, so -1 can mark death by a signal; wait() turns it into
        // nullopt.
        m_status = exitStatus(status).value_or(-1);
        return false;
    }
    // 0 means not ended yet. An error from waitpid counts as not running and leaves m_status
    // empty.
    return done == 0;
}

std::optional<int> WineProcess::wait(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    if (m_status && *m_status < 0)
        return std::nullopt;
    return m_status;
}

std::optional<int> WineProcess::interrupt() {
    if (!running())
        return wait(0ms);
    ::kill(m_pid, SIGINT);
    // Tests for presence, not value: exit status 0 is returned here too.
    if (auto status = wait(10s))
        return status;
    kill();
    return std::nullopt;
}

void WineProcess::kill() {
    if (!running())
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_status = -1;
}

WineSession::WineSession(std::string wine, std::string wineserver)
    : m_wine(std::move(wine))
    , m_wineserver(std::move(wineserver)) {
    // mkdtemp replaces the X's in place, so it needs a writable string.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zavrix-bridge-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder");
    m_folder = pattern;
    // Made by us, so owned by us: Wine refuses a prefix owned by another user, even to root.
    m_prefix = m_folder / "prefix";
    std::filesystem::create_directory(m_prefix);
    ::setenv("WINEPREFIX", m_prefix.c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    // No Mono or Gecko installer dialogs: the tests need neither.
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    // A server that outlives each program by some seconds: between two programs it would
    // otherwise be shutting down just as the next one connects. Not -p alone: that server would
    // never end.
    if (runWineserver("-p5") != 0) {
        // A throwing constructor gets no destructor call, so the folder is removed here.
        std::filesystem::remove_all(m_folder);
        throw std::runtime_error("cannot start wineserver");
    }
    WineProcess boot({m_wine, "wineboot.exe", "--init"}, logFile("wineboot"));
    const auto status = boot.wait(std::chrono::seconds(120));
    // An empty optional also differs from 0, so a timeout or death by a signal counts as failure.
    if (status != 0) {
        endWineProcesses();
        std::filesystem::remove_all(m_folder);
        throw std::runtime_error("wineboot failed: " + boot.output());
    }
}

WineSession::~WineSession() {
    endWineProcesses();
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

// -k ends the server and its programs; -w then waits until it is gone, so that nothing still
// writes into the folder when it is deleted.
void WineSession::endWineProcesses() const {
    runWineserver("-k");
    runWineserver("-w");
}

int WineSession::runWineserver(const std::string& option) const {
    WineProcess server({m_wineserver, option}, logFile("wineserver"));
    return server.wait(std::chrono::seconds(30)).value_or(-1);
}

std::filesystem::path WineSession::logFile(const std::string& stem) const {
    // One counter serves all stems: the constructor makes wineserver-1.log, then wineboot-2.log.
    // Reusing a name would truncate the earlier log.
    return m_folder / (stem + "-" + std::to_string(++m_logCounter) + ".log");
}

std::unique_ptr<WineProcess> WineSession::start(const std::string& program,
                                                const std::vector<std::string>& args) const {
    std::vector<std::string> all{m_wine, program};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<WineProcess>(all, logFile(std::filesystem::path(program).stem()));
}

} // namespace zavrix::bridge::test
