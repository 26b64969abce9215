/* Byte-level helpers: hex text, big-endian integers, frames. */
#include "trv-wire.h"

#include <cstring>
#include <stdexcept>

#include "trv-rpc.h"

namespace trv_wire {

namespace {
// Gives 0 to 15, or -1 for any other character, so from_hex can tell a bad character from the
// digit 0.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_separator(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '|' || c == ':';
}
} // namespace

Bytes from_hex(std::string_view hex)
{
    Bytes out;
    // The first digit of a byte while it waits for its second, or -1 when none is waiting.
    int high = -1;
    for (char c : hex) {
        // Separators are skipped even between the two digits of a byte, so "a b" reads as the
        // single byte 0xab.
        if (is_separator(c))
            continue;
        int d = hex_digit(c);
        if (d < 0)
            throw std::invalid_argument("not a hex digit in \"" + std::string(hex) + "\"");
        if (high < 0) {
            high = d;
        } else {
            // "de" has high 13 and d 14, and 13 << 4 | 14 is 0xde.
            out.push_back((uint8_t)(high << 4 | d));
            high = -1;
        }
    }
    // A digit still waiting here has no partner. Throwing keeps a mistyped test vector from losing
    // its last digit unnoticed.
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits in \"" + std::string(hex) + "\"");
    return out;
}

/* Hex pairs, `gap` between them when it is not 0. */
static std::string hex_pairs(const uint8_t *data, size_t n, char gap)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Two digits and at most one gap for each byte, so the string never has to grow in the loop.
    out.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        // Testing i keeps a gap from appearing before the first byte.
        if (gap && i)
            out.push_back(gap);
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::string to_hex(const uint8_t *data, size_t n)
{
    return hex_pairs(data, n, 0);
}

std::string to_spaced_hex(const uint8_t *data, size_t n)
{
    return hex_pairs(data, n, ' ');
}

std::string to_spaced_hex(const Bytes &bytes)
{
    return to_spaced_hex(bytes.data(), bytes.size());
}

std::string hex(std::string_view text)
{
    // Decoding and encoding again drops the separators and lowers the case, so texts that mean the
    // same bytes compare equal.
    return to_hex(from_hex(text));
}

std::string spaced_hex(std::string_view text)
{
    return to_spaced_hex(from_hex(text));
}

std::string to_hex(const Bytes &bytes)
{
    return to_hex(bytes.data(), bytes.size());
}

Bytes be32(uint32_t value)
{
    return {(uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8), (uint8_t)value};
}

Bytes be64(uint64_t value)
{
    return concat({be32((uint32_t)(value >> 32)), be32((uint32_t)value)});
}

uint32_t get_be32(const uint8_t *p)
{
    // The casts come before the shifts because a uint8_t promotes to signed int, where 0x80 << 24
    // does not fit. The caller must have four readable bytes at p.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint64_t get_be64(const uint8_t *p)
{
    return (uint64_t)get_be32(p) << 32 | get_be32(p + 4);
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes text_bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

Bytes repeat(uint8_t byte, size_t n)
{
    return Bytes(n, byte);
}

Bytes byte_array(const Bytes &bytes)
{
    return concat({be32((uint32_t)bytes.size()), bytes});
}

Bytes absent_array()
{
    // The all-ones length stands alone with no bytes after it. An empty array is different: its
    // length is 0.
    return be32(0xffffffffU);
}

Bytes frame(const Bytes &message)
{
    return concat({be32((uint32_t)message.size()), message});
}

Bytes appid_bytes(uint64_t appid)
{
    // Copied in the host's byte order, unlike be64, which puts the high byte first on any host.
    Bytes out(sizeof appid);
    memcpy(out.data(), &appid, sizeof appid);
    return out;
}

Bytes handshake_bytes()
{
    return text_bytes(TRV_RPC_HANDSHAKE);
}

} // namespace trv_wire
