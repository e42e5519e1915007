/*
 * Turns the program's arguments into a MirrorOptions in two passes and holds the help text. The
 * first pass checks the options' values and stores them in the send half, the receive half or
 * both, while the other arguments are collected in order. The second pass takes the first
 * collected word as the command and the rest as endpoints, and refuses options that belong to the
 * other command. Options may therefore stand before or after the command. The first fault ends
 * parsing with a reason instead of a result.
 */
#include "linux/mirroroptions.h"

#include "core/commandline.h"

#include "common/wholenumber.h"

namespace zavrix::mirror {
namespace {

// Upper end of --period in both the check and its message; the help text repeats the number as
// plain text, so change both together.
constexpr int kMaxPeriodMs = 1000;

} // namespace

Result<MirrorOptions> parseMirrorOptions(const std::vector<std::string>& args) {
    const auto refuse = [](std::string message) {
        return Result<MirrorOptions>::failure(std::move(message));
    };
    MirrorOptions options;
    std::vector<std::string> positional;
    // periodMs already holds a default of 2, so its value cannot tell whether --period was given;
    // receive needs to know in order to refuse it.
    bool periodGiven = false;
    for (ArgumentCursor arg(args); arg.next();) {
        const std::string_view option = arg.option();
        if (option == "-h" || option == "--help") {
            options.help = true;
        } else if (option == "--version") {
            options.version = true;
        } else if (option == "--area") {
            const auto text = arg.value();
            if (!text)
                return refuse("--area needs NAME or NAME:SIZE");
            AreaSpec area;
            std::string_view name = *text;
            // Split at the last colon: Area:4096 gives the name Area and size 4096, while A:B:64
            // gives the name A:B, which checkAreaName() then judges. Without a colon the whole
            // text is the name and maxSize stays 0, the whole area.
            if (const auto colon = text->rfind(':'); colon != std::string_view::npos) {
                name = text->substr(0, colon);
                // The size starts at 1 because 0 in AreaSpec means no limit.
                const auto size = readWholeNumber(text->substr(colon + 1), 1, kMaxAreaSize);
                if (!size)
                    return refuse("--area " + std::string(*text) + ": the size is 1 to " +
                                  std::to_string(kMaxAreaSize) + " bytes");
                area.maxSize = static_cast<std::uint32_t>(*size);
            }
            if (const Verdict verdict = checkAreaName(name); !verdict)
                return refuse("--area: " + verdict.reason());
            area.name = name;
            // Only names are compared, so Area:10 followed by Area:20 is refused too rather than
            // the later size winning.
            for (const auto& other : options.send.areas)
                if (other.name == area.name)
                    return refuse("--area " + area.name + " is given twice");
            // Tested before the push, so the list never grows past kMaxAreas.
            if (options.send.areas.size() >= kMaxAreas)
                return refuse("at most " + std::to_string(kMaxAreas) + " areas");
            options.send.areas.push_back(area);
        } else if (option == "--period") {
            const auto text = arg.value();
            // A missing value becomes empty text, so it shares the refusal of a number out of
            // range.
            const auto period = readWholeNumber(text.value_or(""), 1, kMaxPeriodMs);
            if (!period)
                return refuse("--period needs milliseconds, 1 to " + std::to_string(kMaxPeriodMs));
            options.send.periodMs = static_cast<int>(*period);
            periodGiven = true;
        } else if (option == "--shm-dir") {
            const auto text = arg.value();
            if (!text || !text->starts_with('/'))
                return refuse("--shm-dir needs an absolute folder");
            // Trailing slashes go, since the area classes add their own: /dev/shm// becomes
            // /dev/shm. The size test keeps a lone / from becoming empty.
            std::string folder(*text);
            while (folder.size() > 1 && folder.back() == '/')
                folder.pop_back();
            // The command may not have been read yet, so both halves get the folder.
            options.send.folder = options.receive.folder = folder;
        } else if (option == "--as-prefix") {
            const auto text = arg.value();
            if (!text)
                return refuse("--as-prefix needs a PREFIX, e.g. Mirror-");
            if (const Verdict verdict = checkAreaPrefix(*text); !verdict)
                return refuse("--as-prefix: " + verdict.reason());
            options.receive.prefix = *text;
        } else if (option == "--key-file") {
            const auto text = arg.value();
            if (!text || text->empty())
                return refuse("--key-file needs a file");
            // Only the path is kept here; the file is not opened, and neither config's key is set.
            options.keyFile = *text;
        } else if (option.starts_with("-") && option.size() > 1) {
            return refuse("unknown option \"" + arg.argument() + "\"");
        } else {
            positional.push_back(arg.argument());
        }
    }
    // Tested after the loop, so --help beside a bad option is still refused, but no command is
    // needed. The mode returned here is just the default and says nothing.
    if (options.help || options.version)
        return options;
    if (positional.empty())
        return refuse("say send HOST[:PORT] or receive [ADDRESS:]PORT");
    if (positional[0] == "send") {
        options.mode = MirrorOptions::Mode::Send;
        if (positional.size() < 2)
            return refuse("send needs at least one receiver, HOST[:PORT]");
        // Index 0 is the command itself; each later word is one receiver, and a single bad one
        // refuses the whole line.
        for (std::size_t i = 1; i < positional.size(); ++i) {
            const auto endpoint = readEndpoint(positional[i], HostRule::Connect);
            if (!endpoint)
                return refuse("\"" + positional[i] +
                              "\" is not HOST or HOST:PORT (port 1 to 65535)");
            options.send.receivers.push_back(*endpoint);
        }
        // The option loop accepts --as-prefix without knowing the command, so the mismatch can
        // only be caught here.
        if (!options.receive.prefix.empty())
            return refuse("--as-prefix belongs to receive: the sender sends the "
                          "areas under their own names");
        // Filled in only after all options are read, so that naming areas replaces the default
        // instead of adding to it. The 0 sends the area whole.
        if (options.send.areas.empty())
            options.send.areas.push_back({"FalconSharedMemoryArea", 0});
    } else if (positional[0] == "receive") {
        options.mode = MirrorOptions::Mode::Receive;
        // Exactly the command and one endpoint: both a missing port and a second address end here.
        if (positional.size() != 2)
            return refuse("receive takes one [ADDRESS:]PORT");
        const auto endpoint = readEndpoint(positional[1], HostRule::Listen);
        if (!endpoint)
            return refuse("\"" + positional[1] +
                          "\" is not PORT or ADDRESS:PORT (port 1 to 65535)");
        options.receive.listen = *endpoint;
        if (!options.send.areas.empty() || periodGiven)
            return refuse("--area and --period belong to send: the receiver makes "
                          "the areas the sender names");
    } else {
        return refuse("unknown command \"" + positional[0] + "\"; say send or receive");
    }
    return options;
}

// The limits and defaults in this text are typed by hand, such as 1 to 1000 ms and default 2; they
// must follow kMaxPeriodMs and the config structs when those change.
std::string mirrorHelpText() {
    return R"(Usage: zavrix-mirror send HOST[:PORT]... [--area NAME[:SIZE]]... [--period MS] [--key-file FILE]
  or:  zavrix-mirror receive [ADDRESS:]PORT [--as-prefix PREFIX] [--key-file FILE]

Mirrors the simulator's shared-memory areas to other machines. send follows the areas in
/dev/shm and keeps every receiver up to date (changes as they happen, a whole snapshot on
connect and every 5 s); receive makes them in /dev/shm under the same names, so that
zavrix-server and any other reader there see them as if the simulator ran on that machine. An
area is removed from the receiver when the sender says it is gone or nothing came for 2 s.

Options:
  --area NAME[:SIZE]  send the area NAME, at most SIZE bytes of it (repeatable; default:
                      FalconSharedMemoryArea, whole)
  --period MS         how often the sender looks for changes, 1 to 1000 ms (default 2)
  --as-prefix PREFIX  receive: make every area as PREFIX + the sender's name (e.g. Mirror-:
                      Mirror-FalconSharedMemoryArea), to try the mirror on one machine
                      without overwriting the sender's own areas; letters, digits, '_', '-'
                      and '.', at most 64
  --key-file FILE     the pre-shared key: 64 hexadecimal characters (32 random bytes), e.g.
                      made by: (umask 077; openssl rand -hex 32 > FILE). A file its group or
                      others may read is refused (chmod 600 FILE). ZAVRIX_MIRROR_KEY may
                      hold the key instead. Both ends need the same key; without one the
                      receiver listens on loopback only.
  --shm-dir DIR       the folder of the areas (default /dev/shm; for tests)
  --version           show the version
  -h, --help          show this help

PORT defaults to 41001 for send. Exit status: 0 stopped, 1 cannot run, 2 bad command line.
)";
}

} // namespace zavrix::mirror
