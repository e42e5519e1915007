#pragma once

#include "common/result.h"
#include "flightdata/flightrecord.h"
#include "flightdata/freshness.h"
#include "flightdata/memorymodel.h"
#include "formats/recordingsource.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zavrix {

// A recorded flight, as docs/recording.md lays it out byte by byte: a file header, then chunks
// of about a second each, every one compressed (zstd) on its own, with its lengths and check
// values (CRC-32) in a header of its own and a whole record first. A file cut off or damaged
// anywhere loses the damaged chunks only; everything else replays. Writing only ever appends.
namespace recording {

// The version written. Version 1 files (every tick's time and number in full, the changed bytes
// as they are) are still read.
inline constexpr std::uint16_t kVersion = 2;
inline constexpr std::uint16_t kOldestVersion = 1;
inline constexpr std::size_t kFileHeaderSize = 32;  // bytes
inline constexpr std::size_t kChunkHeaderSize = 32; // bytes
// No chunk is ever written larger: a length above these is damage, never a size to trust.
inline constexpr std::uint32_t kMaxChunkPayload = 4 * 1024 * 1024; // compressed bytes
inline constexpr std::uint32_t kMaxChunkContent = 8 * 1024 * 1024; // uncompressed bytes
// A chunk is closed once its first tick is this old, or its content this large.
inline constexpr std::int64_t kChunkSpanUs = 1'000'000;
inline constexpr std::size_t kChunkContentTarget = 1024 * 1024; // bytes

// The file header: when the flight began and which part of it this file is.
struct FileHeader {
    std::uint16_t version = kVersion;
    std::uint32_t part = 1;       // 1 for a flight's first file, 2 for the next, ...
    std::int64_t startUnixUs = 0; // wall-clock start of the flight, microseconds since 1970 UTC
    friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

// One recorded tick: when, which model, the simulator's state, the tick's number and the
// selected model's whole record as the area holds it (recordSize(model) bytes).
struct Sample {
    std::int64_t timeUs = 0; // since the flight's start (a monotonic clock), microseconds
    std::uint64_t tick = 0;
    MemoryModel model = MemoryModel::OF;
    Freshness state = Freshness::Active;
    QByteArray record;
    friend bool operator==(const Sample&, const Sample&) = default;
};

// An action a source handed the input router while the flight was recorded (version 2 on):
// when, from where, what, and what the router made of it.
struct Action {
    enum class Kind : std::uint8_t { Press = 0, Down = 1, Up = 2 };
    std::int64_t timeUs = 0; // the recorder's clock, as Sample::timeUs
    QString source;          // the router's name for it: "bus::1.42", "web", "mqtt", "panel:NAME"
    QString action;          // as the source wrote it: a key file callback or key:MODS+KEY
    Kind kind = Kind::Press;
    bool accepted = false; // taken for typing; else refused, with the router's reason
    QString reason;
    friend bool operator==(const Action&, const Action&) = default;
};

QByteArray encodeFileHeader(const FileHeader& header);

// Collects samples into chunks. Pure: the caller appends the bytes it is handed to the file.
class ChunkEncoder {
public:
    ChunkEncoder();
    ~ChunkEncoder();
    ChunkEncoder(ChunkEncoder&&) noexcept;
    ChunkEncoder& operator=(ChunkEncoder&&) noexcept;

    // Adds a sample to the open chunk: the whole record when it is the chunk's first or the
    // model changed, otherwise the byte ranges that differ from the sample before.
    void add(const Sample& sample);
    // Adds an action to the open chunk; the record is not touched.
    void addAction(const Action& action);
    // Whether the open chunk should be closed at nowUs (the same clock as Sample::timeUs).
    bool due(std::int64_t nowUs) const;
    bool empty() const { return m_entries == 0; }
    std::uint32_t entries() const { return m_entries; }
    // The open chunk, compressed and framed; empty when it holds nothing. The next sample
    // starts a new chunk.
    QByteArray takeChunk();

private:
    void startEntry(std::uint8_t kind, std::int64_t timeUs);

