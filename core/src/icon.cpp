/*
 * Rasterises the icon for a state into size×size pixels, each four bytes in red, green, blue,
 * alpha order. Each pixel is sampled on a 4×4 grid, and each sample takes the dot, the cut-out
 * ring, the glyph or the tile, or misses. A pixel's colour is the mean of its hits and its alpha
 * is their share, so edges fade through alpha, not by darkening.
 */
#include "icon.hpp"

#include <algorithm>
#include <cstddef>

namespace tarvex::icon {
namespace {

struct Point {
    double x, y;
};

// Two rounded shapes side by side, split by a gap running from the upper left to the lower
// right. Each is closed from its last vertex back to its first.
constexpr Point shape_a[] = {
    {8.23, 10.20},  {7.45, 10.38},  {6.92, 10.70},  {6.45, 11.20},  {6.10, 12.03},  {6.05, 19.31},  {6.11, 20.23},
    {6.39, 20.85},  {6.85, 21.35},  {7.66, 21.75},  {17.33, 21.81}, {18.51, 21.71}, {18.90, 21.49}, {19.21, 21.15},
    {19.43, 20.60}, {19.39, 19.09}, {19.23, 18.72}, {12.28, 11.74}, {10.64, 10.36}, {10.16, 10.23},
};
constexpr Point shape_b[] = {
    {18.29, 10.20}, {18.08, 10.23}, {17.46, 10.50}, {17.07, 10.97}, {16.93, 11.50}, {16.97, 13.31}, {17.18, 13.74},
    {24.24, 20.80}, {24.95, 21.32}, {25.23, 21.34}, {25.48, 21.26}, {25.70, 21.11}, {25.85, 20.90}, {25.94, 20.63},
    {25.96, 13.23}, {25.86, 11.68}, {25.64, 11.21}, {25.33, 10.81}, {24.92, 10.49}, {24.45, 10.28}, {23.93, 10.20},
};

struct Rgb {
    std::uint8_t r, g, b;
};

struct Colours {
    Rgb tile, glyph, dot;
    bool has_dot;
};

// Indexed by the state's underlying value; where has_dot is false the dot colour is never read.
constexpr Colours colours[] = {
    {{0x8B, 0x90, 0x99}, {0xEE, 0xEE, 0xEE}, {0, 0, 0}, false},
    {{0x2B, 0x2F, 0x36}, {0xFF, 0xFF, 0xFF}, {0, 0, 0}, false},
    {{0x2B, 0x2F, 0x36}, {0xFF, 0xFF, 0xFF}, {0xF5, 0x9E, 0x0B}, true},
    {{0x2B, 0x2F, 0x36}, {0xFF, 0xFF, 0xFF}, {0xEF, 0x44, 0x44}, true},
};

// Even-odd rule with a ray towards +x; horizontal edges never count. The vertices are far
// enough from every sample (over a thousandth of a pixel) that float precision cannot flip one.
template <std::size_t N>
bool inside(const Point (&poly)[N], double x, double y) {
    bool in = false;
    for (std::size_t i = 0; i < N; ++i) {
        const Point& p = poly[i];
        const Point& q = poly[(i + 1) % N];
        if (p.y == q.y) continue;
        // The half-open range counts a vertex shared by two edges for only one of them.
        if (y < std::min(p.y, q.y) || y >= std::max(p.y, q.y)) continue;
        if (p.x + (y - p.y) * (q.x - p.x) / (q.y - p.y) > x) in = !in;
    }
    return in;
}

bool on_tile(double x, double y) {
    // dx and dy measure how far the point lies past the inner square [9, 23]; within 7 of it (7² =
    // 49) is on the tile. At (3, 3) both are 6, and 72 > 49, so it is off.
    if (x < 2 || x >= 30 || y < 2 || y >= 30) return false;
    double dx = std::max({x - 23, 9 - x, 0.0});
    double dy = std::max({y - 23, 9 - y, 0.0});
    return dx * dx + dy * dy <= 49;
}

}  // namespace

Picture draw(IconState state) {
    auto index = static_cast<std::size_t>(state);
    // A state beyond the table falls back to the first entry.
    const Colours& c = colours[index < std::size(colours) ? index : 0];

    // Zero-filled, so a pixel that no sample hits stays transparent.
    Picture out{};
    for (int j = 0; j < size; ++j) {
        for (int k = 0; k < size; ++k) {
            unsigned sum_r = 0, sum_g = 0, sum_b = 0, n = 0;
            for (int l = 0; l < 4; ++l) {
                for (int m = 0; m < 4; ++m) {
                    // Samples sit at offsets 0.125, 0.375, 0.625 and 0.875 within the pixel.
                    double x = k + (m + 0.5) / 4;
                    double y = j + (l + 0.5) / 4;
                    const Rgb* colour = nullptr;
                    bool cut = false;
                    // The dot is centred at (24.5, 24.5) with radius 5.5; the ring out to 7.5 is
                    // cut. Both are checked before the tile.
                    if (c.has_dot) {
                        double r2 = (x - 24.5) * (x - 24.5) + (y - 24.5) * (y - 24.5);
                        if (r2 <= 30.25)
                            colour = &c.dot;
                        else if (r2 <= 56.25)
                            cut = true;  // the transparent ring around the dot
                    }
                    if (!colour && !cut && on_tile(x, y))
                        colour = (inside(shape_a, x, y) || inside(shape_b, x, y)) ? &c.glyph : &c.tile;
                    if (!colour) continue;
                    sum_r += colour->r;
                    sum_g += colour->g;
                    sum_b += colour->b;
                    ++n;
                }
            }
            if (n == 0) continue;  // stays (0, 0, 0, 0)
            std::size_t at = (static_cast<std::size_t>(j) * size + k) * 4;
            out[at] = static_cast<std::uint8_t>(sum_r / n);
            out[at + 1] = static_cast<std::uint8_t>(sum_g / n);
            out[at + 2] = static_cast<std::uint8_t>(sum_b / n);
            // For example, 8 of 16 hits give 255 * 8 / 16 = 127.
            out[at + 3] = static_cast<std::uint8_t>(255 * n / 16);
        }
    }
    return out;
}

}  // namespace tarvex::icon
