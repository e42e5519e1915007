/*
 * Keeps shared objects under rising ids in one map and a tally per owner in another. Adding and
 * removing update both, so an owner's tally matches its entries and goes away with the last of
 * them. Both ways of removing feed one counter of freed objects, which from time to time hands
 * heap pages back to the system.
 */
#include "automation/objectregistry.h"

#include <algorithm>

#include <malloc.h>

namespace zavrix {
namespace {

// Objects freed before the heap's free pages go back to the system. Thousands of objects are
// freed together when a client leaves; without giving the pages back, the server would keep
// its largest size for the rest of the run.
constexpr int kFreedObjectsPerTrim = 1000;

} // namespace

ObjectRegistry::ObjectRegistry(int capPerOwner, int capTotal)
    : m_capPerOwner(capPerOwner)
    , m_capTotal(capTotal) {}

std::optional<std::uint64_t> ObjectRegistry::add(const QString& owner,
                                                 std::shared_ptr<ClsFlightData> object) {
    if (isFull())
        return std::nullopt;
    // operator[] creates a zero entry for a new owner. With a cap of 0 the add is refused while
    // held is still 0, so that entry is taken out again.
    int& held = m_countByOwner[owner];
    if (held >= m_capPerOwner) {
        if (held == 0)
            m_countByOwner.remove(owner);
        return std::nullopt;
    }
    const std::uint64_t id = ++m_lastId;
    m_objects.emplace(id, Entry{std::move(object), owner});
    ++held;
    return id;
}

std::shared_ptr<ClsFlightData> ObjectRegistry::find(std::uint64_t id) const {
    const auto it = m_objects.find(id);
    return it == m_objects.end() ? nullptr : it->second.object;
}

std::optional<QString> ObjectRegistry::ownerOf(std::uint64_t id) const {
    const auto it = m_objects.find(id);
    if (it == m_objects.end())
        return std::nullopt;
    return it->second.owner;
}

bool ObjectRegistry::remove(std::uint64_t id) {
    const auto it = m_objects.find(id);
    if (it == m_objects.end())
        return false;
    // The owner is read from the entry, so the tally is settled before the entry is erased.
    const auto held = m_countByOwner.find(it->second.owner);
    if (held != m_countByOwner.end() && --held.value() <= 0)
        m_countByOwner.erase(held);
    m_objects.erase(it);
    freed(1);
    return true;
}

void ObjectRegistry::freed(int objects) {
    m_freedSinceTrim += objects;
    if (m_freedSinceTrim >= kFreedObjectsPerTrim) {
        // Starts again from zero without carrying the excess: 2500 objects freed at once cause one
        // trim, not two.
        m_freedSinceTrim = 0;
        ::malloc_trim(0);
    }
}

int ObjectRegistry::removeOwner(const QString& owner) {
    const int removed = static_cast<int>(
        std::erase_if(m_objects, [&](const auto& item) { return item.second.owner == owner; }));
    m_countByOwner.remove(owner);
    freed(removed);
    return removed;
}

std::vector<std::uint64_t> ObjectRegistry::ids() const {
    std::vector<std::uint64_t> result;
    result.reserve(m_objects.size());
    for (const auto& item : m_objects)
        result.push_back(item.first);
    // The map has no order; sorted, the ids run from oldest to newest.
    std::sort(result.begin(), result.end());
    return result;
}

} // namespace zavrix
