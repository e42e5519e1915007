// zavrix-bridge.exe: runs inside the simulator's Wine session and makes its shared-memory areas
// visible to Linux as /dev/shm/NAME.

#include "core/mirrorends.h"
#include "core/mirrorkey.h"
#include "src/areabridge.h"
#include "src/bridgeoptions.h"
#include "src/cngauthenticator.h"
#include "src/errortext.h"
#include "src/mirrorareas.h"
#include "src/ownedhandle.h"
#include "src/winehost.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <memory>
#include <string>
#include <vector>

using namespace zavrix::bridge;
using zavrix::Verdict;
namespace mirror = zavrix::mirror;

namespace {

enum ExitStatus { kStopped = 0, kCannotRun = 1, kBadCommandLine = 2 };

std::atomic<bool> g_stopRequested{false};
OwnedHandle g_stoppedEvent;

BOOL WINAPI onConsoleControl(DWORD event) {
    g_stopRequested = true;
    // After these the process ends as soon as the handler returns: give the main loop the time
    // to let go of the areas and remove its files first.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(g_stoppedEvent.get(), 4000);
    return TRUE;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void fail(const std::string& line) {
    std::fputs(("zavrix-bridge: " + line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// Whether files can be made in folder: by making one, since Wine shows neither ownership nor
// mount flags as attributes. Empty when they can, else the reason.
std::string folderProblem(const std::wstring& folder) {
    const std::wstring probe =
        folder + L"\\.zavrix-bridge-probe-" + std::to_wstring(GetCurrentProcessId());
    const OwnedHandle file(
        handleOrNull(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr)));
    return file ? std::string() : errorText(GetLastError());
}

// --send and --receive: the mirror, natively or under Wine.
int runMirror(const BridgeOptions& options) {
    const auto read =
        mirror::readKey(options.keyFile, std::getenv(mirror::kKeyEnvironmentVariable));
    if (!read) {
        fail(read.reason());
        return kBadCommandLine;
    }
    const std::optional<mirror::Key>& key = *read;
    CngAuthenticator auth(key.value_or(mirror::kNoKey));
    if (!auth.isValid()) {
        fail(auth.errorString());
        return kCannotRun;
    }
    if (const Verdict started = mirror::net::startup(); !started) {
        fail(started.reason());
        return kCannotRun;
    }
    g_stoppedEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    SetConsoleCtrlHandler(onConsoleControl, TRUE);

    if (options.receiveOn) {
        WinAreaStore areas(say);
        CngAuthenticator keyless(mirror::kNoKey);
        mirror::ReceiverLoop loop(auth, &cngNonce, areas, say,
                                  mirror::ReceiverRules{options.receivePrefix, &keyless});
        if (!loop.listen(*options.receiveOn, key.has_value())) {
            fail(loop.errorString());
            return kCannotRun;
        }
        if (key)
            say("listening on " + loop.listenAddress() + ", messages authenticated");
        else
            say("listening on " + loop.listenAddress() +
                ": no key, so loopback only and messages not authenticated (--key-file or " +
                mirror::kKeyEnvironmentVariable + " to accept other machines)");
        if (!options.receivePrefix.empty())
            say("areas made as " + options.receivePrefix + "<the sender's name>, e.g. " +
                options.receivePrefix + "FalconSharedMemoryArea");
        loop.run(g_stopRequested);
    } else {
        if (!key)
            say("no key: the receivers must have none either, and only a receiver on their own "
                "loopback accepts that");
        std::vector<std::unique_ptr<WinAreaSource>> sources;
        std::vector<mirror::AreaSource*> areas;
        for (std::size_t i = 0; i < options.areas.size(); ++i) {
            sources.push_back(
                std::make_unique<WinAreaSource>(options.areas[i].name, options.sendSizes[i]));
            areas.push_back(sources.back().get());
        }
        std::string targets;
        for (const auto& endpoint : options.sendTo)
            targets += (targets.empty() ? "" : ", ") + mirror::endpointName(endpoint);
        say("sending to " + targets + "; Ctrl+C stops the bridge");
        mirror::SenderLoop(auth, areas, options.sendTo, options.periodMs, say).run(g_stopRequested);
    }
    SetEvent(g_stoppedEvent.get());
    return kStopped;
}

} // namespace

int main(int argc, char** argv) {
    // Plain line ends: the output goes to Linux terminals and log files.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);

    const auto parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed) {
        fail(parsed.reason() + " (see --help)");
        return kBadCommandLine;
    }
    const BridgeOptions& options = *parsed;
    if (options.help) {
        std::fputs(helpText().c_str(), stdout);
        return kStopped;
    }
    if (options.version) {
        std::puts("zavrix-bridge.exe " ZAVRIX_VERSION);
        return kStopped;
    }

    if (!options.sendTo.empty() || options.receiveOn)
        return runMirror(options);

    const auto wine = WineHost::find();
    if (!wine) {
        fail("not running under Wine. On Windows the simulator's area needs no bridge; under "
             "Linux start it with the simulator's Wine or Proton, in the simulator's prefix.");
        return kCannotRun;
    }
    const auto shmFolder = wine->windowsPath(options.shmDir);
    const std::string problem = shmFolder ? folderProblem(*shmFolder) : "Wine cannot reach it";
    if (!problem.empty()) {
        fail(options.shmDir + " is not a writable folder (" + problem +
             "); the areas cannot be shared with Linux.");
        return kCannotRun;
    }

    g_stoppedEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    SetConsoleCtrlHandler(onConsoleControl, TRUE);

    std::vector<std::unique_ptr<AreaBridge>> areas;
    for (const auto& request : options.areas) {
        const std::string linuxPath = options.shmDir + "/" + request.name;
        const auto windowsPath = wine->windowsPath(linuxPath);
        if (!windowsPath) {
            fail(request.name + ": Wine cannot reach " + linuxPath);
            return kCannotRun;
        }
        areas.push_back(std::make_unique<AreaBridge>(*wine, request, linuxPath, *windowsPath, say));
        std::string error;
        if (!areas.back()->start(error)) {
            fail(error);
            areas.pop_back();
            for (auto& area : areas)
                area->stop();
            return kCannotRun;
        }
    }

    say("ready: " + std::to_string(areas.size()) + (areas.size() == 1 ? " area" : " areas") +
        "; Ctrl+C stops the bridge");

    // Copying wakes up every period; otherwise there is only the simulator's coming and going
    // to watch, and a stop request.
    constexpr DWORD kIdleSleepMs = 50;
    while (!g_stopRequested) {
        bool copying = false;
        const ULONGLONG now = GetTickCount64();
        for (auto& area : areas) {
            area->tick(now);
            copying = copying || area->mode() == AreaBridge::Mode::Copying;
        }
        Sleep(copying ? static_cast<DWORD>(options.periodMs) : kIdleSleepMs);
    }

    for (auto& area : areas)
        area->stop();
    SetEvent(g_stoppedEvent.get());
    return kStopped;
}
