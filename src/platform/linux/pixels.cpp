#include "linux/pixels.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <xcb/xproto.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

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

void map_pages_to_write(std::span<std::uint8_t> data) { populate(data.data(), data.size(), MADV_POPULATE_WRITE); }

std::uint32_t bytes_per_pixel(PixelKind kind) { return kind == PixelKind::Rgb565 ? 2 : 4; }

Result<PixelKind> pixel_kind(const Visual& v) {
    // Other classes hold indices into a colour map, which a capture would have to read as well.
    if (v.visual_class != XCB_VISUAL_CLASS_TRUE_COLOR)
        return Error(fmt::format("Corvale cannot capture a window whose colours go through a colour map (depth {})",
                                 v.depth));
    struct Known {
        std::uint8_t bits;
        std::uint32_t red, green, blue;
        PixelKind kind;
    };
    static constexpr Known known[] = {
        {32, 0xff0000, 0xff00, 0xff, PixelKind::Rgb888},
        {16, 0xf800, 0x7e0, 0x1f, PixelKind::Rgb565},
        {32, 0x3ff00000, 0xffc00, 0x3ff, PixelKind::Rgb101010},
    };
    for (const Known& k : known)
        if (v.bits_per_pixel == k.bits && v.red_mask == k.red && v.green_mask == k.green && v.blue_mask == k.blue)
            return k.kind;
    return Error(fmt::format("Corvale cannot capture a window of depth {} whose pixels are {} bits with red, green "
                             "and blue in {:#x}, {:#x} and {:#x}",
                             v.depth, v.bits_per_pixel, v.red_mask, v.green_mask, v.blue_mask));
}

bool usable_in_place(std::size_t stride, std::uint32_t width, std::uint32_t height, PixelFormat format) {
    return format == PixelFormat{PixelKind::Rgb888, false} && width != 0 && height != 0 &&
           stride == std::size_t{width} * 4 &&
           screen::scaled_size(width, height, screen::max_capture_width).width == width;
}

void make_opaque(std::span<std::uint8_t> pixels) {
    // Four pixels at a time as words: a byte store every four bytes is one instruction a pixel,
    // which the compiler does not widen. The fourth byte is the word's top byte here and its
    // bottom one on a machine that stores the most significant byte first.
    using Words = std::uint32_t __attribute__((vector_size(16)));
    constexpr std::uint32_t alpha = std::endian::native == std::endian::little ? 0xff000000u : 0xffu;
    std::uint8_t* p = pixels.data();
    const std::size_t whole = pixels.size() / 4 * 4;
    std::size_t i = 0;
    for (; i + sizeof(Words) <= whole; i += sizeof(Words)) {
        Words v;
        std::memcpy(&v, p + i, sizeof v);
        v |= alpha;
        std::memcpy(p + i, &v, sizeof v);
    }
    for (; i < whole; i += 4) p[i + 3] = 255;
}

namespace {

// 10 bits of a colour to 8, rounded to nearest.
constexpr std::array<std::uint8_t, 1024> eight_of_ten = [] {
    std::array<std::uint8_t, 1024> t{};
    for (std::uint32_t v = 0; v < 1024; ++v) t[v] = static_cast<std::uint8_t>((v * 255 + 511) / 1023);
    return t;
}();

// One row of `width` pixels of that format into blue, green, red and 255.
void convert_row(const std::uint8_t* s, std::uint8_t* d, std::uint32_t width, PixelFormat f) {
    const std::uint8_t* end = s + std::size_t{width} * bytes_per_pixel(f.kind);
    switch (f.kind) {
        case PixelKind::Rgb888:
            if (f.msb_first) {
                for (; s < end; s += 4, d += 4) {
                    d[0] = s[3];
                    d[1] = s[2];
                    d[2] = s[1];
                    d[3] = 255;
                }
            } else {
                for (; s < end; s += 4, d += 4) {
                    d[0] = s[0];
                    d[1] = s[1];
                    d[2] = s[2];
                    d[3] = 255;
                }
            }
            return;
        case PixelKind::Rgb565:
            for (; s < end; s += 2, d += 4) {
                const std::uint32_t v = f.msb_first ? std::uint32_t{s[0]} << 8 | s[1] : std::uint32_t{s[1]} << 8 | s[0];
                // The top bits repeated below: 0 stays 0 and the most stays 255.
                const std::uint32_t r = v >> 11, g = (v >> 5) & 0x3f, b = v & 0x1f;
                d[0] = static_cast<std::uint8_t>(b << 3 | b >> 2);
                d[1] = static_cast<std::uint8_t>(g << 2 | g >> 4);
                d[2] = static_cast<std::uint8_t>(r << 3 | r >> 2);
                d[3] = 255;
            }
            return;
        case PixelKind::Rgb101010:
            for (; s < end; s += 4, d += 4) {
                const std::uint32_t v = f.msb_first ? std::uint32_t{s[0]} << 24 | std::uint32_t{s[1]} << 16 |
                                                          std::uint32_t{s[2]} << 8 | s[3]
                                                    : std::uint32_t{s[3]} << 24 | std::uint32_t{s[2]} << 16 |
                                                          std::uint32_t{s[1]} << 8 | s[0];
                d[0] = eight_of_ten[v & 0x3ff];
                d[1] = eight_of_ten[(v >> 10) & 0x3ff];
                d[2] = eight_of_ten[(v >> 20) & 0x3ff];
                d[3] = 255;
            }
            return;
    }
}

// The rows of a picture held whole in memory.
class Whole final : public RowReader {
public:
    Whole(std::span<const std::uint8_t> data, std::size_t stride) : data_(data), stride_(stride) {}
    const std::uint8_t* rows(std::uint64_t first, std::uint64_t) override { return data_.data() + first * stride_; }

private:
    std::span<const std::uint8_t> data_;
    std::size_t stride_;
};

}  // namespace

