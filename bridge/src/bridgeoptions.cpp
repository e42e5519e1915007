/*
 * Turns the command line into a BridgeOptions, or into a refusal worded for the user. One pass
 * over the arguments checks each value by itself and stops at the first bad one. Rules that join
 * several options are checked only after that pass, so the order on the line does not matter. The
 * defaults come last, because the rules must see only what was really given. Throughout, sizeGiven
 * runs beside options.areas, one entry per area, and decides which areas take the --size value.
 */
#include "src/bridgeoptions.h"

#include "core/commandline.h"
#include "core/inputlink.h"
#include "core/mirrorprotocol.h"

#include "common/wholenumber.h"

#include <algorithm>

namespace zavrix::bridge {
namespace {

// Built from the same constant the readers are bounded by, so the refusals of --area and --size
// always quote the real limit: "1 to 268435456 bytes".
std::string sizeRange() {
    return "1 to " + std::to_string(kMaxAreaSize) + " bytes";
}

} // namespace

// The limit is written down twice, here and in the mirror's protocol; changing one alone stops the
// build.
static_assert(kMaxAreaNameLength == mirror::kMaxAreaNameLength,
              "the bridge takes exactly the area names the mirror carries");

// Refuses "a/b" here with its own message. A name without a slash, the empty one included, goes on
// to the mirror's check, whose verdict is returned as it is.
Verdict checkAreaName(std::string_view name) {
    // Said first in the bridge's own words: a path is the likeliest mistake on its command line.
    if (!name.empty() && name.find_first_of("/\\") != std::string_view::npos)
        return Verdict::failure("\"" + std::string(name) +
                                "\": an area name cannot contain / or \\");
    // The rest is the mirror's rule, which the bridge's areas must meet to be mirrored.
    return mirror::checkAreaName(name);
}

// Of an option given twice, the last one counts, except that --area and --send add to their lists.
// Success means that the line is consistent, not that an area, a key file or a host can be
// reached: nothing is opened here.
Result<BridgeOptions> parseOptions(const std::vector<std::string>& args) {
    const auto refuse = [](std::string message) {
        return Result<BridgeOptions>::failure(std::move(message));
    };
    BridgeOptions options;
    // Empty until --size is met, so that "not given" stays apart from a --size equal to the
    // default.
    std::optional<std::uint32_t> defaultSize;
    // Areas named without a size take --size, wherever it stands on the line.
    std::vector<bool> sizeGiven;
    // inputWindow and inputMaxHoldMs start with defaults, so their values cannot show whether the
    // user set them; this flag does, for the check after the loop.
    bool inputDetailGiven = false;

    for (mirror::ArgumentCursor arg(args); arg.next();) {
        const std::string_view option = arg.option();
        if (option == "-h" || option == "--help") {
            // Only noted: parsing goes on, so a bad option after --help is still refused.
            options.help = true;
        } else if (option == "--version") {
            options.version = true;
        } else if (option == "--area") {
            const auto text = arg.value();
            if (!text)
                return refuse("--area needs NAME or NAME:SIZE");
            AreaRequest area;
            std::string_view name = *text;
            bool withSize = false;
            // The last colon parts name and size: "Foo:4096" gives Foo and 4096, while "A:B:10"
            // leaves "A:B" for the name check to judge. Without a colon the whole text is the name
            // and the area keeps kDefaultAreaSize for now.
            if (const auto colon = text->rfind(':'); colon != std::string_view::npos) {
                name = text->substr(0, colon);
                const auto size = readWholeNumber(text->substr(colon + 1), 1, kMaxAreaSize);
                if (!size)
                    return refuse("--area " + std::string(*text) + ": the size is " + sizeRange());
                // The reader has already held the number to kMaxAreaSize, so the cast to 32 bits
                // loses nothing.
                area.size = static_cast<std::uint32_t>(*size);
                withSize = true;
            }
            if (const Verdict verdict = checkAreaName(name); !verdict)
                return refuse("--area: " + verdict.reason());
            area.name = name;
            // Compares names alone, since the == of AreaRequest compares sizes too: "A:100" and
            // "A:200" would pass as different, yet both would want the same /dev/shm file.
            const auto sameName = [&](const AreaRequest& other) { return other.name == area.name; };
            if (std::any_of(options.areas.begin(), options.areas.end(), sameName))
                return refuse("--area " + area.name + " is given twice");
            options.areas.push_back(area);
            // Pushed together with the area, so that entry i of both lists speaks of the same one.
            sizeGiven.push_back(withSize);
        } else if (option == "--size") {
            const auto text = arg.value();
            // A missing value goes through the same reader as a bad one, so a single refusal
            // answers both.
            const auto size = readWholeNumber(text.value_or(""), 1, kMaxAreaSize);
            if (!size)
                return refuse("--size needs a number of bytes, " + sizeRange());
            defaultSize = static_cast<std::uint32_t>(*size);
        } else if (option == "--period") {
            const auto text = arg.value();
            const auto period = readWholeNumber(text.value_or(""), 1, kMaxPeriodMs);
            if (!period)
                return refuse("--period needs milliseconds, 1 to " + std::to_string(kMaxPeriodMs));
            options.periodMs = static_cast<int>(*period);
        } else if (option == "--shm-dir") {
            const auto text = arg.value();
            if (!text || !text->starts_with('/'))
                return refuse("--shm-dir needs an absolute Linux folder");
            options.shmDir = *text;
            // Trailing slashes go, so that a path can be joined with one of its own: "/tmp/x//"
            // becomes "/tmp/x". The length test keeps "/" itself from becoming empty.
            while (options.shmDir.size() > 1 && options.shmDir.back() == '/')
                options.shmDir.pop_back();
        } else if (option == "--send") {
            const auto text = arg.value();
            // Read as something to connect to, so a host is needed; --receive uses the listening
            // rule, where a port alone will do.
            const auto endpoint = mirror::readEndpoint(text.value_or(""), HostRule::Connect);
            if (!endpoint)
                return refuse("--send needs HOST or HOST:PORT (port 1 to 65535)");
            options.sendTo.push_back(*endpoint);
        } else if (option == "--receive") {
            const auto text = arg.value();
            const auto endpoint = mirror::readEndpoint(text.value_or(""), HostRule::Listen);
            if (!endpoint)
                return refuse("--receive needs PORT or ADDRESS:PORT (port 1 to 65535)");
            options.receiveOn = *endpoint;
        } else if (option == "--as-prefix") {
            const auto text = arg.value();
            if (!text)
                return refuse("--as-prefix needs a PREFIX, e.g. Mirror-");
            if (const Verdict verdict = mirror::checkAreaPrefix(*text); !verdict)
                return refuse("--as-prefix: " + verdict.reason());
            options.receivePrefix = *text;
        } else if (option == "--input") {
            const auto text = arg.value();
            // Read twice because the endpoint always has some port and cannot tell whether the
            // user wrote it; split can. So "pc" gets kDefaultInputPort below, while "pc:5000"
            // keeps 5000.
            const auto split = readHostPort(text.value_or(""), HostRule::Connect);
            auto endpoint = mirror::readEndpoint(text.value_or(""), HostRule::Connect);
            if (!split || !endpoint || endpoint->host.empty())
                return refuse("--input needs the server's HOST or HOST:PORT (port 1 to 65535)");
            if (!split->port)
                endpoint->port = mirror::kDefaultInputPort;
            options.inputFrom = *endpoint;
        } else if (option == "--input-window") {
            const auto text = arg.value();
            if (!text || text->empty() || text->size() > kMaxInputWindowLength)
                return refuse("--input-window needs part of the simulator's program name, 1 to " +
                              std::to_string(kMaxInputWindowLength) + " characters");
            options.inputWindow = *text;
            inputDetailGiven = true;
        } else if (option == "--input-max-hold") {
            const auto text = arg.value();
            const auto seconds = readWholeNumber(text.value_or(""), 1, kMaxInputMaxHoldS);
            if (!seconds)
                return refuse("--input-max-hold needs seconds, 1 to " +
                              std::to_string(kMaxInputMaxHoldS));
            // Widened before multiplying, so the product is worked out in 64 bits; the longest
            // hold, 600 s, becomes 600000 ms.
            options.inputMaxHoldMs = static_cast<std::int64_t>(*seconds) * 1000;
            inputDetailGiven = true;
        } else if (option == "--key-file") {
            const auto text = arg.value();
            if (!text || text->empty())
                return refuse("--key-file needs a file");
            options.keyFile = *text;
        } else {
            return refuse("unknown option \"" + arg.argument() + "\"");
        }
    }
    // From here on the options are checked against each other.
    if (!options.sendTo.empty() && options.receiveOn)
        return refuse("--send and --receive cannot be used together");
    // Must come before the default area is added below, or a plain --receive would be refused as
    // if it had an --area.
    if (options.receiveOn && !options.areas.empty())
        return refuse("--area belongs to --send: the receiver makes the areas the sender "
                      "names");
    if (!options.receivePrefix.empty() && !options.receiveOn)
        return refuse("--as-prefix belongs to --receive");
    if (!options.keyFile.empty() && options.sendTo.empty() && !options.receiveOn &&
        !options.inputFrom)
        return refuse("--key-file needs --send, --receive or --input");
    if (inputDetailGiven && !options.inputFrom)
        return refuse("--input-window and --input-max-hold belong to --input");
    // Taken before the default area goes in; afterwards the list is never empty, and inputOnly()
    // could never be true.
    options.areasGiven = !options.areas.empty();
    // Uses only sizes written with an area, never --size. With "--area A:100 --area B --size 500",
    // sendSizes is {100, 0}, while the areas end up as 100 and 500 bytes.
    for (std::size_t i = 0; i < options.areas.size(); ++i)
        options.sendSizes.push_back(sizeGiven[i] ? options.areas[i].size : 0);

    // Also happens with --receive or --input alone, so a filled areas list does not prove that
    // anyone asked for an area; areasGiven tells. All three lists grow together to keep their
    // entries matched.
    if (options.areas.empty()) {
        options.areas.push_back({kDefaultAreaName, kDefaultAreaSize});
        sizeGiven.push_back(false);
        options.sendSizes.push_back(0);
    }
    // Runs after the default area is in place, so that "--size 4096" alone gives that area 4096
    // bytes.
    if (defaultSize) {
        for (std::size_t i = 0; i < options.areas.size(); ++i)
            if (!sizeGiven[i])
                options.areas[i].size = *defaultSize;
    }
    return options;
}

// The limits, defaults and ports stand here as plain text, so a change to a constant in
// bridgeoptions.h must be repeated by hand. The raw string prints its line breaks and indentation
// as they stand.
std::string helpText() {
    return R"(Usage: zavrix-bridge.exe [--area NAME[:SIZE]]... [--size BYTES] [--period MS]
       zavrix-bridge.exe --send HOST[:PORT]... [--area NAME[:SIZE]]... [--key-file FILE]
       zavrix-bridge.exe --receive [ADDRESS:]PORT [--as-prefix PREFIX] [--key-file FILE]
       zavrix-bridge.exe --input HOST[:PORT] [--input-window NAME] [--key-file FILE]

Makes a simulator's shared-memory areas, which live inside Wine, visible to Linux programs
as /dev/shm/NAME (the area zavrix-server reads). Run it in the simulator's Wine prefix, with
the simulator's Wine or Proton.

Started before the simulator, it creates each area itself over the /dev/shm file, so the
simulator writes straight into /dev/shm (zero-copy). Started after the simulator, it copies
the simulator's area into /dev/shm every MS milliseconds, from the simulator's first write on.
When the simulator leaves, the bridge creates the area again, ready for a zero-copy start.
It leaves alone another user's file, a FIFO or a folder at /dev/shm/NAME.

Options:
  --area NAME[:SIZE]  bridge the area NAME, SIZE bytes long (repeatable; default:
                      FalconSharedMemoryArea). A name has letters, digits, '_', '-', '.'.
  --size BYTES        size of the areas named without one (default 65536). A simulator
                      that finds the area already there cannot map more than this.
  --period MS         copy interval in copy mode, 1 to 1000 ms (default 2)
  --shm-dir DIR       the Linux folder for the areas (default /dev/shm; for tests)

Mirroring to another PC (natively on Windows, or under Wine):
  --send HOST[:PORT]  send the simulator's areas to zavrix-mirror receive, zavrix-server
                      --mirror-listen or another zavrix-bridge.exe --receive (repeatable;
                      port 41001 by default). Only reads the areas; a bridge in its usual
                      mode is what makes them visible to Linux on this machine.
  --receive [ADDRESS:]PORT
                      make the areas a sender sends as named Windows areas on this PC, for
                      Windows cockpit tools. Without a key on loopback only.
  --as-prefix PREFIX  with --receive: make them as PREFIX + the sender's names (e.g.
                      Mirror-FalconSharedMemoryArea), beside the sender on one PC
  --key-file FILE     the pre-shared key, 64 hexadecimal characters (ZAVRIX_MIRROR_KEY may
                      hold it instead); both ends need the same

Typing for the server (the cockpit's controls pressed from a panel, a tablet or a script):
  --input HOST[:PORT] connect to zavrix-server --input-listen (port 41002 by default) and
                      type the keys it sends into the simulator, as scan codes that its
                      window and DirectInput both see. Alone, the bridge only types; with
                      --area, --send or --receive it does that too. Without --key-file or
                      ZAVRIX_MIRROR_KEY, under Wine, it shares ~/.config/zavrix/input.key
                      with the server on this PC (made by whichever starts first).
  --input-window NAME type only while the window in front belongs to a program whose file
                      name contains NAME, in any case (default: falcon); otherwise a key
                      is dropped and the server told "the simulator is not in front"
  --input-max-hold SECONDS
                      no key is held longer (1 to 600, default 10); every key held is
                      also let go when the link to the server drops or the bridge stops
  -h, --help          show this help
  --version           show the version

Stop it with Ctrl+C. It removes the files it created unless a simulator still holds the
area. Exit status: 0 stopped, 1 cannot run (not under Wine, /dev/shm not writable, an area
cannot be made or its name holds something not to replace), 2 bad command line.
)";
}

} // namespace zavrix::bridge
