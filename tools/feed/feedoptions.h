#pragma once

#include "flightdata/memorymodel.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zavrix {

// The command line of zavrix-feed.
struct FeedOptions {
    enum class Action {
        Feed,       // keep writing until a stop signal, then remove the area
        Once,       // write one record, leave the area in place
        Remove,     // remove the named area
        ListFields, // print the model's field table
        Replay,     // write a recording's records at their recorded times
        Help,
        Version,
    };

    Action action = Action::Feed;
    MemoryModel model = MemoryModel::OF;
    std::string areaName = "/FalconSharedMemoryArea";
    std::chrono::milliseconds interval{50};
    std::string valuesPath; // empty: no values file
    bool demo = false;
    std::optional<std::size_t> areaSize; // bytes; the record size when not given
    // --replay FILE: the recording; played at speed times its pace, from fromSeconds into the
    // flight, again from there at its end with loop.
    std::string replayPath;
    double speed = 1.0;
    double fromSeconds = 0.0;
    bool loop = false;
    // --refuse-live: an existing area no feed writes is left alone (it may be a simulator's).
    bool refuseLive = false;

    std::size_t effectiveAreaSize() const;
};

inline constexpr std::chrono::milliseconds kMaxFeedInterval{60000};
inline constexpr std::size_t kMaxAreaSize = 16 * 1024 * 1024; // bytes
inline constexpr double kMinReplaySpeed = 0.01;
inline constexpr double kMaxReplaySpeed = 100.0;

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// args without the program name. Throws UsageError with a message for the user.
FeedOptions parseFeedOptions(std::span<const std::string_view> args);

// The --help text.
std::string feedUsage();

} // namespace zavrix
