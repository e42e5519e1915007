#include "formats/recordingreader.h"

#include <algorithm>

namespace zavrix::recording {

SampleReader::SampleReader(const Source& file)
    : m_scanner(file) {}

SampleReader::SampleReader(std::span<const std::byte> file)
    : m_scanner(file) {}

const Sample* SampleReader::next() {
    while (m_index >= m_samples.size()) {
        const std::optional<ChunkInfo> chunk = m_scanner.next();
        if (!chunk) {
            m_position = m_scanner.size();
            return nullptr;
        }
        m_position = chunk->offset + chunk->size;
        Result<std::vector<Sample>> samples = decodeChunk(*chunk);
        m_index = 0;
        if (!samples) {
            m_samples.clear();
            m_chunkDamage.push_back({chunk->offset, samples.reason()});
            continue;
        }
        m_samples = std::move(samples).value();
        ++m_chunks;
    }
    return &m_samples[m_index++];
}

std::vector<Damage> SampleReader::damage() const {
    std::vector<Damage> all = m_scanner.damage();
    all.insert(all.end(), m_chunkDamage.begin(), m_chunkDamage.end());
    std::stable_sort(all.begin(), all.end(),
                     [](const Damage& a, const Damage& b) { return a.offset < b.offset; });
    return all;
}

double SampleReader::progress() const {
    const std::uint64_t size = m_scanner.size();
    return size == 0 ? 1.0 : static_cast<double>(m_position) / static_cast<double>(size);
}

} // namespace zavrix::recording
