/*
 * Turns the chunks of a recording into one run of samples, with the actions that came between
 * them. next() hands out what is left of the decoded chunk and, once that is used up, asks the
 * scanner for another. A chunk that does not decode is noted as damage and passed over.
 */
#include "formats/recordingreader.h"

#include <algorithm>

namespace zavrix::recording {

SampleReader::SampleReader(const Source& file)
    : m_scanner(file) {}

SampleReader::SampleReader(std::span<const std::byte> file)
    : m_scanner(file) {}

const Sample* SampleReader::next() {
    m_actions.clear();
    while (true) {
        // The actions of the chunk in hand up to the next sample (all of them at its end).
        for (; m_actionIndex < m_content.actions.size() &&
               m_content.samplesBefore[m_actionIndex] <= m_index;
             ++m_actionIndex)
            m_actions.push_back(std::move(m_content.actions[m_actionIndex]));
        if (m_index < m_content.samples.size())
            return &m_content.samples[m_index++];
        // m_actions is not cleared here: actions after a chunk's last sample come with the first
        // sample found in a later chunk.
        const std::optional<ChunkInfo> chunk = m_scanner.next();
        if (!chunk) {
            m_position = m_scanner.size();
            return nullptr;
        }
        m_position = chunk->offset + chunk->size;
        Result<ChunkContent> content = decodeChunkContent(*chunk);
        m_index = 0;
        m_actionIndex = 0;
        if (!content) {
            // Both indexes are 0 again, so the old chunk's samples would otherwise be handed out a
            // second time.
            m_content = {};
            m_chunkDamage.push_back({chunk->offset, content.reason()});
            continue;
        }
        m_content = std::move(content).value();
        ++m_chunks;
    }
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
    // An empty source counts as finished, which also avoids dividing by zero.
    return size == 0 ? 1.0 : static_cast<double>(m_position) / static_cast<double>(size);
}

} // namespace zavrix::recording
