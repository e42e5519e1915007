#include "formats/frameparser.h"

#include "formats/frameencoder.h"

namespace zavrix {
namespace {

// No value but a text or a list is longer than this; a run without CR past it is not a frame.
constexpr std::size_t kLongestValue = FrameFields::kMaxListEntries * (kMaxSingleChars + 1);

} // namespace

ParsedFrame parseFrame(std::string_view bytes) {
    // The texts sit at the same elements in both layouts.
    const auto& elements = frameElements(RecordLayout::OpenFalcon);
    ParsedFrame parsed;
    std::size_t pos = 0;
    for (std::size_t index = 0; index < elements.size(); ++index) {
        if (pos == bytes.size())
            return parsed;
        if (bytes[pos] != '\r') {
            parsed.status = ParsedFrame::Status::Malformed;
            return parsed;
        }
        ++pos;
        if (elements[index].kind == ElementKind::Text) {
            if (bytes.size() - pos < kTextLength)
                return parsed;
            parsed.values[index] = bytes.substr(pos, kTextLength);
            pos += kTextLength;
            continue;
        }
        const std::size_t end = bytes.find('\r', pos);
        if (end == std::string_view::npos) {
            if (bytes.size() - pos > kLongestValue)
                parsed.status = ParsedFrame::Status::Malformed;
            return parsed;
        }
        if (end == pos || end - pos > kLongestValue) {
            parsed.status = ParsedFrame::Status::Malformed;
            return parsed;
        }
        parsed.values[index] = bytes.substr(pos, end - pos);
        pos = end;
    }
    if (pos == bytes.size())
        return parsed;
    if (bytes[pos] != '\r') {
        parsed.status = ParsedFrame::Status::Malformed;
        return parsed;
    }
    parsed.status = ParsedFrame::Status::Complete;
    parsed.size = pos + 1;
    return parsed;
}

} // namespace zavrix
