#pragma once

#include "src/areafile.h"
#include "src/bridgeoptions.h"
#include "src/errortext.h"
#include "src/ownedhandle.h"
#include "src/winehost.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace zavrix::bridge {

// One area between the simulator (a Windows named file mapping inside the wineserver) and its
// Linux file /dev/shm/NAME.
//
// Zero-copy: the named mapping is ours, backed by the Linux file, so a simulator that opens the
// name writes straight into the file. Copying: the simulator made the name first (its mapping
// lives in Wine's memory only), so we copy its bytes into the file every tick: only once the
// simulator has written something, and only a copy the area still matches after it, so that no
// record the simulator never wrote reaches Linux. A simulator that leaves in copy mode would
// leave us the last handle on its mapping, so we let go and make the name ours again over the
// same file.
class AreaBridge {
public:
    using Say = std::function<void(const std::string&)>;
    enum class Mode { None, ZeroCopy, Copying };

    // How often we ask whether the simulator has left (ms).
    static constexpr ULONGLONG kDepartureCheckMs = 50;
    // How often an area we could not make again is retried (ms).
    static constexpr ULONGLONG kRetryMs = 1000;

    AreaBridge(const WineHost& wine, AreaRequest request, std::string linuxPath,
               std::wstring windowsPath, Say say);
    ~AreaBridge();
    AreaBridge(const AreaBridge&) = delete;
    AreaBridge& operator=(const AreaBridge&) = delete;

    // Makes the area, or finds the simulator's. False, with error set, when neither works.
    bool start(std::string& error);
    // Called every period: copies in copy mode, notices the simulator leaving.
    void tick(ULONGLONG nowMs);
    // Lets go; removes the Linux file unless a simulator still holds the area.
    void stop();

    Mode mode() const { return m_mode; }
    const std::string& name() const { return m_request.name; }

private:
    bool mapTarget(std::string& error);
    void unmapTarget();
    enum class Occasion { Start, SimulatorLeft };
    // Makes the name ours over the file, or finds that the simulator has just made it.
    bool createName(std::string& error, Occasion occasion);
    bool adopt(OwnedHandle mapping, std::string& error);
    bool isOurFile(const void* view) const;
    // Brings the file up to date with the simulator's area; gives the file its name with the
    // first data. False, with error set, only when the name cannot be taken.
    bool copySource(std::string& error);
    // Copies the simulator's area into m_snapshot until two copies agree (kMaxCopyRounds of
    // common/stablecopy.h); false when the simulator went on writing: the next tick tries again.
    bool takeSnapshot();
    void releaseName();
    void recreate();

    const WineHost& m_wine;
    AreaRequest m_request;
    std::string m_linuxPath;
    std::wstring m_objectName;
    Say m_say;

    Mode m_mode = Mode::None;
    AreaFile m_file;
    // The named mapping: ours in zero-copy, the simulator's in copy mode.
    OwnedHandle m_named;
    MappedView m_source;
    std::size_t m_sourceSize = 0;
    // Copy mode's writable view of the Linux file.
    OwnedHandle m_target;
    MappedView m_targetView;
    // Whether the simulator's area has held anything but its first zeros.
    bool m_sourceHasData = false;
    std::vector<std::byte> m_snapshot;
    std::vector<std::byte> m_again; // the second copy of each round
    ULONGLONG m_nextCheck = 0;
    bool m_toldFailure = false;
};

} // namespace zavrix::bridge
