/*
 * Translates memory models to their codes and display texts and back through one table, indexed by
 * enumerator going out and searched row by row coming in.
 */
#include "flightdata/memorymodel.h"

namespace zavrix {
namespace {

struct ModelNames {
    MemoryModel model;
    std::string_view code;
    std::string_view displayText;
};

// Rows must keep the enumerator order, because namesOf() uses the enumerator's value as the index:
// AF has the value 2 and so takes the third row.
constexpr std::array<ModelNames, 3> kModelNames{{
    {MemoryModel::OF, "OF", "Open Falcon"},
    {MemoryModel::BMS2, "BMS2", "BMS 2.x"},
    {MemoryModel::AF, "AF", "Allied Force"},
}};

const ModelNames& namesOf(MemoryModel model) {
    return kModelNames[static_cast<std::size_t>(model)];
}

} // namespace

std::string_view modelCode(MemoryModel model) {
    return namesOf(model).code;
}
std::string_view modelDisplayText(MemoryModel model) {
    return namesOf(model).displayText;
}

std::optional<MemoryModel> modelFromDisplayText(std::string_view text) {
    for (const auto& names : kModelNames) {
        if (names.displayText == text)
            return names.model;
    }
    return std::nullopt;
}

std::optional<MemoryModel> modelFromCode(std::string_view code) {
    for (const auto& names : kModelNames) {
        if (names.code == code)
            return names.model;
    }
    return std::nullopt;
}

} // namespace zavrix
