/*
 * Turns the command line into a FeedOptions in two stages. A loop over the arguments recognises
 * each option, takes its value, converts it into the matching field and notes the option's name in
 * a set. Once the loop is done, that set alone decides the action and which options may stand
 * together. A bad argument or combination leaves as a UsageError whose text is meant for the user,
 * so a caller gets either a checked result or no result.
 */
#include "feedoptions.h"

#include "common/nearestname.h"
#include "flightdata/flightrecord.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

namespace zavrix {
namespace {

constexpr std::size_t kMaxAreaNameLength = 255; // NAME_MAX for a shm_open name

// The whole text has to be the number: from_chars stops at the first character it can't use, so
// "50ms" leaves end short of the text's end and is refused. Leading spaces and a plus sign are
// refused too, and a number too big for T comes back as an error. Both bounds are inclusive.
template <class T> T wholeNumber(std::string_view option, std::string_view text, T low, T high) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
        value > high)
        throw UsageError(std::string(option) + " takes a whole number from " + std::to_string(low) +
                         " to " + std::to_string(high) + ", not \"" + std::string(text) + "\"");
    return value;
}

// The fixed format has no exponent, so "1e3" stops at the e and is refused as unread text.
// from_chars does accept "inf" and "nan", hence the isfinite test: NaN compares false with both
// bounds and would otherwise pass as in range.
double decimalNumber(std::string_view option, std::string_view text, double low, double high) {
    double value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value) || value < low || value > high) {
        // %g keeps the bounds short, "0.01" where std::to_string would give "0.010000", and two of
        // them fit the buffer easily.
        char range[64];
        std::snprintf(range, sizeof range, "from %g to %g", low, high);
        throw UsageError(std::string(option) + " takes a decimal number " + range + ", not \"" +
                         std::string(text) + "\"");
    }
    return value;
}

// Checks run on the finished name, after the slash is added: "feed" becomes "/feed", while an
// empty text becomes "/" and fails the length test. The slash counts towards the limit, leaving
// 254 characters for the rest. The message quotes the text as the user typed it.
std::string areaName(std::string_view text) {
    std::string name(text);
    if (name.empty() || name.front() != '/')
        name.insert(name.begin(), '/');
    if (name.size() < 2 || name.find('/', 1) != std::string::npos || name == "/." ||
        name == "/.." || name.size() > kMaxAreaNameLength)
        throw UsageError("--shm-name takes a name such as /FalconSharedMemoryArea: one leading "
                         "/, no other /, at most 255 characters, not \"" +
                         std::string(text) + "\"");
    return name;
}

} // namespace

// A size given as 0 is kept as 0; only an absent --size falls back to the model's record size.
std::size_t FeedOptions::effectiveAreaSize() const {
    return areaSize.value_or(recordSize(model));
}

