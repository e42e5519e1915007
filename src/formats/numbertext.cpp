#include "formats/numbertext.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

namespace zavrix {
namespace {

constexpr std::array<std::uint64_t, 20> kPow10 = [] {
    std::array<std::uint64_t, 20> table{};
    std::uint64_t value = 1;
    for (auto& entry : table) {
        entry = value;
        value *= 10;
    }
    return table;
}();

__extension__ using Unsigned128 = unsigned __int128; // GCC and Clang have it; -Wpedantic does not

constexpr char kDigitPairs[] = "00010203040506070809"
                               "10111213141516171819"
                               "20212223242526272829"
                               "30313233343536373839"
                               "40414243444546474849"
                               "50515253545556575859"
                               "60616263646566676869"
                               "70717273747576777879"
                               "80818283848586878889"
                               "90919293949596979899";

int digitCount(std::uint32_t value) {
    // floor(log10) from the bit length, corrected by one comparison; no division chain.
    const int guess = ((32 - std::countl_zero(value | 1)) * 1233) >> 12;
    return guess + ((value | 1) >= kPow10[static_cast<std::size_t>(guess)] ? 1 : 0);
}

// The eight digits of value < 10^8 as ASCII, first digit in the lowest byte. Splits the value
// into lanes of one 64-bit word and divides all lanes at once (by 100, then by 10) with
// multiply-and-shift, instead of a chain of eight divisions.
std::uint64_t eightDigits(std::uint32_t value) {
    const std::uint64_t quads = value / 10000 | (static_cast<std::uint64_t>(value % 10000) << 32);
    const std::uint64_t hundreds = ((quads * 10486) >> 20) & 0x0000007f0000007full;
    const std::uint64_t pairs = hundreds | ((quads - hundreds * 100) << 16);
    const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000f000f000f000full;
    const std::uint64_t digits = tens | ((pairs - tens * 10) << 8);
    return digits + 0x3030303030303030ull;
}

// All ten digits of value, leading zeros included, without data-dependent branches.
[[gnu::always_inline]] inline void writeTenDigits(char* p, std::uint32_t value) {
    std::memcpy(p, kDigitPairs + 2 * (value / 100000000), 2);
    std::uint64_t low = eightDigits(value % 100000000);
    if constexpr (std::endian::native == std::endian::big)
        low = __builtin_bswap64(low);
    std::memcpy(p + 2, &low, 8);
}

// Scratch with the digits of a value right-aligned in ten places and room behind them, so
// that texts can be moved with fixed-size copies.
struct DigitScratch {
    char bytes[32];
    explicit DigitScratch(std::uint32_t value) { writeTenDigits(bytes, value); }
    const char* last(int count) const { return bytes + 10 - count; }
};

char* writeUnsigned(char* out, std::uint32_t value) {
    const int count = digitCount(value);
    const DigitScratch scratch(value);
    std::memcpy(out, scratch.last(count), 10);
    return out + count;
}

// 10^-k scaled into [2^63, 2^64) and rounded up, for k = -45 .. 31: the decimal exponents the
// singles need. Entry k + 45 is floor(10^-k * 2^(63 - floor(log2(10^-k)))) + 1, computed with
// exact rational arithmetic.
constexpr std::array<std::uint64_t, 77> kPow10Scaled{
    0xb35dbf821ae4f38c, 0x8f7e32ce7bea5c70, 0xe596b7b0c643c71a, 0xb7abc627050305ae,
    0x92efd1b8d0cf37bf, 0xeb194f8e1ae525fe, 0xbc143fa4e250eb32, 0x96769950b50d88f5,
    0xf0bdc21abb48db21, 0xc097ce7bc90715b4, 0x9a130b963a6c115d, 0xf684df56c3e01bc7,
    0xc5371912364ce306, 0x9dc5ada82b70b59e, 0xfc6f7c4045812297, 0xc9f2c9cd04674edf,
    0xa18f07d736b90be6, 0x813f3978f8940985, 0xcecb8f27f4200f3b, 0xa56fa5b99019a5c9,
    0x84595161401484a1, 0xd3c21bcecceda101, 0xa968163f0a57b401, 0x878678326eac9001,
    0xd8d726b7177a8001, 0xad78ebc5ac620001, 0x8ac7230489e80001, 0xde0b6b3a76400001,
    0xb1a2bc2ec5000001, 0x8e1bc9bf04000001, 0xe35fa931a0000001, 0xb5e620f480000001,
    0x9184e72a00000001, 0xe8d4a51000000001, 0xba43b74000000001, 0x9502f90000000001,
    0xee6b280000000001, 0xbebc200000000001, 0x9896800000000001, 0xf424000000000001,
    0xc350000000000001, 0x9c40000000000001, 0xfa00000000000001, 0xc800000000000001,
    0xa000000000000001, 0x8000000000000001, 0xcccccccccccccccd, 0xa3d70a3d70a3d70b,
    0x83126e978d4fdf3c, 0xd1b71758e219652c, 0xa7c5ac471b478424, 0x8637bd05af6c69b6,
    0xd6bf94d5e57a42bd, 0xabcc77118461cefd, 0x89705f4136b4a598, 0xdbe6fecebdedd5bf,
    0xafebff0bcb24aaff, 0x8cbccc096f5088cc, 0xe12e13424bb40e14, 0xb424dc35095cd810,
    0x901d7cf73ab0acda, 0xe69594bec44de15c, 0xb877aa3236a4b44a, 0x9392ee8e921d5d08,
    0xec1e4a7db69561a6, 0xbce5086492111aeb, 0x971da05074da7bef, 0xf1c90080baf72cb2,
    0xc16d9a0095928a28, 0x9abe14cd44753b53, 0xf79687aed3eec552, 0xc612062576589ddb,
    0x9e74d1b791e07e49, 0xfd87b5f28300ca0e, 0xcad2f7f5359a3b3f, 0xa2425ff75e14fc32,
    0x81ceb32c4b43fcf5,
};

// floor(log10(2^e)), floor(log10(3/4 * 2^e)) and floor(log2(10^e)) for the exponents of singles.
constexpr int floorLog10Pow2(int e) {
    return static_cast<int>((e * 661971961083LL) >> 41);
}
constexpr int floorLog10ThreeQuartersPow2(int e) {
    return static_cast<int>((e * 661971961083LL - 274743187321LL) >> 41);
}
constexpr int floorLog2Pow10(int e) {
    return static_cast<int>((e * 913124641741LL) >> 38);
}

// k, h and the scaled power of ten for each exponent field of a normal single, when the
// rounding interval is symmetric (every single but the powers of two): one load instead of
// three estimates per conversion.
struct ExponentScale {
    std::uint64_t g;
    int k;
    int h;
};

constexpr std::array<ExponentScale, 256> kExponentScales = [] {
    std::array<ExponentScale, 256> table{};
    for (int exponentField = 1; exponentField < 255; ++exponentField) {
        const int q = exponentField - 150;
        const int k = floorLog10Pow2(q);
        table[static_cast<std::size_t>(exponentField)] = {
            kPow10Scaled[static_cast<std::size_t>(k + 45)], k, q + floorLog2Pow10(-k) + 33};
    }
    return table;
}();

// (g * cp) / 2^96, with the lowest bit set when anything nonzero was cut off ("round to odd"),
// so that comparing the result with multiples of 2 decides as the exact product would.
std::uint64_t roundToOdd(std::uint64_t g, std::uint64_t cp) {
    const auto high = static_cast<std::uint64_t>((static_cast<Unsigned128>(g) * cp) >> 64);
    return (high >> 32) | (((high & 0xffffffffu) + 0xffffffffu) >> 32);
}

struct Decimal {
    std::uint32_t digits; // no trailing zeros
    int exponent;         // value = digits * 10^exponent
};

// The shortest decimal that reads back to a normal single and, of several such, the one nearest
// to it (ties to even digits): the digits std::to_chars picks, in a fraction of its time. This is
// the Schubfach method: the single c * 2^q and the ends of its rounding interval are scaled by
// 10^-k so that the interval is between 1 and 10 units wide; then either exactly one multiple of
// 10 lies in it (one digit fewer), or the answer is one of the two integers around the value.
// Every one of the 2^32 bit patterns has been checked against std::to_chars.
Decimal shortestDecimal(std::uint32_t bits) {
    const int exponentField = static_cast<int>((bits >> 23) & 0xff);
    const std::uint32_t fraction = bits & 0x7fffff;
    const int q = exponentField - 150;
    const std::uint64_t c = fraction | 0x800000;
    const std::uint64_t odd = c & 1; // an odd c excludes the interval's ends: they read as even

    const std::uint64_t cb = c << 2;
    const std::uint64_t cbr = cb + 2;
    std::uint64_t cbl;
    ExponentScale scale;
    if (fraction != 0 || exponentField == 1) {
        cbl = cb - 2;
        scale = kExponentScales[static_cast<std::size_t>(exponentField)];
    } else {
        // Just above a power of two the lower neighbour is twice as close.
        cbl = cb - 1;
        scale.k = floorLog10ThreeQuartersPow2(q);
        scale.h = q + floorLog2Pow10(-scale.k) + 33;
        scale.g = kPow10Scaled[static_cast<std::size_t>(scale.k + 45)];
    }
    const int k = scale.k;
    const int h = scale.h;
    const std::uint64_t g = scale.g;

    const std::uint64_t vb = roundToOdd(g, cb << h);
    const std::uint64_t vbl = roundToOdd(g, cbl << h);
    const std::uint64_t vbr = roundToOdd(g, cbr << h);

    Decimal result;
    const std::uint64_t s = vb >> 2;
    bool found = false;
    if (s >= 100) {
        const std::uint64_t sp10 = 10 * (s / 10);
        const std::uint64_t tp10 = sp10 + 10;
        const bool upin = vbl + odd <= sp10 << 2;
        const bool wpin = (tp10 << 2) + odd <= vbr;
        if (upin != wpin) {
            result = {static_cast<std::uint32_t>((upin ? sp10 : tp10) / 10), k + 1};
            found = true;
        }
    }
    if (!found) {
        const std::uint64_t t = s + 1;
        const bool uin = vbl + odd <= s << 2;
        const bool win = (t << 2) + odd <= vbr;
        std::uint64_t chosen;
        if (uin != win) {
            chosen = uin ? s : t;
        } else {
            const std::int64_t cmp = static_cast<std::int64_t>(vb - ((s + t) << 1));
            chosen = (cmp < 0 || (cmp == 0 && (s & 1) == 0)) ? s : t;
        }
        result = {static_cast<std::uint32_t>(chosen), k};
    }
    while (result.digits % 10 == 0) {
        result.digits /= 10;
        ++result.exponent;
    }
    return result;
}

// Lays out digits * 10^exponent as printf's %f or %e would, whichever is shorter (%f on a
// tie), like std::to_chars. With a non-negative exponent the value is a whole number and the
// fixed form shows it exactly.
char* writeDecimal(char* out, const Decimal& decimal, float magnitude) {
    const int count = digitCount(decimal.digits);
    const int leadExponent = decimal.exponent + count - 1;
    const int absLead = leadExponent < 0 ? -leadExponent : leadExponent;
    const int sciLength = count + (count > 1 ? 1 : 0) + 4; // |exponent| of a single < 100
    const DigitScratch scratch(decimal.digits);
    const char* digits = scratch.last(count);

    if (decimal.exponent >= 0) {
        // A whole number; its fixed form has leadExponent + 1 digits (at most 13 can win).
        if (leadExponent + 1 <= sciLength) {
            auto whole = static_cast<std::uint64_t>(magnitude);
            char* end = out + leadExponent + 1;
            for (char* p = end; p != out; whole /= 10)
                *--p = static_cast<char>('0' + whole % 10);
            return end;
        }
    } else if (leadExponent >= 0) {
        if (count + 1 <= sciLength) {
            const int wholeDigits = leadExponent + 1;
            std::memcpy(out, digits, 10);
            out[wholeDigits] = '.';
            std::memcpy(out + wholeDigits + 1, digits + wholeDigits, 10);
            return out + count + 1;
        }
    } else {
        const int zeros = -leadExponent - 1;
        if (2 + zeros + count <= sciLength) {
            // At most 0.00000ddd: the fixed form only wins with few zeros.
            std::memcpy(out, "0.00000000", 10);
            std::memcpy(out + 2 + zeros, digits, 10);
            return out + 2 + zeros + count;
        }
    }

    // d.ddde+XX
    out[0] = digits[0];
    out[1] = '.';
    std::memcpy(out + 2, digits + 1, 10);
    out += count + (count > 1 ? 1 : 0);
    *out++ = 'e';
    *out++ = leadExponent < 0 ? '-' : '+';
    std::memcpy(out, kDigitPairs + 2 * absLead, 2);
    return out + 2;
}

constexpr char kHexDigits[] = "0123456789abcdef";

} // namespace

char* writeSingle(char* out, float value) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const bool negative = (bits >> 31) != 0;
    const std::uint32_t exponentField = (bits >> 23) & 0xff;
    if (exponentField - 1 < 254) { // normal: all but zero, subnormals, infinities and NaNs
        if (negative)
            *out++ = '-';
        return writeDecimal(out, shortestDecimal(bits), negative ? -value : value);
    }
    if (exponentField == 0xff) {
        if ((bits & 0x7fffff) == 0) {
            constexpr std::string_view kNegInf = "-Infinity";
            const std::string_view text = negative ? kNegInf : kNegInf.substr(1);
            std::memcpy(out, text.data(), text.size());
            return out + text.size();
        }
        std::memcpy(out, "NaN(0x", 6);
        out += 6;
        for (int shift = 28; shift >= 0; shift -= 4)
            *out++ = kHexDigits[(bits >> shift) & 0xf];
        *out++ = ')';
        return out;
    }
    if ((bits & 0x7fffffff) == 0) {
        if (negative)
            *out++ = '-';
        *out++ = '0';
        return out;
    }
    // Subnormal: rare enough for the library's own conversion.
    return std::to_chars(out, out + kMaxSingleChars, value).ptr;
}

