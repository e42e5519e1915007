#include "formats/recording.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace zavrix::recording {
namespace {

// 0x89 first, as PNG does: a file passed through a 7-bit or text-mode copy is caught at once.
constexpr std::array<std::uint8_t, 8> kFileMagic{0x89, 'Z', 'R', 'E', 'C', '\r', '\n', 0x1a};
constexpr std::array<std::uint8_t, 4> kChunkMagic{'Z', 'C', 'H', 'K'};
constexpr int kCompressionLevel = 3; // zstd's default: about 100 MB/s here, plenty for 50 Hz

enum EntryKind : std::uint8_t { kWhole = 1, kChanges = 2 };
constexpr std::size_t kEntryHeadSize = 1 + 8 + 8 + 1 + 1; // kind, time, tick, model, state
// Two differing runs closer than this are written as one range: a range costs 4 bytes.
constexpr std::size_t kMergeGap = 4;

void putU16(QByteArray& out, std::uint16_t value) {
    out.append(static_cast<char>(value & 0xff));
    out.append(static_cast<char>(value >> 8));
}
void putU32(QByteArray& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.append(static_cast<char>((value >> shift) & 0xff));
}
void putU64(QByteArray& out, std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8)
        out.append(static_cast<char>((value >> shift) & 0xff));
}

std::uint64_t getLe(const std::byte* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | std::to_integer<std::uint64_t>(at[i]);
    return value;
}

