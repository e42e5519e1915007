/*
 * Finds the known name closest to a mistyped one by filling an edit-distance table for each
 * candidate and keeping the smallest result within a limit set by the name's length. The QString
 * overload converts to UTF-8 and calls the string_view one, so distances count bytes and a
 * non-ASCII letter can cost more than one edit.
 */
#include "common/nearestname.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace zavrix {
namespace {

char folded(char c) {
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Edits (insert, delete, replace, swap of neighbours) that turn a into b, ignoring case.
std::size_t editDistance(std::string_view a, std::string_view b) {
    const std::size_t columns = b.size() + 1;
    // Three rows are enough: a cell looks back one row, or two for a swap.
    std::vector<std::size_t> rows(3 * columns);
    std::size_t* before = rows.data();
    std::size_t* previous = before + columns;
    std::size_t* current = previous + columns;
    for (std::size_t j = 0; j < columns; ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j < columns; ++j) {
            const bool same = folded(a[i - 1]) == folded(b[j - 1]);
            current[j] =
                std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
            // A swap continues from the cell two rows up and two columns back, so "prot" to "port"
            // costs 1 instead of 2.
            if (i > 1 && j > 1 && folded(a[i - 1]) == folded(b[j - 2]) &&
                folded(a[i - 2]) == folded(b[j - 1]))
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        // The two swaps move the finished row to previous and leave the oldest in current to be
        // overwritten.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    // The last finished row is in previous after the swaps; with an empty a it is still the
    // starting row, which gives b.size().
    return previous[b.size()];
}

// Short names allow fewer edits: "port" must not suggest "mqtt".
std::size_t allowedEdits(std::size_t length) {
    return length <= 3 ? 1 : length <= 7 ? 2 : 3;
}

} // namespace

std::string_view nearestName(std::string_view name, std::span<const std::string_view> known) {
    if (name.size() < 2)
        return {};
    std::string_view best;
    // Fewer edits than the name has letters: any one letter is one edit from any other.
    std::size_t bestDistance = std::min(allowedEdits(name.size()), name.size() - 1) + 1;
    for (const std::string_view candidate : known) {
        const std::size_t distance = editDistance(name, candidate);
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

QString nearestName(const QString& name, const QStringList& known) {
    const std::string wanted = name.toStdString();
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(known.size()));
    for (const QString& candidate : known)
        names.push_back(candidate.toStdString());
    // The views point into names, so they are taken once it has stopped growing, and the result is
    // copied out before it is destroyed.
    const std::vector<std::string_view> views(names.begin(), names.end());
    const std::string_view nearest = nearestName(wanted, views);
    return QString::fromStdString(std::string(nearest));
}

} // namespace zavrix