std::optional<Picture> picture_of(RowReader& reader, std::size_t stride, std::uint32_t width, std::uint32_t height,
                                  PixelFormat format, std::vector<std::uint8_t> into) {
    if (width == 0 || height == 0) return std::nullopt;
    const std::uint64_t row = std::uint64_t{width} * bytes_per_pixel(format.kind);
    if (row > stride) return std::nullopt;
    const std::uint64_t packed = std::uint64_t{width} * 4;
    const screen::Size size = screen::scaled_size(width, height, screen::max_capture_width);
    if (size.width == width) {
        std::vector<std::uint8_t> out = pixels(static_cast<std::size_t>(packed * height), into);
        for (std::uint64_t y = 0; y < height;) {
            const std::uint64_t n = std::min(band_rows, height - y);
            const std::uint8_t* band = reader.rows(y, n);
            if (!band) return std::nullopt;
            for (std::uint64_t r = 0; r < n; ++r, ++y)
                convert_row(band + r * stride, out.data() + y * packed, width, format);
        }
        return Picture{width, height, std::move(out)};
    }

    // Sized down as it is read: each row of the picture is made from its own few rows of the
    // server's, asked for together with the rows of the next picture rows while they fit in a
    // band, and converted on the way where the scaler cannot read them as they lie.
    const auto oh = static_cast<std::uint32_t>(size.height);
    std::vector<std::uint8_t> out = pixels(static_cast<std::size_t>(std::uint64_t{size.width} * oh * 4), into);
    screen::RowScaler scaler(width, height, size);
    const bool as_they_lie = format == PixelFormat{PixelKind::Rgb888, false};
    std::vector<std::uint8_t> converted;
    for (std::uint32_t y = 0; y < oh;) {
        const std::uint64_t first = scaler.rows(y).first;
        std::uint32_t next = y + 1;
        while (next < oh && scaler.rows(next).end - first <= band_rows) ++next;
        const std::uint8_t* band = reader.rows(first, scaler.rows(next - 1).end - first);
        if (!band) return std::nullopt;
        for (; y < next; ++y) {
            const auto [from, end] = scaler.rows(y);
            const std::uint8_t* rows = band + (from - first) * stride;
            std::uint8_t* to = out.data() + std::size_t{y} * size.width * 4;
            if (as_they_lie) {
                scaler.row(y, rows, stride, to);
            } else {
                converted.resize(static_cast<std::size_t>((end - from) * packed));
                for (std::uint64_t r = 0; r < end - from; ++r)
                    convert_row(rows + r * stride, converted.data() + r * packed, width, format);
                scaler.row(y, converted.data(), static_cast<std::size_t>(packed), to);
            }
        }
    }
    return Picture{size.width, oh, std::move(out)};
}

std::optional<Picture> picture_of(std::span<const std::uint8_t> data, std::size_t stride, std::uint32_t width,
                                  std::uint32_t height, PixelFormat format, std::vector<std::uint8_t> into) {
    if (width == 0 || height == 0) return std::nullopt;
    const std::uint64_t row = std::uint64_t{width} * bytes_per_pixel(format.kind);
    if (row > stride) return std::nullopt;
    // stride × (height − 1) + row, without overflowing.
    const std::uint64_t rows_before = height - 1;
    if (stride != 0 && rows_before > (UINT64_MAX - row) / stride) return std::nullopt;
    if (rows_before * stride + row > data.size()) return std::nullopt;
    Whole whole(data, stride);
    return picture_of(whole, stride, width, height, format, std::move(into));
}

}  // namespace tarvex::platform::linux