std::span<const std::byte> bytesOf(const QByteArray& bytes) {
    return std::as_bytes(std::span(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

std::uint8_t stateNumber(Freshness state) {
    switch (state) {
    case Freshness::Active:
        return 0;
    case Freshness::Frozen:
        return 1;
    case Freshness::Inactive:
        return 2;
    }
    return 2;
}

std::optional<Freshness> stateFromNumber(std::uint8_t number) {
    switch (number) {
    case 0:
        return Freshness::Active;
    case 1:
        return Freshness::Frozen;
    case 2:
        return Freshness::Inactive;
    default:
        return std::nullopt;
    }
}

std::string byteText(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// Reads the entries of a chunk's content; every length is checked against what is left.
class ContentReader {
public:
    explicit ContentReader(std::span<const std::byte> content)
        : m_content(content) {}
    bool atEnd() const { return m_at == m_content.size(); }
    bool has(std::size_t bytes) const { return m_content.size() - m_at >= bytes; }
    std::uint64_t take(int bytes) {
        const std::uint64_t value = getLe(m_content.data() + m_at, bytes);
        m_at += static_cast<std::size_t>(bytes);
        return value;
    }
    std::span<const std::byte> takeBytes(std::size_t bytes) {
        const auto taken = m_content.subspan(m_at, bytes);
        m_at += bytes;
        return taken;
    }
    std::size_t at() const { return m_at; }

private:
    std::span<const std::byte> m_content;
    std::size_t m_at = 0;
};

} // namespace

struct ChunkEncoder::Compressor {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ~Compressor() { ZSTD_freeCCtx(context); }
};

std::uint32_t crc32(std::span<const std::byte> bytes, std::uint32_t crc) {
    static const auto kTable = [] {
        std::array<std::uint32_t, 256> table{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit)
                value = (value & 1) ? 0xedb88320u ^ (value >> 1) : value >> 1;
            table[i] = value;
        }
        return table;
    }();
    crc = ~crc;
    for (const std::byte b : bytes)
        crc = kTable[(crc ^ std::to_integer<std::uint32_t>(b)) & 0xff] ^ (crc >> 8);
    return ~crc;
}

std::uint8_t modelNumber(MemoryModel model) {
    return static_cast<std::uint8_t>(model);
}

std::optional<MemoryModel> modelFromNumber(std::uint8_t number) {
    if (number >= kAllMemoryModels.size())
        return std::nullopt;
    return kAllMemoryModels[number];
}

QByteArray encodeFileHeader(const FileHeader& header) {
    QByteArray out;
    out.reserve(kFileHeaderSize);
    for (const std::uint8_t b : kFileMagic)
        out.append(static_cast<char>(b));
    putU16(out, header.version);
    putU16(out, static_cast<std::uint16_t>(kFileHeaderSize));
    putU32(out, header.part);
    putU64(out, static_cast<std::uint64_t>(header.startUnixUs));
    putU32(out, 0); // flags: none yet
    putU32(out, crc32(bytesOf(out)));
    return out;
}

Result<FileHeader> readFileHeader(std::span<const std::byte> file) {
    using Failed = Result<FileHeader>;
    if (file.empty())
        return Failed::failure("the file is empty: no header, no flight");
    const std::string cutShort = "the file ends inside its header (" + byteText(file.size()) +
                                 " of " + std::to_string(kFileHeaderSize) + ")";
    const std::size_t magicPart = std::min(file.size(), kFileMagic.size());
    for (std::size_t i = 0; i < magicPart; ++i) {
        if (std::to_integer<std::uint8_t>(file[i]) != kFileMagic[i])
            return Failed::failure(
                "not a Zavrix recording: it does not begin with the recording's magic bytes");
    }
    if (file.size() < kFileMagic.size() + 2)
        return Failed::failure(cutShort);
    const auto version = static_cast<std::uint16_t>(getLe(file.data() + 8, 2));
    if (version != kVersion)
        return Failed::failure("recording version " + std::to_string(version) +
                               "; this program reads version " + std::to_string(kVersion));
    if (file.size() < kFileHeaderSize)
        return Failed::failure(cutShort);
    const auto stored = static_cast<std::uint32_t>(getLe(file.data() + 28, 4));
    if (crc32(file.first(28)) != stored || getLe(file.data() + 10, 2) != kFileHeaderSize)
        return Failed::failure("the file header is damaged: its check value does not match");
    FileHeader header;
    header.version = version;
    header.part = static_cast<std::uint32_t>(getLe(file.data() + 12, 4));
    header.startUnixUs = static_cast<std::int64_t>(getLe(file.data() + 16, 8));
    return header;
}

ChunkEncoder::ChunkEncoder()
    : m_compressor(std::make_unique<Compressor>()) {}
ChunkEncoder::~ChunkEncoder() = default;
ChunkEncoder::ChunkEncoder(ChunkEncoder&&) noexcept = default;
ChunkEncoder& ChunkEncoder::operator=(ChunkEncoder&&) noexcept = default;

void ChunkEncoder::add(const Sample& sample) {
    const bool whole = m_entries == 0 || sample.model != m_previousModel ||
                       sample.record.size() != m_previous.size();
    if (m_entries == 0)
        m_firstTimeUs = sample.timeUs;
    m_content.append(static_cast<char>(whole ? kWhole : kChanges));
    putU64(m_content, static_cast<std::uint64_t>(sample.timeUs));
    putU64(m_content, sample.tick);
    m_content.append(static_cast<char>(modelNumber(sample.model)));
    m_content.append(static_cast<char>(stateNumber(sample.state)));
    if (whole) {
        putU16(m_content, static_cast<std::uint16_t>(sample.record.size()));
        m_content.append(sample.record);
    } else {
        // Runs of differing bytes, those closer than kMergeGap joined into one range.
        const qsizetype countAt = m_content.size();
        putU16(m_content, 0);
        std::uint16_t ranges = 0;
        const qsizetype size = sample.record.size();
        const char* now = sample.record.constData();
        const char* before = m_previous.constData();
        qsizetype i = 0;
        while (i < size) {
            if (now[i] == before[i]) {
                ++i;
                continue;
            }
            const qsizetype start = i;
            // One past the last differing byte; the window grows as differing bytes are found.
            qsizetype end = i + 1;
            for (qsizetype j = end; j < size && j < end + static_cast<qsizetype>(kMergeGap); ++j) {
                if (now[j] != before[j])
                    end = j + 1;
            }
            putU16(m_content, static_cast<std::uint16_t>(start));
            putU16(m_content, static_cast<std::uint16_t>(end - start));
            m_content.append(now + start, end - start);
            ++ranges;
            i = end;
        }
        m_content[countAt] = static_cast<char>(ranges & 0xff);
        m_content[countAt + 1] = static_cast<char>(ranges >> 8);
    }
    m_previous = sample.record;
    m_previousModel = sample.model;
    ++m_entries;
}

bool ChunkEncoder::due(std::int64_t nowUs) const {
    return m_entries > 0 && (nowUs - m_firstTimeUs >= kChunkSpanUs ||
                             static_cast<std::size_t>(m_content.size()) >= kChunkContentTarget);
}

QByteArray ChunkEncoder::takeChunk() {
    if (m_entries == 0)
        return {};
    const std::size_t bound = ZSTD_compressBound(static_cast<std::size_t>(m_content.size()));
    QByteArray chunk(static_cast<qsizetype>(kChunkHeaderSize + bound), Qt::Uninitialized);
    const std::size_t compressed = ZSTD_compressCCtx(
        m_compressor->context, chunk.data() + kChunkHeaderSize, bound, m_content.constData(),
        static_cast<std::size_t>(m_content.size()), kCompressionLevel);
    // zstd fails only for lack of room or memory; the bound rules out the first.
    if (ZSTD_isError(compressed))
        throw std::bad_alloc();
    chunk.truncate(static_cast<qsizetype>(kChunkHeaderSize + compressed));
    const auto payload = bytesOf(chunk).subspan(kChunkHeaderSize);

    QByteArray head;
    for (const std::uint8_t b : kChunkMagic)
        head.append(static_cast<char>(b));
    putU32(head, static_cast<std::uint32_t>(compressed));
    putU32(head, static_cast<std::uint32_t>(m_content.size()));
    putU32(head, m_entries);
    putU64(head, static_cast<std::uint64_t>(m_firstTimeUs));
    putU32(head, crc32(payload));
    putU32(head, crc32(bytesOf(head)));
    std::memcpy(chunk.data(), head.constData(), kChunkHeaderSize);

    m_content.clear();
    m_entries = 0;
    return chunk;
}

ChunkScanner::ChunkScanner(const Source& file)
    : m_file(&file) {
    start();
}

ChunkScanner::ChunkScanner(std::span<const std::byte> file)
    : m_memory(std::make_unique<MemorySource>(file))
    , m_file(m_memory.get()) {
    start();
}

ChunkScanner::ChunkScanner(ChunkScanner&&) noexcept = default;
ChunkScanner::~ChunkScanner() = default;

void ChunkScanner::start() {
    m_size = m_file->size();
    std::array<std::byte, kFileHeaderSize> head{};
    const std::size_t got = readAt(0, head);
    Result<FileHeader> header = readFileHeader(std::span(head).first(got));
    if (!header) {
        m_damage.push_back({0, header.reason()});
        m_position = m_size;
        return;
    }
    m_header = *header;
    m_position = kFileHeaderSize;
}

std::size_t ChunkScanner::readAt(std::uint64_t offset, std::span<std::byte> into) {
    if (offset >= m_size)
        return 0;
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), m_size - offset));
    const std::size_t got = m_file->read(offset, into.first(wanted));
    // Shorter than when it was opened: another program cut it; it ends here now.
    if (got < wanted)
        m_size = offset + got;
    return got;
}

