#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base64.hpp"

namespace {

using namespace tarvex;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A plain decoder written from the alphabet alone, to check the encoder's lookup tables.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                ++pad;
                v <<= 6;
                continue;
            }
            const auto at = alphabet.find(c);
            if (at == std::string_view::npos || pad != 0) return std::nullopt;
            v = v << 6 | static_cast<std::uint32_t>(at);
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

TEST(Base64, KnownVectors) {
    struct Case {
        std::vector<std::uint8_t> in;
        std::string out;
    } cases[] = {
        // RFC 4648, section 10
        {bytes(""), ""},
        {bytes("f"), "Zg=="},
        {bytes("fo"), "Zm8="},
        {bytes("foo"), "Zm9v"},
        {bytes("foob"), "Zm9vYg=="},
        {bytes("fooba"), "Zm9vYmE="},
        {bytes("foobar"), "Zm9vYmFy"},
        {bytes("abc"), "YWJj"},
        {bytes("ab"), "YWI="},
        {bytes("a"), "YQ=="},
        // the two last letters of the alphabet, in every position of a group
        {{0xFB, 0xFF}, "+/8="},
        {{0xFF, 0xFF, 0xFF}, "////"},
        {{0xF8, 0x3F, 0xBE}, "+D++"},
        {{0x00, 0x00, 0x00, 0x00}, "AAAAAA=="},
        {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8B}, "ABCDEFGHIJKL"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64::encode(c.in), c.out) << c.out;
        EXPECT_EQ(base64::encoded_size(c.in.size()), c.out.size());
    }
}

TEST(Base64, EveryTwelveBitValueRoundTrips) {
    // Each group of three bytes is looked up as two 12-bit halves; make every half value occur
    // in both places, and end on each of the three group remainders.
    std::vector<std::uint8_t> in;
    for (std::uint32_t v = 0; v < 4096; ++v) {
        const std::uint32_t group = v << 12 | (4095 - v);
        in.push_back(static_cast<std::uint8_t>(group >> 16));
        in.push_back(static_cast<std::uint8_t>(group >> 8));
        in.push_back(static_cast<std::uint8_t>(group));
    }
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
        const std::vector<std::uint8_t> part(in.begin(), in.end() - static_cast<std::ptrdiff_t>(cut));
        const std::string text = base64::encode(part);
        ASSERT_EQ(text.size(), (part.size() + 2) / 3 * 4);
        EXPECT_EQ(decode(text), part) << "cut " << cut;
    }
    // Every length around the steps of the encoder's loops.
    for (std::size_t n = 0; n <= 24; ++n) {
        const std::vector<std::uint8_t> part(in.begin() + 100, in.begin() + 100 + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(decode(base64::encode(part)), part) << n << " bytes";
    }
}

}  // namespace
