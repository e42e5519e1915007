/*
 * Turns flight samples and actions into compressed, checksummed chunks and reads them back from
 * files that may be damaged or cut short. Writing starts with encodeFileHeader; ChunkEncoder then
 * gathers entries as differences from earlier ones until due() says to call takeChunk, which
 * compresses them and puts a header in front. Reading goes through ChunkScanner, which checks the
 * file header, hands out one chunk per next() and searches forward for the next sound chunk header
 * after damage. decodeChunkContent then checks and decompresses a chunk and replays its
 * differences. Each chunk restarts the differences, so a lost chunk never spoils another. The
 * encoder writes only version 2 entries; the decoder reads version 1 as well.
 */
#include "formats/recording.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace zavrix::recording {
namespace {

// 0x89 first, as PNG does: a file passed through a 7-bit or text-mode copy is caught at once.
constexpr std::array<std::uint8_t, 8> kFileMagic{0x89, 'Z', 'R', 'E', 'C', '\r', '\n', 0x1a};
// Starts every chunk, and is what resync looks for to find its footing again after damaged bytes.
constexpr std::array<std::uint8_t, 4> kChunkMagic{'Z', 'C', 'H', 'K'};
constexpr int kCompressionLevel = 3; // zstd's default: about 100 MB/s here, plenty for 50 Hz

// kChanges is version 1's only; kWords and kAction are version 2's.
enum EntryKind : std::uint8_t { kWhole = 1, kChanges = 2, kWords = 3, kAction = 4 };
// The part of a version 1 entry that is there whatever its kind: 19 bytes. decodeVersion1 asks for
// two more, because a record size or a range count follows in either kind.
constexpr std::size_t kEntryHeadSize =
    1 + 8 + 8 + 1 + 1; // version 1: kind, time, tick, model, state
// Version 1: two differing runs closer than this are written as one range: a range costs 4
// bytes.
constexpr std::size_t kMergeGap = 4;
// Version 2: changed 32-bit words closer than this many words are one range. A range costs
// two varints (about 2 bytes); an unchanged word inside one costs four zero bytes, which
// compress to almost nothing.
constexpr std::size_t kMergeGapWords = 2;
// Nine bytes carry 63 bits, so a 64-bit value can need a tenth, which then holds just the top bit.
constexpr std::size_t kMaxVarintBytes = 10;

// Unsigned LEB128: 7 bits a byte, low first, the top bit set on every byte but the last.
void putVarint(QByteArray& out, std::uint64_t value) {
    // 300 goes out as 0xAC 0x02: its low seven bits are 44, sent with the top bit set, and 300 >>
    // 7 leaves 2. Zero skips the loop and still takes one byte, so a reader always finds a last
    // byte.
    while (value >= 0x80) {
        out.append(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.append(static_cast<char>(value));
}
// A signed difference as an unsigned number, small either way: 0, -1, 1, -2 ... to 0, 1, 2, 3.
std::uint64_t zigzag(std::int64_t value) {
    // The sign moves to bit 0. For -2 the left shift gives ...11111100 and the right shift, which
    // copies the sign, gives all ones; their exclusive or is 3. The left shift is done unsigned so
    // that the top bit may fall off.
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}
std::int64_t unzigzag(std::uint64_t value) {
    // Undoes zigzag: 3 halves to 1, its low bit makes the mask -1 (all ones), and 1 ^ -1 is -2.
    return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}
void putText(QByteArray& out, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    // The length counts UTF-8 bytes, not characters, as ContentReader::text needs it to: "é" is
    // written as 2 and then two bytes. An empty text is a single zero byte.
    putVarint(out, static_cast<std::uint64_t>(utf8.size()));
    out.append(utf8);
}

// A record as 32-bit little-endian words; a last partial word reads as if padded with zeros.
std::size_t wordsOf(std::size_t bytes) {
    // Rounds up, so 5 bytes make 2 words, the second with one real byte.
    return (bytes + 3) / 4;
}
// The encoder and the decoder both read words through here, so they agree on the value of a
// partial last word. The word must start inside the record for the result to mean anything; past
// the end it reads as 0.
std::uint32_t wordAt(const char* record, std::size_t size, std::size_t word) {
    std::uint32_t value = 0;
    const std::size_t at = word * 4;
    // The quick path: where the machine's own byte order is the file's, a full word is copied as
    // it is. Partial words and other machines fall through to the loop, which gives the same
    // value.
    if constexpr (std::endian::native == std::endian::little) {
        if (at + 4 <= size) {
            std::memcpy(&value, record + at, 4);
            return value;
        }
    }
    for (std::size_t i = 0; i < 4 && at + i < size; ++i)
        value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(record[at + i])) << (8 * i);
    return value;
}
// Bytes of the value that lie past the record's end are dropped. Nothing is lost by that: wordAt
// reads those bytes as zero before and after, so the word's new value has zeros there too.
void setWord(char* record, std::size_t size, std::size_t word, std::uint32_t value) {
    const std::size_t at = word * 4;
    for (std::size_t i = 0; i < 4 && at + i < size; ++i)
        record[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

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

// Starts at the highest byte and shifts down to the lowest, so 0x34 0x12 gives 0x1234 on a machine
// of either byte order. The caller makes sure that many bytes are there, 8 at most.
std::uint64_t getLe(const std::byte* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | std::to_integer<std::uint64_t>(at[i]);
    return value;
}

// A view, not a copy: it holds only as long as the array lives and is not resized.
std::span<const std::byte> bytesOf(const QByteArray& bytes) {
    return std::as_bytes(std::span(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// These numbers are stored in recordings, so they are spelled out instead of cast from the enum:
// reordering Freshness then leaves old files readable. stateFromNumber must stay the exact
// inverse. The return after the switch takes a value outside the enum as inactive.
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

// A number outside 0 to 2 gives nullopt, which makes the decoder refuse the chunk instead of
// inventing a state.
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
    // m_at never passes the end as long as callers ask here first, so the subtraction cannot wrap.
    // Comparing what is left, instead of adding to m_at, keeps a huge length from overflowing.
    bool has(std::size_t bytes) const { return m_content.size() - m_at >= bytes; }
    // Does no check of its own: has(bytes) must be true first, or atEnd() false for a single byte.
    // takeBytes has the same rule, while varint and text check for themselves.
    std::uint64_t take(int bytes) {
        const std::uint64_t value = getLe(m_content.data() + m_at, bytes);
        m_at += static_cast<std::size_t>(bytes);
        return value;
    }
    // A varint; nullopt when it runs past the end or past 64 bits.
    std::optional<std::uint64_t> varint() {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < kMaxVarintBytes && m_at < m_content.size(); ++i) {
            const auto byte = std::to_integer<std::uint64_t>(m_content[m_at++]);
            // The tenth byte is shifted by 63, so only its lowest bit fits. Anything above 1 would
            // lose bits or, with the top bit set, ask for an eleventh byte.
            if (i == kMaxVarintBytes - 1 && byte > 1)
                return std::nullopt;
            value |= (byte & 0x7f) << (7 * i);
            if (!(byte & 0x80))
                return value;
        }
        return std::nullopt;
    }
    std::optional<QString> text() {
        const std::optional<std::uint64_t> size = varint();
        // The declared length is checked before any byte is taken, so a damaged length ends in
        // nullopt and not in a read past the content.
        if (!size || !has(*size))
            return std::nullopt;
        const auto bytes = takeBytes(*size);
        return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()),
                                 static_cast<qsizetype>(bytes.size()));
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

// Owns the zstd context for the encoder's whole life, so takeChunk can use its working memory
// again for each chunk instead of setting it up anew.
struct ChunkEncoder::Compressor {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ~Compressor() { ZSTD_freeCCtx(context); }
};

// The complement on the way in undoes the one on the way out, so a check value can be carried on:
// passing the result for one piece as crc with the next piece gives the value for both together.
std::uint32_t crc32(std::span<const std::byte> bytes, std::uint32_t crc) {
    // Built once, on the first call. Each entry holds what eight single-bit steps do to one byte
    // value, so the loop below needs one lookup per byte.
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

// The enum's own value goes into the file, so changing the numbering of MemoryModel changes what
// old recordings mean. modelFromNumber uses it as an index, which only matches while
// kAllMemoryModels lists the models in the order of their values.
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
    // Taken over the 28 bytes already in out, before its own four are appended; readFileHeader
    // looks for it at byte 28.
    putU32(out, crc32(bytesOf(out)));
    return out;
}

// The order of the checks decides which reason the user sees: first the magic, then the version,
// and only then the length and check value. A file of an unsupported version is thus reported as
// such and not as damaged.
Result<FileHeader> readFileHeader(std::span<const std::byte> file) {
    using Failed = Result<FileHeader>;
    if (file.empty())
        return Failed::failure("the file is empty: no header, no flight");
    const std::string cutShort = "the file ends inside its header (" + byteText(file.size()) +
                                 " of " + std::to_string(kFileHeaderSize) + ")";
    // Only as many bytes as the file has are compared, so a very short file with the right
    // beginning is called cut short and one with other bytes is called foreign.
    const std::size_t magicPart = std::min(file.size(), kFileMagic.size());
    for (std::size_t i = 0; i < magicPart; ++i) {
        if (std::to_integer<std::uint8_t>(file[i]) != kFileMagic[i])
            return Failed::failure(
                "not a Zavrix recording: it does not begin with the recording's magic bytes");
    }
    // The version sits in bytes 8 and 9, so ten bytes must be there before it can be read.
    if (file.size() < kFileMagic.size() + 2)
        return Failed::failure(cutShort);
    const auto version = static_cast<std::uint16_t>(getLe(file.data() + 8, 2));
    if (version < kOldestVersion || version > kVersion)
        return Failed::failure("recording version " + std::to_string(version) +
                               "; this program reads versions " + std::to_string(kOldestVersion) +
                               " to " + std::to_string(kVersion));
    if (file.size() < kFileHeaderSize)
        return Failed::failure(cutShort);
    const auto stored = static_cast<std::uint32_t>(getLe(file.data() + 28, 4));
    // The check value covers the 28 bytes before it. The stored header size must also be this
    // program's own, because the chunks are taken to start right at kFileHeaderSize.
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
// Defaulted here, where Compressor is a complete type, since destroying or moving the pointer's
// owner needs that. A moved-from encoder has no compressor left and must not encode again.
ChunkEncoder::~ChunkEncoder() = default;
ChunkEncoder::ChunkEncoder(ChunkEncoder&&) noexcept = default;
ChunkEncoder& ChunkEncoder::operator=(ChunkEncoder&&) noexcept = default;

// Writes what samples and actions share: the kind and the time since the entry before, of either
// sort. The first entry sets the base, so its own step is 0 and its real time travels in the chunk
// header. Times 1000, 1020, 1010 become steps 0, 20, -10, stored as 0, 40, 19. With m_lastTick at
// 0, the first sample's tick is stored in full.
void ChunkEncoder::startEntry(std::uint8_t kind, std::int64_t timeUs) {
    if (m_entries == 0) {
        m_firstTimeUs = timeUs;
        m_lastTimeUs = timeUs;
        m_lastTick = 0;
    }
    m_content.append(static_cast<char>(kind));
    putVarint(m_content, zigzag(timeUs - m_lastTimeUs));
    m_lastTimeUs = timeUs;
    ++m_entries;
}

// Stores the record whole when there is nothing comparable to subtract from: the first sample
// since takeChunk, another model, or another size. Otherwise only the changed words go in. The
// decoder rebuilds each record from the sample before it, so samples must be decoded in the order
// they were added.
void ChunkEncoder::add(const Sample& sample) {
    const bool whole = m_previous.isEmpty() || sample.model != m_previousModel ||
                       sample.record.size() != m_previous.size();
    startEntry(whole ? kWhole : kWords, sample.timeUs);
    // The subtraction is unsigned and may wrap when the tick goes back; read as signed it is then
    // a small negative step, and the decoder's wrapping addition restores the tick.
    putVarint(m_content, zigzag(static_cast<std::int64_t>(sample.tick - m_lastTick)));
    m_lastTick = sample.tick;
    m_content.append(static_cast<char>(modelNumber(sample.model)));
    m_content.append(static_cast<char>(stateNumber(sample.state)));
    if (whole) {
        putVarint(m_content, static_cast<std::uint64_t>(sample.record.size()));
        m_content.append(sample.record);
    } else {
        // Ranges of changed words, those closer than kMergeGapWords joined: first where each
        // is (words after the last one's end) and how long, then every changed word's
        // difference from before (modulo 2^32) as four planes, all low bytes first. A value
        // that moves a little changes the low bytes of its difference only, so the planes of
        // high bytes are nearly all zero and compress away.
        const auto size = static_cast<std::size_t>(sample.record.size());
        const char* now = sample.record.constData();
        const char* before = m_previous.constData();
        const std::size_t words = wordsOf(size);
        m_differences.clear();
        // Kept apart from m_content because the number of ranges must come first and is known only
        // after the scan.
        QByteArray ranges;
        std::uint64_t count = 0;
        std::size_t lastEnd = 0;
        std::size_t w = 0;
        while (w < words) {
            if (wordAt(now, size, w) == wordAt(before, size, w)) {
                ++w;
                continue;
            }
            const std::size_t start = w;
            std::size_t end = w + 1;
            // The limit moves along with end, so a range grows for as long as changes keep coming
            // close enough. With words 3, 5 and 9 changed, word 5 joins 3 across the unchanged
            // word 4, and the scan then stops at 8. The ranges are 3 to 5 and 9 alone, written as
            // (3, 3) and (3, 1).
            for (std::size_t j = end; j < words && j < end + kMergeGapWords; ++j) {
                if (wordAt(now, size, j) != wordAt(before, size, j))
                    end = j + 1;
            }
            putVarint(ranges, start - lastEnd);
            putVarint(ranges, end - start);
            // Unchanged words inside a range are included, with difference 0, because the decoder
            // expects one for every word the range covers.
            for (std::size_t j = start; j < end; ++j)
                m_differences.push_back(wordAt(now, size, j) - wordAt(before, size, j));
            ++count;
            lastEnd = end;
            w = end;
        }
        putVarint(m_content, count);
        m_content.append(ranges);
        // Differences 0x102 and 0x3 come out as 02 03, 01 00, 00 00, 00 00.
        for (int plane = 0; plane < 4; ++plane) {
            for (const std::uint32_t difference : m_differences)
                m_content.append(static_cast<char>((difference >> (8 * plane)) & 0xff));
        }
    }
    // Must come after the comparison above: from here on this sample is what the next one is
    // measured against.
    m_previous = sample.record;
    m_previousModel = sample.model;
}

// Leaves m_previous and m_lastTick alone, so a sample after an action is still measured against
// the last sample; only the time step counts from the action. Accepted is stored as 0 and refused
// as 1, and the three texts must keep the order in which decodeVersion2 reads them.
void ChunkEncoder::addAction(const Action& action) {
    startEntry(kAction, action.timeUs);
    m_content.append(static_cast<char>(action.kind));
    m_content.append(static_cast<char>(action.accepted ? 0 : 1));
    putText(m_content, action.source);
    putText(m_content, action.action);
    putText(m_content, action.reason);
}

// Only answers; the caller then calls takeChunk. The age counts from the chunk's first entry and
// the size is that before compression. Nothing in add enforces either limit, so a chunk can run
// over by the entry that crosses it.
bool ChunkEncoder::due(std::int64_t nowUs) const {
    return m_entries > 0 && (nowUs - m_firstTimeUs >= kChunkSpanUs ||
                             static_cast<std::size_t>(m_content.size()) >= kChunkContentTarget);
}

// Compresses straight into place behind room left for the header, then fills the header in, since
// its sizes and check values are known only afterwards. Without entries it returns an empty array.
// If zstd fails, the exception leaves the gathered entries as they were.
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
    // Taken after the truncate, so the check value covers the compressed bytes alone and not the
    // unused room behind them.
    const auto payload = bytesOf(chunk).subspan(kChunkHeaderSize);

    QByteArray head;
    for (const std::uint8_t b : kChunkMagic)
        head.append(static_cast<char>(b));
    putU32(head, static_cast<std::uint32_t>(compressed));
    putU32(head, static_cast<std::uint32_t>(m_content.size()));
    putU32(head, m_entries);
    putU64(head, static_cast<std::uint64_t>(m_firstTimeUs));
    putU32(head, crc32(payload));
    // Covers the 28 header bytes before it, separately from the payload. The scanner can therefore
    // trust a header's sizes and step over the chunk even when its payload is damaged.
    putU32(head, crc32(bytesOf(head)));
    std::memcpy(chunk.data(), head.constData(), kChunkHeaderSize);

    // Makes the next chunk independent: an empty m_previous forces a whole record, and zero
    // entries make startEntry set new time and tick bases.
    m_content.clear();
    m_previous.clear();
    m_entries = 0;
    return chunk;
}

// Keeps a pointer to the source, which must outlive the scanner.
ChunkScanner::ChunkScanner(const Source& file)
    : m_file(&file) {
    start();
}

// The scanner owns the source it wraps round the bytes. m_file takes its pointer from m_memory, so
// m_memory has to be declared before it in the class. The source lives on the heap, so the pointer
// stays right when the scanner is moved.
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
        // Without a sound file header no chunk is looked for: the position at the end makes next()
        // return nullopt at once, and the reason is kept in m_damage.
        m_position = m_size;
        return;
    }
    m_header = *header;
    m_position = kFileHeaderSize;
}

// Returns how many bytes it got, which may be fewer than asked for, and 0 at or past the end. A
// short read also lowers m_size, so callers must not rely on a size they compared with before the
// call.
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

// Judges a header and whether its payload fits in the file, without reading the payload. On
// nullopt, why holds the reason. No field is used before the header's check value has matched, and
// the payload's own check is left to decodeChunkContent.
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
    // A full header was read at offset, so left is at least kChunkHeaderSize and the subtraction
    // cannot wrap.
    if (payloadSize > left - kChunkHeaderSize) {
        why = "the file ends inside a chunk (" + byteText(left) + " of " +
              byteText(kChunkHeaderSize + payloadSize) + "): the recording was cut off";
        return std::nullopt;
    }
    chunk.offset = offset;
    chunk.size = kChunkHeaderSize + payloadSize;
    // Chunks carry no version of their own; the file header's decides how decodeChunkContent reads
    // the entries.
    chunk.version = m_header ? m_header->version : kVersion;
    return chunk;
}

void ChunkScanner::resync(std::uint64_t from, std::string why) {
    // The next place where a whole chunk header holds together; a false match needs the magic
    // and a 32-bit check value to agree by chance. The bytes are looked through a window at a
    // time, each window starting where the last one's magic could no longer fit.
    constexpr std::size_t kWindow = 64 * 1024; // bytes
    m_block.resize(kWindow);
    std::uint64_t found = UINT64_MAX;
    // Starts one byte on, since from itself has just failed.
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
        // Steps back three bytes so that a magic split between two windows is seen whole in the
        // second. A full window tests offsets 0 to 65532 and the next begins at 65533. Since got
        // is at least 4 here, each round moves forward.
        at += got - (kChunkMagic.size() - 1);
    }
    // Never before from: the file ends at from at the earliest, since it was read up to there.
    found = std::max(std::min(found, m_size), from);
    m_damage.push_back({from, "at byte " + std::to_string(from) + ": " + why + "; " +
                                  byteText(found - from) + " skipped"});
    m_position = found;
}

// Goes on until a chunk is read in full or the file ends; each stretch it has to skip is added to
// m_damage by resync. A chunk with a damaged payload is still returned, and the position moves
// past it, so that damage costs one chunk only.
std::optional<ChunkInfo> ChunkScanner::next() {
    while (m_position < m_size) {
        std::string why;
        if (std::optional<ChunkInfo> chunk = chunkAt(m_position, why)) {
            m_payload.resize(static_cast<std::size_t>(chunk->size - kChunkHeaderSize));
            // chunkAt found that the payload fits, but the file may have shrunk since. The chunk
            // is then treated as cut off, and the message uses the size that readAt has just
            // corrected.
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

namespace {

using Decoded = Result<ChunkContent>;

// An entry's model and state, a byte each, which the caller made sure are there; false when
// either is a number this program does not know.
bool takeModelAndState(ContentReader& in, Sample& sample) {
    const auto model = modelFromNumber(static_cast<std::uint8_t>(in.take(1)));
    const auto state = stateFromNumber(static_cast<std::uint8_t>(in.take(1)));
    if (!model || !state)
        return false;
    sample.model = *model;
    sample.state = *state;
    return true;
}

// Version 1's content: every entry's head in full, the changed bytes as they are.
Decoded decodeVersion1(std::span<const std::byte> content, std::uint32_t entries,
                       const std::string& where) {
    ChunkContent decoded;
    std::vector<Sample>& samples = decoded.samples;
    samples.reserve(entries);
    ContentReader in(content);
    const auto broken = [&](const std::string& what) {
        // Every version 1 entry becomes one sample, so the samples so far give the entry's number,
        // counted from 1. One broken entry fails the whole chunk.
        return Decoded::failure(where + "entry " + std::to_string(samples.size() + 1) + " " + what +
                                "; skipped");
    };
    while (!in.atEnd()) {
        if (!in.has(kEntryHeadSize + 2))
            return broken("is cut short");
        const auto kind = static_cast<std::uint8_t>(in.take(1));
        Sample sample;
        sample.timeUs = static_cast<std::int64_t>(in.take(8));
        sample.tick = in.take(8);
        if (!takeModelAndState(in, sample))
            return broken("names an unknown model or state");
        const std::size_t size = recordSize(sample.model);
        if (kind == kWhole) {
            if (in.take(2) != size || !in.has(size))
                return broken("holds a record of the wrong size");
            const auto bytes = in.takeBytes(size);
            sample.record = QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<qsizetype>(size));
        } else if (kind == kChanges) {
            if (samples.empty() || samples.back().model != sample.model)
                return broken("changes a record it does not have");
            // Starts from the previous record, which has the right size: the model is the same,
            // and a whole record is accepted only at recordSize.
            sample.record = samples.back().record;
            const std::uint64_t ranges = in.take(2);
            for (std::uint64_t r = 0; r < ranges; ++r) {
                if (!in.has(4))
                    return broken("is cut short");
                const std::uint64_t offset = in.take(2);
                const std::uint64_t length = in.take(2);
                // Both numbers come from two bytes each, so their sum cannot overflow.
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
    return decoded;
}

// Version 2's content: times and ticks as differences, changed words as differences in
// planes, and actions.
Decoded decodeVersion2(std::span<const std::byte> content, std::int64_t firstTimeUs,
                       const std::string& where) {
    ChunkContent decoded;
    std::vector<Sample>& samples = decoded.samples;
    ContentReader in(content);
    // Counted separately from samples, because actions are entries too and the messages must give
    // the right number.
    std::size_t entry = 0;
    const auto broken = [&](const std::string& what) {
        return Decoded::failure(where + "entry " + std::to_string(entry) + " " + what +
                                "; skipped");
    };
    // The same bases as in startEntry: the chunk's first time and tick 0. Every entry moves the
    // time on, but only samples move the tick.
    std::int64_t timeUs = firstTimeUs;
    std::uint64_t tick = 0;
    while (!in.atEnd()) {
        ++entry;
        const auto kind = static_cast<std::uint8_t>(in.take(1));
        const std::optional<std::uint64_t> timeStep = in.varint();
        if (!timeStep)
            return broken("is cut short");
        timeUs += unzigzag(*timeStep);
        if (kind == kAction) {
            if (!in.has(2))
                return broken("is cut short");
            const auto pressKind = static_cast<std::uint8_t>(in.take(1));
            const auto outcome = static_cast<std::uint8_t>(in.take(1));
            Action action;
            action.timeUs = timeUs;
            // Declarators in one declaration are evaluated from left to right, so the texts are
            // read in the order addAction wrote them. The same holds for gap and count below.
            std::optional<QString> source = in.text(), name = in.text(), reason = in.text();
            if (!source || !name || !reason)
                return broken("is cut short");
            // Checked before the cast below, so that action.kind is only ever set from 0, 1 or 2.
            if (pressKind > 2 || outcome > 1)
                return broken("is an action of an unknown kind");
            action.kind = static_cast<Action::Kind>(pressKind);
            action.accepted = outcome == 0;
            action.source = std::move(*source);
            action.action = std::move(*name);
            action.reason = std::move(*reason);
            decoded.actions.push_back(std::move(action));
            // Runs parallel to actions and keeps each one's place among the samples: for sample,
            // action, sample, sample, action it holds 1 and 3.
            decoded.samplesBefore.push_back(samples.size());
            continue;
        }
        if (kind != kWhole && kind != kWords)
            return broken("is of an unknown kind");
        const std::optional<std::uint64_t> tickStep = in.varint();
        if (!tickStep || !in.has(2))
            return broken("is cut short");
        tick += static_cast<std::uint64_t>(unzigzag(*tickStep));
        Sample sample;
        sample.timeUs = timeUs;
        sample.tick = tick;
        if (!takeModelAndState(in, sample))
            return broken("names an unknown model or state");
        const std::size_t size = recordSize(sample.model);
        if (kind == kWhole) {
            const std::optional<std::uint64_t> stored = in.varint();
            if (!stored || *stored != size || !in.has(size))
                return broken("holds a record of the wrong size");
            const auto bytes = in.takeBytes(size);
            sample.record = QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<qsizetype>(size));
        } else {
            if (samples.empty() || samples.back().model != sample.model)
                return broken("changes a record it does not have");
            sample.record = samples.back().record;
            const std::optional<std::uint64_t> ranges = in.varint();
            if (!ranges)
                return broken("is cut short");
            // Where the ranges are, checked against the record, then their planes.
            const std::size_t words = wordsOf(size);
            std::vector<std::pair<std::size_t, std::size_t>> spans; // first word, count
            std::size_t end = 0, changed = 0;
            for (std::uint64_t r = 0; r < *ranges; ++r) {
                const std::optional<std::uint64_t> gap = in.varint(), count = in.varint();
                if (!gap || !count)
                    return broken("is cut short");
                // end never exceeds words, and comparing with what remains avoids sums that huge
                // values could wrap. With 10 words and end at 6, a gap of 3 leaves room for 1, so
                // a count of 2 is refused. This also keeps changed within words.
                if (*gap > words - end || *count > words - end - *gap)
                    return broken("changes bytes outside its record");
                spans.emplace_back(end + *gap, *count);
                end += *gap + *count;
                changed += *count;
            }
            if (!in.has(4 * changed))
                return broken("is cut short");
            const auto planes = in.takeBytes(4 * changed);
            char* record = sample.record.data();
            // Counts changed words across all spans, as the planes do. With 2 changed words, the
            // second one's bytes are at 1, 3, 5 and 7.
            std::size_t i = 0;
            for (const auto& [first, count] : spans) {
                for (std::size_t w = first; w < first + count; ++w, ++i) {
                    std::uint32_t difference = 0;
                    for (std::size_t plane = 0; plane < 4; ++plane)
                        difference |= std::to_integer<std::uint32_t>(planes[plane * changed + i])
                                      << (8 * plane);
                    // The addition wraps modulo 2^32, just as the encoder's subtraction did, so a
                    // word that went down comes back exactly.
                    setWord(record, size, w, wordAt(record, size, w) + difference);
                }
            }
        }
        samples.push_back(std::move(sample));
    }
    return decoded;
}

} // namespace

// Checks from the outside in: the payload's check value, the size zstd's frame declares, the
// decompressed size, each entry, and last the number of entries. Any failure gives a reason naming
// the chunk's offset and none of its entries.
Result<ChunkContent> decodeChunkContent(const ChunkInfo& chunk) {
    const std::string where = "chunk at byte " + std::to_string(chunk.offset) + ": ";
    if (crc32(chunk.payload) != chunk.payloadCrc)
        return Decoded::failure(where + "its contents do not match their check value; skipped");
    const unsigned long long declared =
        ZSTD_getFrameContentSize(chunk.payload.data(), chunk.payload.size());
    // Compared before the buffer is made, so its size is one that both the chunk header and the
    // frame agree on. When the frame has no size or is invalid, zstd returns a value far above 32
    // bits, which fails here too.
    if (declared != chunk.contentSize)
        return Decoded::failure(where + "its contents do not decompress; skipped");
    std::vector<std::byte> content(chunk.contentSize);
    const std::size_t got =
        ZSTD_decompress(content.data(), content.size(), chunk.payload.data(), chunk.payload.size());
    if (ZSTD_isError(got) || got != chunk.contentSize)
        return Decoded::failure(where + "its contents do not decompress; skipped");
    // Version 1 entries hold full times, so only version 2 needs the chunk's first time to start
    // from.
    Decoded decoded = chunk.version == 1 ? decodeVersion1(content, chunk.entries, where)
                                         : decodeVersion2(content, chunk.firstTimeUs, where);
    if (!decoded)
        return decoded;
    const std::size_t entries = decoded->samples.size() + decoded->actions.size();
    if (entries != chunk.entries)
        return Decoded::failure(where + "holds " + std::to_string(entries) +
                                " entries, its header " + std::to_string(chunk.entries) +
                                "; skipped");
    return decoded;
}

// For callers that want samples alone: the chunk's actions are decoded and checked as well, then
// dropped, so a broken action still fails the chunk.
Result<std::vector<Sample>> decodeChunk(const ChunkInfo& chunk) {
    Result<ChunkContent> content = decodeChunkContent(chunk);
    if (!content)
        return Result<std::vector<Sample>>::failure(content.reason());
    return std::move(content->samples);
}

} // namespace zavrix::recording