std::optional<ChunkInfo> ChunkScanner::chunkAt(std::uint64_t offset, std::string& why) {
    std::array<std::byte, kChunkHeaderSize> head{};
    const std::size_t got = readAt(offset, head);
    // A file torn inside the magic itself is cut off like one torn later in the header.
    const std::size_t magicPart = std::min(got, kChunkMagic.size());
    for (std::size_t i = 0; i < magicPart; ++i) {
        if (std::to_integer<std::uint8_t>(head[i]) != kChunkMagic[i]) {
            why = "bytes that are not a chunk";
            return std::nullopt;
        }
    }
    if (got < kChunkHeaderSize) {
        why = "the file ends inside a chunk header (" + byteText(got) + " of " +
              std::to_string(kChunkHeaderSize) + "): the recording was cut off";
        return std::nullopt;
    }
    const std::byte* at = head.data();
    if (crc32(std::span(head).first(28)) != static_cast<std::uint32_t>(getLe(at + 28, 4))) {
        why = "a chunk header whose check value does not match";
        return std::nullopt;
    }
    ChunkInfo chunk;
    const std::uint64_t payloadSize = getLe(at + 4, 4);
    chunk.contentSize = static_cast<std::uint32_t>(getLe(at + 8, 4));
    chunk.entries = static_cast<std::uint32_t>(getLe(at + 12, 4));
    chunk.firstTimeUs = static_cast<std::int64_t>(getLe(at + 16, 8));
    chunk.payloadCrc = static_cast<std::uint32_t>(getLe(at + 24, 4));
    if (payloadSize > kMaxChunkPayload || chunk.contentSize > kMaxChunkContent) {
        why = "a chunk header that declares " + byteText(payloadSize) + " (" +
              byteText(chunk.contentSize) + " uncompressed), more than a chunk may hold";
        return std::nullopt;
    }
    const std::uint64_t left = m_size - offset;
    if (payloadSize > left - kChunkHeaderSize) {
        why = "the file ends inside a chunk (" + byteText(left) + " of " +
              byteText(kChunkHeaderSize + payloadSize) + "): the recording was cut off";
        return std::nullopt;
    }
    chunk.offset = offset;
    chunk.size = kChunkHeaderSize + payloadSize;
    return chunk;
}

