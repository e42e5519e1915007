// zavrix-mirror: mirrors the simulator's shared-memory areas from one machine to others.

#include "linux/mirroroptions.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace zavrix::mirror;

namespace {

enum ExitStatus { kStopped = 0, kCannotRun = 1, kBadCommandLine = 2 };

// Shared between the signal handler and the running loop, hence atomic.
std::atomic<bool> g_stop{false};

void onStopSignal(int) {
    g_stop = true;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Into a pipe or file stdout is fully buffered, and without the flush a line could stay unseen
    // for as long as the program runs.
    std::fflush(stdout);
}

int fail(const std::string& line, int status) {
    std::fputs(("zavrix-mirror: " + line + "\n").c_str(), stderr);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    auto parsed = parseMirrorOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed)
        return fail(parsed.reason() + " (see --help)", kBadCommandLine);
    MirrorOptions options = std::move(parsed).value();
    if (options.help) {
        std::fputs(mirrorHelpText().c_str(), stdout);
        return kStopped;
    }
    if (options.version) {
        say(std::string("zavrix-mirror ") + ZAVRIX_VERSION);
        return kStopped;
    }
    // Read after help and version, so both work with an unusable key file. getenv() gives null
    // when the variable is not set.
    const auto read = readKey(options.keyFile, std::getenv(kKeyEnvironmentVariable));
    if (!read)
        return fail(read.reason(), kBadCommandLine);
    const std::optional<Key>& key = *read;

    // sa_flags stays 0, without SA_RESTART, so a signal interrupts a blocking wait. SIGPIPE is
    // ignored so that writing to a closed connection gives an error instead of ending the process.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    if (options.mode == MirrorOptions::Mode::Receive) {
        options.receive.key = key;
        MirrorReceiver receiver(options.receive, say);
        // Listening is a step of its own, so that a failure gives kCannotRun and the lines below
        // are said only once the address is held.
        if (!receiver.listen())
            return fail(receiver.errorString(), kCannotRun);
        if (key)
            say("listening on " + receiver.listenAddress() + ", messages authenticated");
        else
            say("listening on " + receiver.listenAddress() +
                ": no key, so loopback only and messages not authenticated (--key-file or " +
                kKeyEnvironmentVariable + " to accept other machines)");
        if (!options.receive.prefix.empty())
            say("areas made as " + options.receive.prefix + "<the sender's name>, e.g. " +
                options.receive.prefix + "FalconSharedMemoryArea");
        receiver.run(g_stop);
        return kStopped;
    }
    options.send.key = key;
    if (!key)
        say("no key: the receivers must have none either, and only a receiver on their own "
            "loopback accepts that");
    // The sender has no step like listen() that can fail here, so this path ends in kStopped.
    runSender(options.send, say, g_stop);
    return kStopped;
}
