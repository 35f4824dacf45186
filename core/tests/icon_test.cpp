/*
 * Checks the 32×32 RGBA tray icon that icon::draw makes for each IconState. It tests single
 * landmark pixels against each state's colours from the looks table, and a 64-bit hash of the
 * whole picture. It also tests a character map of the Listening picture and what is drawn for a
 * state outside the enum. Pixels are read in rows, four bytes each.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "icon.hpp"

namespace {

using namespace tarvex;
using Rgba = std::array<std::uint8_t, 4>;

// Index of the pixel's first byte: rows of 32 pixels, four bytes each, so (x=2, y=1) starts at
// (1*32+2)*4 = 136.
Rgba pixel(const icon::Picture& p, int x, int y) {
    std::size_t at = (static_cast<std::size_t>(y) * 32 + x) * 4;
    return {p[at], p[at + 1], p[at + 2], p[at + 3]};
}

// Splits 0xRRGGBB into bytes and makes the pixel fully opaque, so 0xEF4444 gives {239, 68, 68,
// 255}.
Rgba opaque(std::uint32_t rgb) {
    return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8), static_cast<std::uint8_t>(rgb),
            255};
}

// 64-bit FNV-1a over every byte, so a change to any channel of any pixel changes the expected
// hash.
std::uint64_t fnv1a(const icon::Picture& p) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (std::uint8_t b : p) h = (h ^ b) * 0x100000001b3u;
    return h;
}

// Expected colours of one state plus the hash of its whole picture.
struct Look {
    IconState state;
    std::uint32_t tile, glyph, dot;  // dot 0: none
    std::uint64_t fnv;               // of the whole picture, from a separate floating-point rendering
};

// Offline has its own tile and glyph colours and no dot. The other three states share tile and
// glyph colours, and only CallDetected and Listening add a dot, each in its own colour.
const Look looks[] = {
    {IconState::Offline, 0x8B9099, 0xEEEEEE, 0, 0x2623a8b11caf51d3u},
    {IconState::Ready, 0x2B2F36, 0xFFFFFF, 0, 0x57a68d8a9736f54cu},
    {IconState::CallDetected, 0x2B2F36, 0xFFFFFF, 0xF59E0B, 0x53df322944383f51u},
    {IconState::Listening, 0x2B2F36, 0xFFFFFF, 0xEF4444, 0x1b8ed7173a49da9eu},
};

// Both outer corners are clear, as is (29,29), which lies beyond the rounded corner. (4,4) is
// tile, (12,18) is glyph and (17,15) is the tile showing between the two shapes.
TEST(Icon, LandmarkPixelsOfEveryState) {
    const Rgba clear{0, 0, 0, 0};
    for (const auto& look : looks) {
        SCOPED_TRACE(static_cast<int>(look.state));
        auto p = icon::draw(look.state);
        EXPECT_EQ(pixel(p, 0, 0), clear);
        EXPECT_EQ(pixel(p, 31, 31), clear);
        EXPECT_EQ(pixel(p, 29, 29), clear);  // beyond the rounded corner
        EXPECT_EQ(pixel(p, 4, 4), opaque(look.tile));
        EXPECT_EQ(pixel(p, 12, 18), opaque(look.glyph));
        EXPECT_EQ(pixel(p, 17, 15), opaque(look.tile));  // the gap between the shapes
        // With a dot, its centre (24,24) has the dot colour, and (18,24) lies in the clear ring
        // around it. (18,29) is covered only partly: 13 of 16 samples give alpha 255*13/16 =
        // 207.19, which is kept as 207, while the colour stays the tile's. Without a dot, all
        // three points are plain tile.
        if (look.dot) {
            EXPECT_EQ(pixel(p, 24, 24), opaque(look.dot));
            Rgba ring_edge = opaque(look.tile);
            ring_edge[3] = 207;  // 13 of 16 samples on the tile, 3 in the ring
            EXPECT_EQ(pixel(p, 18, 29), ring_edge);
            EXPECT_EQ(pixel(p, 18, 24), clear);  // wholly inside the ring
        } else {
            EXPECT_EQ(pixel(p, 24, 24), opaque(look.tile));
            EXPECT_EQ(pixel(p, 18, 29), opaque(look.tile));
            EXPECT_EQ(pixel(p, 18, 24), opaque(look.tile));
        }
        // A corner pixel partly on the tile: the tile colour, alpha by the share of samples.
        Rgba corner = pixel(p, 5, 2);
        // Alpha is forced to 255 so that only the colour channels are compared. Coverage must then
        // be strictly between none and full.
        EXPECT_EQ((Rgba{corner[0], corner[1], corner[2], 255}), opaque(look.tile));
        EXPECT_GT(corner[3], 0);
        EXPECT_LT(corner[3], 255);
    }
}

TEST(Icon, WholePictureOfEveryState) {
    for (const auto& look : looks) {
        auto p = icon::draw(look.state);
        EXPECT_EQ(fnv1a(p), look.fnv) << static_cast<int>(look.state);
        // A second draw must give the same bytes, so drawing keeps no state between calls.
        EXPECT_EQ(icon::draw(look.state), p);
    }
}

// The Listening picture at a glance: '#' opaque glyph, '*' opaque dot, 'o' opaque tile,
// '.' clear, '+' a mixed or partly covered pixel.
TEST(Icon, ListeningPictureShape) {
    const char* expected[32] = {
        "................................",
        "................................",
        ".....+++oooooooooooooooo+++.....",
        "....++oooooooooooooooooooo++....",
        "...+oooooooooooooooooooooooo+...",
        "..++oooooooooooooooooooooooo++..",
        "..+oooooooooooooooooooooooooo+..",
        "..+oooooooooooooooooooooooooo+..",
        "..oooooooooooooooooooooooooooo..",
        "..oooooooooooooooooooooooooooo..",
        "..oooo++++++ooooo+++++++++oooo..",
        "..oooo+####++oooo########+oooo..",
        "..oooo######++ooo#########oooo..",
        "..oooo#######++oo+########oooo..",
        "..oooo########++o++#######oooo..",
        "..oooo#########++o++######oooo..",
        "..oooo##########++o++#####oooo..",
        "..oooo###########++o++++.+++oo..",
        "..oooo############+++.......++..",
        "..oooo############++.+++*+++.+..",
        "..oooo+###########+.++*****++...",
        "..oooo++++++++++++.++*******++..",
        "..ooooooooooooooo+.+*********+..",
        "..ooooooooooooooo+.+*********+..",
        "..+oooooooooooooo..***********..",
        "..+oooooooooooooo+.+*********+..",
        "..++ooooooooooooo+.+*********+..",
        "...+ooooooooooooo+.++*******++..",
        "....++oooooooooooo+.++*****++...",
        ".....+++oooooooooo++.+++*+++....",
        "................................",
        "................................",
    };
    // Fully clear wins first, then exact opaque matches, so a pixel with the tile colour but
    // partial alpha counts as '+'.
    auto p = icon::draw(IconState::Listening);
    for (int y = 0; y < 32; ++y) {
        std::string row;
        for (int x = 0; x < 32; ++x) {
            Rgba px = pixel(p, x, y);
            if (px[3] == 0)
                row += '.';
            else if (px == opaque(0xFFFFFF))
                row += '#';
            else if (px == opaque(0xEF4444))
                row += '*';
            else if (px == opaque(0x2B2F36))
                row += 'o';
            else
                row += '+';
        }
        // The row number in the message locates the first differing line of the map.
        EXPECT_EQ(row, expected[y]) << "row " << y;
    }
}

// 7 is outside the four states listed here, and draw falls back to the Offline picture.
TEST(Icon, UnknownStateDrawsOffline) {
    EXPECT_EQ(icon::draw(static_cast<IconState>(7)), icon::draw(IconState::Offline));
}

}  // namespace
