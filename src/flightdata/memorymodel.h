#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace zavrix {

// The simulator edition whose record layout we read. "OF" and "AF" share a layout but keep
// separate record copies.
enum class MemoryModel { OF, BMS2, AF };

inline constexpr std::array<MemoryModel, 3> kAllMemoryModels{MemoryModel::OF, MemoryModel::BMS2,
                                                             MemoryModel::AF};

// "OF", "BMS2", "AF"
std::string_view modelCode(MemoryModel model);
// "Open Falcon", "BMS 2.x", "Allied Force": the entries of the memory-model list, in this order.
std::string_view modelDisplayText(MemoryModel model);
// Exact, case-sensitive match against the three display texts; nullopt for anything else.
std::optional<MemoryModel> modelFromDisplayText(std::string_view text);
// Exact, case-sensitive match against the three codes.
std::optional<MemoryModel> modelFromCode(std::string_view code);

} // namespace zavrix