// Arguments are handled from left to right and the first bad one throws. A repeated option is
// checked each time and the last value wins: --interval 10 --interval 20 gives 20 ms.
FeedOptions parseFeedOptions(std::span<const std::string_view> args) {
    // A name listed here also needs a branch in the chain below; without one its value would be
    // accepted and dropped.
    static const std::set<std::string_view> kTakesValue{"--model",  "--shm-name", "--interval",
                                                        "--values", "--size",     "--replay",
                                                        "--speed",  "--from"};
    static const std::set<std::string_view> kFlags{"--demo",   "--once", "--remove",
                                                   "--fields", "--help", "--version",
                                                   "-h",       "--loop", "--refuse-live"};
    FeedOptions options;
    // Names only, without values or order; repeats collapse. The views point into args or at
    // literals, so the set must not outlive this call.
    std::set<std::string_view> given;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view option = args[i];
        std::optional<std::string_view> value;
        // Splits at the first equals sign, so --values=a=b names the file "a=b", and --values=
        // gives a value that is present but empty. Single-dash arguments are not split: "-h=1"
        // stays whole and ends up as an unknown option.
        if (const auto equals = option.find('=');
            option.starts_with("--") && equals != std::string_view::npos) {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
        }
        if (kFlags.contains(option)) {
            if (value)
                throw UsageError(std::string(option) + " takes no value");
            // Both spellings are stored as --help, so the later test needs to look for one name
            // only.
            given.insert(option == "-h" ? "--help" : option);
            continue;
        }
        if (!kTakesValue.contains(option)) {
            if (!option.starts_with("-"))
                throw UsageError("unexpected argument \"" + std::string(option) + "\"");
            // Compared without the dashes, which every option shares.
            const auto bare = [](std::string_view name) {
                const std::size_t start = name.find_first_not_of('-');
                // For an argument of dashes alone the search finds nothing, and substr with npos
                // would throw std::out_of_range.
                return start == std::string_view::npos ? std::string_view() : name.substr(start);
            };
            std::vector<std::string_view> known;
            // The braces copy both sets, but the names in them are views of string literals, so
            // known stays valid after the copies are gone.
            for (const auto& names : {kTakesValue, kFlags}) {
                for (const std::string_view name : names)
                    known.push_back(bare(name));
            }
            std::string message = "unknown option \"" + std::string(option) + "\"";
            // The dashes were stripped for the comparison and are put back here: "h" is the only
            // one-letter name and gets one dash, the others two.
            if (const std::string_view near = nearestName(bare(option), known); !near.empty())
                message += "; did you mean " + std::string(near.size() == 1 ? "-" : "--") +
                           std::string(near) + "?";
            throw UsageError(message);
        }
        if (!value) {
            if (i + 1 == args.size())
                throw UsageError(std::string(option) + " needs a value");
            // The next argument is taken whatever it looks like, so "--values --demo" reads a file
            // called "--demo". Advancing i keeps the loop from treating the value as an option.
            value = args[++i];
        }
        given.insert(option);
        if (option == "--model") {
            const auto model = modelFromCode(*value);
            if (!model)
                throw UsageError("--model takes OF, BMS2 or AF, not \"" + std::string(*value) +
                                 "\"");
            options.model = *model;
        } else if (option == "--shm-name") {
            options.areaName = areaName(*value);
        } else if (option == "--interval") {
            // The lower bound of 1 matters to the feed loop: with 0 the deadline would always have
            // passed, and waitForStop returns then without looking for a stop signal.
            options.interval = std::chrono::milliseconds(
                wholeNumber<long long>(option, *value, 1, kMaxFeedInterval.count()));
        } else if (option == "--values") {
            // An empty valuesPath means that there is no values file, so an empty name has to be
            // refused here or the option would be silently ignored.
            if (value->empty())
                throw UsageError("--values needs a file name");
            options.valuesPath = std::string(*value);
        } else if (option == "--replay") {
            if (value->empty())
                throw UsageError("--replay needs a recording's file name");
            options.replayPath = std::string(*value);
        } else if (option == "--speed") {
            // The replay divides recorded times by this, so it must stay above zero. At 0.01 a gap
            // of one second lasts 100 seconds, at 100 it lasts 10 ms.
            options.speed = decimalNumber(option, *value, kMinReplaySpeed, kMaxReplaySpeed);
        } else if (option == "--from") {
            // The replay converts this to whole microseconds; the upper bound gives 1e15, well
            // within 64 bits.
            options.fromSeconds = decimalNumber(option, *value, 0, 1e9);
        } else if (option == "--size") {
            // Parsed as a signed type so that "-1" is read as a number and fails the lower bound;
            // after the check the cast can't change the value.
            options.areaSize = static_cast<std::size_t>(
                wholeNumber<long long>(option, *value, 0, static_cast<long long>(kMaxAreaSize)));
        }
    }

    // Answered before any combination is checked, so --help works beside options that would
    // otherwise clash, and it wins over --version. An unknown option or bad value has already
    // thrown by now.
    if (given.contains("--help")) {
        options.action = FeedOptions::Action::Help;
        return options;
    }
    if (given.contains("--version")) {
        options.action = FeedOptions::Action::Version;
        return options;
    }
    options.demo = given.contains("--demo");

    // Takes the allowed names by value so that it can add the action itself. The set is sorted, so
    // the option named in the message is the first alphabetically, not the first typed.
    const auto onlyWith = [&](std::string_view action, std::set<std::string_view> allowed) {
        allowed.insert(action);
        for (const auto option : given) {
            if (!allowed.contains(option))
                throw UsageError(std::string(action) + " cannot be combined with " +
                                 std::string(option));
        }
    };
    options.loop = given.contains("--loop");
    options.refuseLive = given.contains("--refuse-live");
    // Runs before the action is chosen, so "--remove --speed 2" is told that --speed needs
    // --replay, not that the two can't be combined.
    for (const std::string_view replayOnly : {"--speed", "--from", "--loop"}) {
        if (given.contains(replayOnly) && !given.contains("--replay"))
            throw UsageError(std::string(replayOnly) + " needs --replay FILE");
    }
    // The order of these branches settles which option a clash is blamed on: --once with --remove
    // is reported as --remove not combining with --once.
    if (given.contains("--replay")) {
        // The recording says the model, the record and the times.
        onlyWith("--replay", {"--shm-name", "--speed", "--from", "--loop", "--refuse-live"});
        options.action = FeedOptions::Action::Replay;
    } else if (given.contains("--remove")) {
        onlyWith("--remove", {"--shm-name"});
        options.action = FeedOptions::Action::Remove;
    } else if (given.contains("--fields")) {
        onlyWith("--fields", {"--model"});
        options.action = FeedOptions::Action::ListFields;
    } else if (given.contains("--once")) {
        // --interval is left out because a single write has no period.
        onlyWith("--once",
                 {"--model", "--shm-name", "--values", "--demo", "--size", "--refuse-live"});
        options.action = FeedOptions::Action::Once;
    }
    // With none of the four action options given, the action keeps its default, Feed. No
    // combination check is needed there, since the replay-only options were refused above.
    return options;
}

