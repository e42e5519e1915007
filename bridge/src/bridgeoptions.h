#pragma once

// The bridge's command line. Plain C++ without Win32, so that the Linux tests can check it too.

#include "core/mirrorprotocol.h"

#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavrix::bridge {

inline constexpr std::uint32_t kDefaultAreaSize = 64 * 1024;
// Far above any record of this simulator family; keeps a typo from filling /dev/shm (RAM).
inline constexpr std::uint32_t kMaxAreaSize = 256u * 1024 * 1024;
// /dev/shm allows 255 bytes per file name; Windows object names allow a little more. Shorter
// still, so that the name fits either with room to spare.
inline constexpr std::size_t kMaxAreaNameLength = 200;
inline constexpr int kDefaultPeriodMs = 2;
inline constexpr int kMaxPeriodMs = 1000;
inline constexpr const char* kDefaultAreaName = "FalconSharedMemoryArea";
inline constexpr const char* kDefaultShmDir = "/dev/shm";
inline constexpr const char* kDefaultInputWindow = "falcon";
inline constexpr int kDefaultInputMaxHoldS = 10;
inline constexpr int kMaxInputMaxHoldS = 600;
inline constexpr std::size_t kMaxInputWindowLength = 100;

struct AreaRequest {
    std::string name;
    std::uint32_t size = kDefaultAreaSize;
    friend bool operator==(const AreaRequest&, const AreaRequest&) = default;
};

struct BridgeOptions {
    std::vector<AreaRequest> areas;
    int periodMs = kDefaultPeriodMs;
    std::string shmDir = kDefaultShmDir;
    bool help = false;
    bool version = false;
    // Mirroring to other machines instead of bridging: --send HOST[:PORT] (repeatable) or
    // --receive [ADDRESS:]PORT.
    std::vector<mirror::Endpoint> sendTo;
    std::optional<mirror::Endpoint> receiveOn;
    // --as-prefix with --receive: the areas made as this + the sender's names.
    std::string receivePrefix;
    std::string keyFile;
    // Per area, the size given with it for --send (0: the simulator's whole area).
    std::vector<std::uint32_t> sendSizes;
    // --area was given: with --input alone the bridge only types.
    bool areasGiven = false;
    // Typing for the server: --input HOST[:PORT] (port 41002 by default), into the program
    // whose executable's name contains inputWindow, no key held longer than inputMaxHoldMs.
    std::optional<mirror::Endpoint> inputFrom;
    std::string inputWindow = kDefaultInputWindow;
    std::int64_t inputMaxHoldMs = kDefaultInputMaxHoldS * 1000;
    // --input and nothing else to do: no areas bridged, mirrored or received.
    bool inputOnly() const { return inputFrom && !areasGiven && sendTo.empty() && !receiveOn; }
};

// args without the program name. The reason names the option it is about.
Result<BridgeOptions> parseOptions(const std::vector<std::string>& args);

// Whether name can be an area name: it becomes a file name under /dev/shm and a Windows object
// name.
Verdict checkAreaName(std::string_view name);

std::string helpText();

} // namespace zavrix::bridge