    struct Compressor;
    std::unique_ptr<Compressor> m_compressor;
    QByteArray m_content;
    QByteArray m_previous; // the last sample's record, empty at a chunk's start
    MemoryModel m_previousModel = MemoryModel::OF;
    std::uint32_t m_entries = 0;
    std::int64_t m_firstTimeUs = 0;
    std::int64_t m_lastTimeUs = 0;
    std::uint64_t m_lastTick = 0;
    std::vector<std::uint32_t> m_differences; // scratch: one changed range's word differences
};

// Something wrong found in a file, at a byte offset: the part it spoils is skipped.
struct Damage {
    std::uint64_t offset = 0;
    std::string what;
    friend bool operator==(const Damage&, const Damage&) = default;
};

// A chunk found by the scanner, not yet decompressed.
struct ChunkInfo {
    std::uint64_t offset = 0; // of its header in the file
    std::uint64_t size = 0;   // header and payload, bytes
    std::uint32_t entries = 0;
    std::int64_t firstTimeUs = 0;
    std::span<const std::byte> payload; // the scanner's copy: valid until its next next()
    std::uint32_t contentSize = 0;
    std::uint32_t payloadCrc = 0;
    std::uint16_t version = kVersion; // the file's, which lays the content out
};

// Reads a file's header. The reason is a sentence for the user.
Result<FileHeader> readFileHeader(std::span<const std::byte> file);

// Walks the chunks of a whole file, header checked first. Every chunk whose header holds
// together is handed out; anything between them that does not is one Damage, after which the
// scan goes on at the next chunk header it finds. The file is read a chunk at a time; a file
// that gets shorter while it is read ends where it now ends, said like any cut-off recording.
class ChunkScanner {
public:
    // file must outlive the scanner. An unreadable header is a damage(), and next() finds
    // nothing.
    explicit ChunkScanner(const Source& file);
    // Bytes in memory, which must outlive the scanner.
    explicit ChunkScanner(std::span<const std::byte> file);
    ChunkScanner(ChunkScanner&&) noexcept;
    ~ChunkScanner();

    const std::optional<FileHeader>& header() const { return m_header; }
    // The next chunk, or nullopt at the end. Damage found on the way is in damage().
    std::optional<ChunkInfo> next();
    const std::vector<Damage>& damage() const { return m_damage; }
    // How many bytes the file has: its size when opened, or where it ended when it was found
    // shorter.
    std::uint64_t size() const { return m_size; }
    // Where the scan is: one past the last chunk handed out or damage skipped.
    std::uint64_t position() const { return m_position; }

private:
    void start();
    std::size_t readAt(std::uint64_t offset, std::span<std::byte> into);
    std::optional<ChunkInfo> chunkAt(std::uint64_t offset, std::string& why);
    void resync(std::uint64_t from, std::string why);

    std::unique_ptr<MemorySource> m_memory; // when constructed from bytes
    const Source* m_file = nullptr;
    std::uint64_t m_size = 0;
    std::optional<FileHeader> m_header;
    std::uint64_t m_position = 0;
    std::vector<Damage> m_damage;
    std::vector<std::byte> m_payload;
    std::vector<std::byte> m_block; // resync's window
};

// What one chunk holds: its samples, each with its whole record, and its actions.
struct ChunkContent {
    std::vector<Sample> samples;
    std::vector<Action> actions;
    std::vector<std::size_t> samplesBefore; // per action: how many of the samples came first
};

// One chunk's content, or why the chunk cannot be trusted (a check value that does not
// match, content that does not decode).
Result<ChunkContent> decodeChunkContent(const ChunkInfo& chunk);
// Its samples only.
Result<std::vector<Sample>> decodeChunk(const ChunkInfo& chunk);

// CRC-32 (IEEE 802.3, the one zip and PNG use) of bytes, continuing from crc.
std::uint32_t crc32(std::span<const std::byte> bytes, std::uint32_t crc = 0);

// The number a model has in the file (0 OF, 1 BMS2, 2 AF), and back.
std::uint8_t modelNumber(MemoryModel model);
std::optional<MemoryModel> modelFromNumber(std::uint8_t number);

} // namespace recording
} // namespace zavrix
