#include "objectregistry.h"

#include <algorithm>

namespace zavrix {

ObjectRegistry::ObjectRegistry(int capPerOwner)
    : m_capPerOwner(capPerOwner) {}

std::optional<std::uint64_t> ObjectRegistry::add(const QString& owner,
                                                 std::shared_ptr<ClsFlightData> object) {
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
    const auto held = m_countByOwner.find(it->second.owner);
    if (held != m_countByOwner.end() && --held.value() <= 0)
        m_countByOwner.erase(held);
    m_objects.erase(it);
    return true;
}

int ObjectRegistry::removeOwner(const QString& owner) {
    const int removed = static_cast<int>(
        std::erase_if(m_objects, [&](const auto& item) { return item.second.owner == owner; }));
    m_countByOwner.remove(owner);
    return removed;
}

std::vector<std::uint64_t> ObjectRegistry::ids() const {
    std::vector<std::uint64_t> result;
    result.reserve(m_objects.size());
    for (const auto& item : m_objects)
        result.push_back(item.first);
    std::sort(result.begin(), result.end());
    return result;
}

} // namespace zavrix