// The limits and defaults are typed out in this text, so a change to kMaxFeedInterval,
// kMaxAreaSize, the speed bounds or a FeedOptions default has to be repeated here. Being a raw
// string, it shows backslashes as they stand and ends at the first closing parenthesis followed by
// a double quote.
std::string feedUsage() {
    return R"(Usage: zavrix-feed [options]

Stands in for the flight simulator: creates the shared-memory area, keeps writing a
flight-data record into it and removes the area again when stopped (Ctrl+C, SIGTERM or
SIGHUP). An area of that name that already exists is reused and resized, as the simulator
would; it is removed at the end all the same. While it writes an area, the feed holds a shared
lock on it (fcntl F_OFD_SETLK), which ends with the feed even when it crashes: that is how
zavrix-server --web-replay and --refuse-live tell a feed's area from a simulator's.

Options:
  --model OF|BMS2|AF  record layout to write (default OF: 1948 bytes; BMS2: 1320 bytes;
                      AF is laid out like OF)
  --shm-name NAME     area name (default /FalconSharedMemoryArea); a missing leading / is
                      added
  --interval MS       write the record every MS milliseconds, 1 to 60000 (default 50)
  --values FILE       take field values from FILE, re-reading it whenever it changes
  --demo              write an animated demo flight; with --values, the file's fields are
                      written over the demo's
  --once              write one record and exit, leaving the area in place
  --remove            remove the area named by --shm-name and exit
  --size BYTES        make the area BYTES long instead of the record's size, 0 to 16777216;
                      a shorter area gets the start of the record, a longer one zeros after it
  --fields            list the fields of the model's record (name, type, offset, bytes)
  --replay FILE       write the records of a recording (zavrix-server --record) at their
                      recorded times, the area sized for the recorded model, then remove
                      the area; a damaged part of the file is said and skipped
  --speed X           with --replay: play X times as fast, 0.01 to 100 (default 1)
  --from SECONDS      with --replay: start this far into the flight
  --loop              with --replay: start again at the end, until stopped
  --refuse-live       leave an existing area alone unless another zavrix-feed writes it:
                      without it such an area is taken over, even a running simulator's
  -h, --help          show this help
  --version           show the version

Without --values or --demo every field is zero.

Values file: one Field=value per line; blank lines and # comments are skipped.
  KIAS=350.5            32-bit float: decimal (3e4, inf, nan too), never locale-dependent;
  ShipDown=0x7fc00001   or 0x and up to 8 hex digits for the exact bit pattern
  LightBits=0x80000001  32-bit integer: decimal -2147483648 to 2147483647, or 0x and up to
                        8 hex digits for the bit pattern
  DEDLines="UHF\0\n"    text in double quotes, at most 130 bytes, NUL-padded to 130;
                        escapes \n \r \t \0 (one NUL) \\ \" \xNN (any byte)
  Bearing=0.5/1/1.5     array elements from element 0 on, separated by /
  Bearing[40]=3.1       array elements from element 40 on (OF/AF: 0 to 40, BMS2: 0 to 20)
A field the model's record lacks (NozzlePos2 in OF, RWRObjectSpare in BMS2) is an error.

Exit status: 0 done; 1 the area could not be created, written or removed, or the recording
was damaged or could not be read; 2 bad options or values file.
)";
}

} // namespace zavrix