char* writeLong(char* out, std::int32_t value) noexcept {
    std::uint32_t magnitude = static_cast<std::uint32_t>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = 0u - magnitude;
    }
    return writeUnsigned(out, magnitude);
}

std::optional<float> parseSingle(std::string_view text) noexcept {
    if (text == "Infinity")
        return std::bit_cast<float>(std::uint32_t{0x7f800000});
    if (text == "-Infinity")
        return std::bit_cast<float>(std::uint32_t{0xff800000});
    if (text.starts_with("NaN(0x")) {
        if (text.size() != 15 || text.back() != ')')
            return std::nullopt;
        std::uint32_t bits = 0;
        for (const char c : text.substr(6, 8)) {
            const char* digit = std::strchr(kHexDigits, c);
            if (c == '\0' || digit == nullptr)
                return std::nullopt;
            bits = (bits << 4) | static_cast<std::uint32_t>(digit - kHexDigits);
        }
        if ((bits & 0x7f800000) != 0x7f800000 || (bits & 0x7fffff) == 0)
            return std::nullopt;
        return std::bit_cast<float>(bits);
    }
    // from_chars takes no "+" and no blanks, like the writer never writes them.
    float value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || ptr != end || text.empty())
        return std::nullopt;
    // from_chars also reads "inf" and "nan"; those are not forms of ours.
    if ((std::bit_cast<std::uint32_t>(value) & 0x7f800000) == 0x7f800000)
        return std::nullopt;
    return value;
}

std::optional<std::int32_t> parseLong(std::string_view text) noexcept {
    std::int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || ptr != end || text.empty())
        return std::nullopt;
    return value;
}

} // namespace zavrix
