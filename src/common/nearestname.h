#pragma once

#include <QString>
#include <QStringList>

#include <span>
#include <string_view>

namespace zavrix {

// The known name a mistyped one most likely meant: the nearest by edit distance (a swap of
// two neighbouring letters counts as one edit, case is ignored), when it is near enough to be
// a slip of the fingers rather than another word. Empty when none is; the first of equally
// near names wins.
std::string_view nearestName(std::string_view name, std::span<const std::string_view> known);
QString nearestName(const QString& name, const QStringList& known);

} // namespace zavrix
