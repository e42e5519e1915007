#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace zavrix {

// A read-only view of the simulator's whole shared-memory area, held until destroyed.
class SharedMemoryView {
public:
    virtual ~SharedMemoryView() = default;
    // The area's size as mapped; it may be shorter than a record.
    virtual std::size_t size() const = 0;
    // Copies the first out.size() bytes of the area into out. False, with out unspecified, when
    // the area is shorter or its pages went away under us (the simulator truncated it).
    virtual bool copyPrefix(std::span<std::byte> out) const = 0;
    enum class Standing {
        Live,     // the name still refers to this area
        Replaced, // the name refers to a new area (the simulator re-created it), or it resized
        NameGone, // nothing under the name: the simulator quit; its last contents stay readable
    };
    virtual Standing standing() const = 0;
    // Whether another view should be opened: only a replaced area is. While the name is gone
    // the old area's last contents are still the best data there is.
    bool isStale() const { return standing() == Standing::Replaced; }
};

// Where views come from: the platform's named shared memory, or a fake in tests.
class SharedMemorySource {
public:
    virtual ~SharedMemorySource() = default;
    // Opens and maps the area read-only. nullptr when it does not exist, cannot be opened for
    // reading or cannot be mapped; those are ordinary states while the simulator is not running.
    virtual std::unique_ptr<SharedMemoryView> open() = 0;
};

} // namespace zavrix
