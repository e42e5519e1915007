#pragma once

#include "formats/recording.h"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace zavrix::recording {

// The samples of a whole recording one after another, decoding one chunk at a time, with the
// damage found on the way (in file order). It reads one chunk at a time from its source.
class SampleReader {
public:
    // file must outlive the reader.
    explicit SampleReader(const Source& file);
    // Bytes in memory, which must outlive the reader.
    explicit SampleReader(std::span<const std::byte> file);

    const std::optional<FileHeader>& header() const { return m_scanner.header(); }
    // The next sample, nullptr at the end. Valid until the next call.
    const Sample* next();
    // The actions recorded after the sample before and up to the one next() returned, in
    // their order; once next() returned nullptr, those after the last sample.
    const std::vector<Action>& actions() const { return m_actions; }
    // Damage found so far; all of it once next() returned nullptr.
    std::vector<Damage> damage() const;
    // How far into the file the reader is, 0 to 1, for progress shown to the user.
    double progress() const;
    // The sound chunks read so far.
    std::size_t chunks() const { return m_chunks; }

private:
    ChunkScanner m_scanner;
    ChunkContent m_content;
    std::size_t m_index = 0;       // the next sample of m_content
    std::size_t m_actionIndex = 0; // the next action of m_content
    std::vector<Action> m_actions;
    std::uint64_t m_position = 0;
    std::size_t m_chunks = 0;
    std::vector<Damage> m_chunkDamage;
};

} // namespace zavrix::recording
