#include "linux/pixels.hpp"

#include <algorithm>
#include <cstring>

namespace tarvex::platform::linux {

std::optional<std::size_t> call_window(const std::vector<Window>& windows, std::uint32_t pid,
                                       const std::optional<std::string>& title) {
    const std::vector<std::size_t> picked = windows_of(windows, pid);
    if (picked.empty()) return std::nullopt;
    if (title) {
        for (std::size_t i : picked)
            if (windows[i].title == *title) return i;
    }
    return picked.front();
}

std::optional<std::vector<std::uint8_t>> pack_rows(std::span<const std::uint8_t> data, std::size_t stride,
                                                   std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return std::nullopt;
    const std::uint64_t row = std::uint64_t{width} * 4;
    if (row > stride) return std::nullopt;
    // stride × (height − 1) + row, without overflowing.
    const std::uint64_t rows_before = height - 1;
    if (stride != 0 && rows_before > (UINT64_MAX - row) / stride) return std::nullopt;
    if (rows_before * stride + row > data.size()) return std::nullopt;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(row * height));
    for (std::uint64_t i = 0; i < height; ++i)
        std::memcpy(out.data() + i * row, data.data() + i * stride, static_cast<std::size_t>(row));
    return out;
}

void to_bgra(std::vector<std::uint8_t>& pixels, bool msb_first) {
    const std::size_t n = pixels.size() / 4 * 4;
    for (std::size_t i = 0; i < n; i += 4) {
        std::uint8_t* p = pixels.data() + i;
        if (msb_first) {
            // unused, red, green, blue
            std::swap(p[0], p[3]);
            std::swap(p[1], p[2]);
        }
        p[3] = 255;
    }
}

}  // namespace tarvex::platform::linux
