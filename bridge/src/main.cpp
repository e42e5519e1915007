// zavrix-bridge.exe: runs inside the simulator's Wine session and makes its shared-memory areas
// visible to Linux as /dev/shm/NAME.

#include "core/inputbridgeloop.h"
#include "core/mirrorends.h"
#include "core/mirrorkey.h"
#include "src/areabridge.h"
#include "src/bridgeoptions.h"
#include "src/cngauthenticator.h"
#include "src/errortext.h"
#include "src/inputkeyfile.h"
#include "src/keyinjector.h"
#include "src/mirrorareas.h"
#include "src/ownedhandle.h"
#include "src/winehost.h"

#include <windows.h>

#include <mmsystem.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <memory>
#include <string>
#include <vector>

using namespace zavrix::bridge;
using zavrix::Result;
using zavrix::Verdict;
namespace mirror = zavrix::mirror;

namespace {

// helpText() promises these values to users, so they must agree with it.
enum ExitStatus { kStopped = 0, kCannotRun = 1, kBadCommandLine = 2 };

std::atomic<bool> g_stopRequested{false};
// The input link's loop stops on its own flag: beside another mode, only once that has ended.
std::atomic<bool> g_inputStop{false};
OwnedHandle g_stoppedEvent;

BOOL WINAPI onConsoleControl(DWORD event) {
    g_stopRequested = true;
    g_inputStop = true;
    // After these the process ends as soon as the handler returns: give the main loop the time
    // to let go of the areas and remove its files first.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(g_stoppedEvent.get(), 4000);
    return TRUE;
}

// Flushed line by line, because output to a pipe or a log file is otherwise held back in a buffer.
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
    return kStopped;
}

// --input: the link to the server and the keyboard it types on.
struct InputSide {
    std::unique_ptr<CngAuthenticator> auth;
    std::unique_ptr<KeyInjector> keys;
    std::unique_ptr<mirror::InputPlayer> player;
    std::unique_ptr<mirror::InputBridgeLoop> loop;
    OwnedHandle thread;
};

// The input link's key: --key-file, else ZAVRIX_MIRROR_KEY, else (under Wine) the input.key
// this PC's server shares, made here if the server has not made it yet. The exit status on
// failure.
Result<mirror::Key> inputKey(const BridgeOptions& options, int& status) {
    status = kBadCommandLine;
    const auto given =
        mirror::readKey(options.keyFile, std::getenv(mirror::kKeyEnvironmentVariable));
    if (!given)
        return Result<mirror::Key>::failure(given.reason());
    if (*given)
        return **given;
    status = kCannotRun;
    const auto wine = WineHost::find();
    if (!wine)
        return Result<mirror::Key>::failure(
            "--input needs the server's key: give --key-file (or ZAVRIX_MIRROR_KEY); only "
            "under Wine beside the server is it found by itself");
    const Result<std::string> path = sharedInputKeyPath(*wine);
    if (!path)
        return Result<mirror::Key>::failure(path.reason());
    return mirror::sharedInputKey(*path, freshKey(), makeKeyFile);
}

DWORD WINAPI runInputLoop(void* side) {
    static_cast<InputSide*>(side)->loop->run(g_inputStop);
    return 0;
}

void sayInput(const std::string& line) {
    say("input: " + line);
}

// Areas bridged to /dev/shm under Wine: zero-copy or copy mode.
int runAreas(const BridgeOptions& options) {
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

    g_stoppedEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    SetConsoleCtrlHandler(onConsoleControl, TRUE);

    InputSide input;
    if (options.inputFrom) {
        int status = kStopped;
        const Result<mirror::Key> key = inputKey(options, status);
        if (!key) {
            fail(key.reason());
            return status;
        }
        input.auth = std::make_unique<CngAuthenticator>(*key);
        if (!input.auth->isValid()) {
            fail(input.auth->errorString());
            return kCannotRun;
        }
        if (const Verdict started = mirror::net::startup(); !started) {
            fail(started.reason());
            return kCannotRun;
        }
        // A hold of 40 ms is typed 40 ms long, not rounded up to the 15.6 ms system tick.
        timeBeginPeriod(1);
        input.keys = std::make_unique<KeyInjector>(options.inputWindow);
        input.player = std::make_unique<mirror::InputPlayer>(*input.keys, options.inputMaxHoldMs);
        input.loop = std::make_unique<mirror::InputBridgeLoop>(
            *input.auth, &cngNonce, *options.inputFrom, *input.player, sayInput);
        sayInput("typing what " + mirror::endpointName(*options.inputFrom) +
                 " sends while a program named *" + options.inputWindow + "* is in front");
        if (options.inputOnly()) {
            say("ready: typing for the server; Ctrl+C stops the bridge");
            input.loop->run(g_inputStop);
            timeEndPeriod(1);
            SetEvent(g_stoppedEvent.get());
            return kStopped;
        }
        input.thread.reset(CreateThread(nullptr, 0, runInputLoop, &input, 0, nullptr));
        if (!input.thread) {
            fail("cannot start typing: " + errorText(GetLastError()));
            return kCannotRun;
        }
    }

    const int status =
        !options.sendTo.empty() || options.receiveOn ? runMirror(options) : runAreas(options);
    if (input.thread) {
        g_inputStop = true;
        WaitForSingleObject(input.thread.get(), INFINITE);
        timeEndPeriod(1);
    }
    SetEvent(g_stoppedEvent.get());
    return status;
}
