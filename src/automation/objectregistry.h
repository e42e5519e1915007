#pragma once

#include "automation/clsflightdata.h"

#include <QHash>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zavrix {

// The live clsFlightData objects of the bus host, each with the bus client that owns it.
// Ids count up from 1 and are never reused in a run, so a stale path never reaches a newer
// object. Owners are unique bus names; the empty owner holds the detached objects.
class ObjectRegistry {
public:
    ObjectRegistry(int capPerOwner, int capTotal);

    void setCapPerOwner(int cap) { m_capPerOwner = cap; }
    int capPerOwner() const { return m_capPerOwner; }
    void setCapTotal(int cap) { m_capTotal = cap; }
    int capTotal() const { return m_capTotal; }
    bool isFull() const { return count() >= m_capTotal; }

    // The new object's id, or nullopt when owner already holds capPerOwner() objects or all
    // owners together hold capTotal().
    std::optional<std::uint64_t> add(const QString& owner, std::shared_ptr<ClsFlightData> object);

    // Callers keep the returned pointer for the length of a call, so an object released
    // meanwhile (a nested event loop may run while a report is shown) lives until the call ends.
    std::shared_ptr<ClsFlightData> find(std::uint64_t id) const;
    std::optional<QString> ownerOf(std::uint64_t id) const;

    bool remove(std::uint64_t id);
    // Removes all objects of an owner; returns how many there were.
    int removeOwner(const QString& owner);

    int count() const { return static_cast<int>(m_objects.size()); }
    int countOf(const QString& owner) const { return m_countByOwner.value(owner, 0); }
    std::vector<std::uint64_t> ids() const;

private:
    struct Entry {
        std::shared_ptr<ClsFlightData> object;
        QString owner;
    };

    void freed(int objects);

    int m_capPerOwner;
    int m_capTotal;
    int m_freedSinceTrim = 0;
    std::uint64_t m_lastId = 0;
    std::unordered_map<std::uint64_t, Entry> m_objects;
    QHash<QString, int> m_countByOwner;
};

} // namespace zavrix