void ChunkScanner::resync(std::uint64_t from, std::string why) {
    // The next place where a whole chunk header holds together; a false match needs the magic
    // and a 32-bit check value to agree by chance. The bytes are looked through a window at a
    // time, each window starting where the last one's magic could no longer fit.
    constexpr std::size_t kWindow = 64 * 1024; // bytes
    m_block.resize(kWindow);
    std::uint64_t found = UINT64_MAX;
    for (std::uint64_t at = from + 1; found == UINT64_MAX && at + kChunkMagic.size() <= m_size;) {
        const std::size_t got = readAt(at, m_block);
        if (got < kChunkMagic.size())
            break;
        for (std::size_t i = 0; i + kChunkMagic.size() <= got; ++i) {
            if (std::memcmp(m_block.data() + i, kChunkMagic.data(), kChunkMagic.size()) != 0)
                continue;
            std::string ignored;
            if (chunkAt(at + i, ignored)) {
                found = at + i;
                break;
            }
        }
        at += got - (kChunkMagic.size() - 1);
    }
    // Never before from: the file ends at from at the earliest, since it was read up to there.
    found = std::max(std::min(found, m_size), from);
    m_damage.push_back({from, "at byte " + std::to_string(from) + ": " + why + "; " +
                                  byteText(found - from) + " skipped"});
    m_position = found;
}

std::optional<ChunkInfo> ChunkScanner::next() {
    while (m_position < m_size) {
        std::string why;
        if (std::optional<ChunkInfo> chunk = chunkAt(m_position, why)) {
            m_payload.resize(static_cast<std::size_t>(chunk->size - kChunkHeaderSize));
            if (readAt(m_position + kChunkHeaderSize, m_payload) == m_payload.size()) {
                chunk->payload = m_payload;
                m_position += chunk->size;
                return chunk;
            }
            why = "the file ends inside a chunk (" + byteText(m_size - m_position) + " of " +
                  byteText(chunk->size) + "): the recording was cut off";
        }
        resync(m_position, why);
    }
    return std::nullopt;
}

Result<std::vector<Sample>> decodeChunk(const ChunkInfo& chunk) {
    using Failed = Result<std::vector<Sample>>;
    const std::string where = "chunk at byte " + std::to_string(chunk.offset) + ": ";
    if (crc32(chunk.payload) != chunk.payloadCrc)
        return Failed::failure(where + "its contents do not match their check value; skipped");
    const unsigned long long declared =
        ZSTD_getFrameContentSize(chunk.payload.data(), chunk.payload.size());
    if (declared != chunk.contentSize)
        return Failed::failure(where + "its contents do not decompress; skipped");
    std::vector<std::byte> content(chunk.contentSize);
    const std::size_t got =
        ZSTD_decompress(content.data(), content.size(), chunk.payload.data(), chunk.payload.size());
    if (ZSTD_isError(got) || got != chunk.contentSize)
        return Failed::failure(where + "its contents do not decompress; skipped");

    std::vector<Sample> samples;
    samples.reserve(chunk.entries);
    ContentReader in(content);
    const auto broken = [&](const std::string& what) {
        return Failed::failure(where + "entry " + std::to_string(samples.size() + 1) + " " + what +
                               "; skipped");
    };
    while (!in.atEnd()) {
        if (!in.has(kEntryHeadSize + 2))
            return broken("is cut short");
        const auto kind = static_cast<std::uint8_t>(in.take(1));
        Sample sample;
        sample.timeUs = static_cast<std::int64_t>(in.take(8));
        sample.tick = in.take(8);
        const auto model = modelFromNumber(static_cast<std::uint8_t>(in.take(1)));
        const auto state = stateFromNumber(static_cast<std::uint8_t>(in.take(1)));
        if (!model || !state)
            return broken("names an unknown model or state");
        sample.model = *model;
        sample.state = *state;
        const std::size_t size = recordSize(*model);
        if (kind == kWhole) {
            if (in.take(2) != size || !in.has(size))
                return broken("holds a record of the wrong size");
            const auto bytes = in.takeBytes(size);
            sample.record = QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<qsizetype>(size));
        } else if (kind == kChanges) {
            if (samples.empty() || samples.back().model != *model)
                return broken("changes a record it does not have");
            sample.record = samples.back().record;
            const std::uint64_t ranges = in.take(2);
            for (std::uint64_t r = 0; r < ranges; ++r) {
                if (!in.has(4))
                    return broken("is cut short");
                const std::uint64_t offset = in.take(2);
                const std::uint64_t length = in.take(2);
                if (offset + length > size || !in.has(length))
                    return broken("changes bytes outside its record");
                const auto bytes = in.takeBytes(length);
                std::memcpy(sample.record.data() + offset, bytes.data(), length);
            }
        } else {
            return broken("is of an unknown kind");
        }
        samples.push_back(std::move(sample));
    }
    if (samples.size() != chunk.entries)
        return Failed::failure(where + "holds " + std::to_string(samples.size()) +
                               " entries, its header " + std::to_string(chunk.entries) +
                               "; skipped");
    return samples;
}

} // namespace zavrix::recording
