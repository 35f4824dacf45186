#include "linux/pixels.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "calls.hpp"
#include "screen.hpp"

namespace tarvex::platform::linux {

std::optional<std::size_t> call_window(const std::vector<Window>& windows, std::uint32_t pid, std::string_view name,
                                       const std::optional<std::string>& title) {
    const std::vector<std::size_t> picked = windows_of(windows, pid);
    if (picked.empty()) return std::nullopt;
    const auto rank = [&](std::size_t i) {
        const auto& t = windows[i].title;
        return (t && calls::names_call(name, *t) ? 2 : 0) + (t && t == title ? 1 : 0);
    };
    // Candidates come largest first: the first of the best rank is the largest of them.
    std::size_t best = picked.front();
    for (std::size_t i : picked)
        if (rank(i) > rank(best)) best = i;
    return best;
}

namespace {

// Maps the pages of a new picture in one call: touched one by one, each of its two thousand
// pages would cost a fault of its own, which is most of a read's time where faults are dear
// (virtual machines). Where the system cannot, the pages come as they are touched.
void populate(const void* data, std::size_t size, int how) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, how);
}

// Pixels that are all written over: those of an earlier frame where they are enough, since
// their pages are mapped already.
std::vector<std::uint8_t> pixels(std::size_t size, std::vector<std::uint8_t>& into) {
    if (into.capacity() >= size) {
        into.resize(size);
        return std::move(into);
    }
    std::vector<std::uint8_t>().swap(into);  // given back before more is taken
    std::vector<std::uint8_t> out;
    out.reserve(size);
    populate(out.data(), size, MADV_POPULATE_WRITE);
    out.resize(size);
    return out;
}

}  // namespace

void map_pages(std::span<const std::uint8_t> data) { populate(data.data(), data.size(), MADV_POPULATE_READ); }
void map_pages_to_write(std::span<std::uint8_t> data) { populate(data.data(), data.size(), MADV_POPULATE_WRITE); }

bool usable_in_place(std::size_t stride, std::uint32_t width, std::uint32_t height, bool msb_first) {
    return !msb_first && width != 0 && height != 0 && stride == std::size_t{width} * 4 &&
           screen::scaled_size(width, height, screen::max_capture_width).width == width;
}

void make_opaque(std::span<std::uint8_t> pixels) {
    std::uint8_t* p = pixels.data();
    for (std::size_t i = 3; i < pixels.size(); i += 4) p[i] = 255;
}

std::optional<Picture> picture_of(std::span<std::uint8_t> data, std::size_t stride, std::uint32_t width,
                                  std::uint32_t height, bool msb_first, Pages* pages, std::vector<std::uint8_t> into) {
    if (width == 0 || height == 0) return std::nullopt;
    const std::uint64_t row = std::uint64_t{width} * 4;
    if (row > stride) return std::nullopt;
    // stride × (height − 1) + row, without overflowing.
    const std::uint64_t rows_before = height - 1;
    if (stride != 0 && rows_before > (UINT64_MAX - row) / stride) return std::nullopt;
    if (rows_before * stride + row > data.size()) return std::nullopt;

    const screen::Size size = screen::scaled_size(width, height, screen::max_capture_width);
    if (size.width == width) {
        std::vector<std::uint8_t> out = pixels(static_cast<std::size_t>(row * height), into);
        constexpr std::uint64_t band = 64;  // rows
        for (std::uint64_t y = 0; y < height; ++y) {
            if (pages && y % band == 0) {
                if (y > 0) pages->release(data.subspan((y - band) * stride, band * stride));
                pages->map(data.subspan(y * stride, (std::min<std::uint64_t>(band, height - y) - 1) * stride + row));
            }
            const std::uint8_t* s = data.data() + y * stride;
            std::uint8_t* d = out.data() + y * row;
            if (msb_first) {
                for (std::uint64_t i = 0; i < row; i += 4) {
                    d[i] = s[i + 3];
                    d[i + 1] = s[i + 2];
                    d[i + 2] = s[i + 1];
                    d[i + 3] = 255;
                }
            } else {
                for (std::uint64_t i = 0; i < row; i += 4) {
                    d[i] = s[i];
                    d[i + 1] = s[i + 1];
                    d[i + 2] = s[i + 2];
                    d[i + 3] = 255;
                }
            }
        }
        if (pages) pages->release(data.subspan((height - 1) / band * band * stride));
        return Picture{width, height, std::move(out)};
    }

    if (pages) pages->map(data);
    // The scaler reads packed rows in the frame's byte order; the server's rarely differ.
    if (stride != row)
        for (std::uint64_t y = 1; y < height; ++y) std::memmove(data.data() + y * row, data.data() + y * stride, row);
    if (msb_first)
        for (std::uint64_t i = 0; i < row * height; i += 4) {
            std::swap(data[i], data[i + 3]);
            std::swap(data[i + 1], data[i + 2]);
        }
    std::vector<std::uint8_t> out = pixels(static_cast<std::size_t>(std::uint64_t{size.width} * size.height * 4), into);
    screen::scale(data.first(static_cast<std::size_t>(row * height)), width, height, size, out);
    return Picture{size.width, static_cast<std::uint32_t>(size.height), std::move(out)};
}

}  // namespace tarvex::platform::linux
