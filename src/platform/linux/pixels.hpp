// What the window capture does with what the X server gives: picking the call's window and
// turning an image into a Frame's pixels. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linux/detect.hpp"
#include "platform.hpp"
#include "result.hpp"

namespace tarvex::platform::linux {

// The window to capture among the candidate windows of process `pid` (largest first), named
// `name` (the call's app id): the largest that shows the call (an app's meeting window, which
// may be smaller than its main one; a browser's page of the call site), the call's title
// deciding among those; else the first whose title equals the call's exactly; else the largest.
// None when the process has no candidate.
std::optional<std::size_t> call_window(const std::vector<Window>& windows, std::uint32_t pid, std::string_view name,
                                       const std::optional<std::string>& title);

// The pixels of a window as the X server holds them, of the kinds the capture reads: a screen
// of 8 bits a colour (depth 24, or 32 with alpha), of 5-6-5 bits in 16 (depth 16), or of 10
// bits a colour (depth 30).
enum class PixelKind {
    Rgb888,     // in 32 bits: red 0xff0000, green 0xff00, blue 0xff
    Rgb565,     // in 16 bits: red 0xf800, green 0x7e0, blue 0x1f
    Rgb101010,  // in 32 bits: red 0x3ff00000, green 0xffc00, blue 0x3ff
};
struct PixelFormat {
    PixelKind kind = PixelKind::Rgb888;
    bool msb_first = false;  // the server's byte order within a pixel
    friend bool operator==(const PixelFormat&, const PixelFormat&) = default;
};
std::uint32_t bytes_per_pixel(PixelKind kind);

// What the X server tells of a window's visual and of the image format of its depth.
struct Visual {
    std::uint8_t visual_class = 0;  // as the X protocol numbers them (TrueColor is 4)
    std::uint8_t depth = 0;
    std::uint8_t bits_per_pixel = 0;  // 0: the server has no image format for that depth
    std::uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;
};
// The kind of such a window's pixels, or why they cannot be captured: any other kind would be
// read as a picture of the wrong colours.
Result<PixelKind> pixel_kind(const Visual& visual);

// A picture made from the window's: its size and pixels of its own (blue, green, red, alpha;
// rows packed).
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// Where the rows of the window's picture come from as it is converted: `count` rows from row
// `first` on, each `stride` bytes after the one before, valid until the next call; null when they
// cannot be read. Asked for in rising order, at most band_rows at once unless one row of a
// sized-down picture needs more.
class RowReader {
public:
    virtual ~RowReader() = default;
    virtual const std::uint8_t* rows(std::uint64_t first, std::uint64_t count) = 0;
};
inline constexpr std::uint64_t band_rows = 64;

// The window's picture: `height` rows, `stride` bytes apart, of pixels of that format, made into
// pixels of its own: blue, green, red and an alpha of 255 (a window's unused bits say nothing
// about its opacity). A picture wider than a capture is sized down to it as the capture would
// be, band by band as it is read, so that neither it nor a larger copy is ever held whole. None
// when a row is longer than the stride, when a size is 0, or when the reader fails. `into`,
// where it is large enough, becomes the picture's pixels, whatever it held.
std::optional<Picture> picture_of(RowReader& reader, std::size_t stride, std::uint32_t width, std::uint32_t height,
                                  PixelFormat format, std::vector<std::uint8_t> into = {});
// The same from a picture held whole in `data`; none also when the rows do not fit in it or a
// size overflows.
std::optional<Picture> picture_of(std::span<const std::uint8_t> data, std::size_t stride, std::uint32_t width,
                                  std::uint32_t height, PixelFormat format, std::vector<std::uint8_t> into = {});

// Whether the server's picture of that size and format is a frame as it stands, once its unused
// bytes are made opaque (make_opaque): 8 bits a colour, packed rows in the frame's byte order,
// no wider than a capture.
bool usable_in_place(std::size_t stride, std::uint32_t width, std::uint32_t height, PixelFormat format);
// Every pixel's unused byte (least significant byte first order) becomes an alpha of 255.
void make_opaque(std::span<std::uint8_t> pixels);

// Maps the pages of `data` to be written in one call, where the system can.
void map_pages_to_write(std::span<std::uint8_t> data);

}  // namespace tarvex::platform::linux
