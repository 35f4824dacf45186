#include "base64.hpp"

#include <array>
#include <cstring>

namespace tarvex::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for each 12-bit value: one lookup per half of a 3-byte group, which
// halves the work of the hot loop on multi-megabyte captures.
constexpr std::array<char, 2 * 4096> pairs = [] {
    std::array<char, 2 * 4096> t{};
    for (int v = 0; v < 4096; ++v) {
        t[2 * v] = alphabet[v >> 6];
        t[2 * v + 1] = alphabet[v & 63];
    }
    return t;
}();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    std::string out(encoded_size(n), '\0');
    const std::uint8_t* in = bytes.data();
    char* o = out.data();
    std::size_t i = 0;
    // Six bytes a step through one 8-byte load and one 8-byte store.
    for (; i + 8 <= n; i += 6, o += 8) {
        std::uint64_t v;
        std::memcpy(&v, in + i, 8);
        v = __builtin_bswap64(v);
        const std::uint64_t a = v >> 40, b = (v >> 16) & 0xFFFFFF;
        std::uint16_t q[4];
        std::memcpy(&q[0], &pairs[2 * (a >> 12)], 2);
        std::memcpy(&q[1], &pairs[2 * (a & 0xFFF)], 2);
        std::memcpy(&q[2], &pairs[2 * (b >> 12)], 2);
        std::memcpy(&q[3], &pairs[2 * (b & 0xFFF)], 2);
        std::memcpy(o, q, 8);
    }
    for (; i + 3 <= n; i += 3, o += 4) {
        const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
        std::memcpy(o, &pairs[2 * (v >> 12)], 2);
        std::memcpy(o + 2, &pairs[2 * (v & 0xFFF)], 2);
    }
    if (n - i == 1) {
        const std::uint32_t v = in[i];
        o[0] = alphabet[v >> 2];
        o[1] = alphabet[(v & 3) << 4];
        o[2] = '=';
        o[3] = '=';
    } else if (n - i == 2) {
        const std::uint32_t v = std::uint32_t{in[i]} << 8 | in[i + 1];
        o[0] = alphabet[v >> 10];
        o[1] = alphabet[(v >> 4) & 63];
        o[2] = alphabet[(v & 15) << 2];
        o[3] = '=';
    }
    return out;
}

}  // namespace tarvex::base64
