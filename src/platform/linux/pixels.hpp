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

namespace tarvex::platform::linux {

// The window to capture among the candidate windows of process `pid` (largest first), named
// `name` (the call's bundle id): the largest that shows the call (an app's meeting window, which
// may be smaller than its main one; a browser's page of the call site), the call's title
// deciding among those; else the first whose title equals the call's exactly; else the largest.
// None when the process has no candidate.
std::optional<std::size_t> call_window(const std::vector<Window>& windows, std::uint32_t pid, std::string_view name,
                                       const std::optional<std::string>& title);

// A picture made from the window's: its size and pixels of its own (blue, green, red, alpha;
// rows packed).
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// The window's picture: `height` rows, `stride` bytes apart in `data`, of 32-bit pixels as the
// X server stores them (blue, green, red, unused in least significant byte first order; the
// reverse in most significant first), made in one pass into pixels of its own: blue, green,
// red and an alpha of 255 (a window's unused byte says nothing about its opacity). A picture
// wider than a capture is sized down to it as the capture would be, so that no larger copy is
// ever kept; `data` may then be reordered in place. None when a row is longer than the stride,
// when the rows do not fit in `data`, or when a size is 0 or overflows.
//
// `pages`, where given, is told of each band of rows before it is read and after it is done
// with, so that memory shared with the X server can be mapped and given back as the conversion
// goes rather than held whole beside the picture. `into`, where it is large enough, becomes the
// picture's pixels, whatever it held.
struct Pages {
    virtual ~Pages() = default;
    virtual void map(std::span<const std::uint8_t> band) = 0;
    virtual void release(std::span<const std::uint8_t> band) = 0;
};
std::optional<Picture> picture_of(std::span<std::uint8_t> data, std::size_t stride, std::uint32_t width,
                                  std::uint32_t height, bool msb_first, Pages* pages = nullptr,
                                  std::vector<std::uint8_t> into = {});

// Whether the server's picture of that size is a frame as it stands, once its unused bytes are
// made opaque (make_opaque): packed rows in the frame's byte order, no wider than a capture.
bool usable_in_place(std::size_t stride, std::uint32_t width, std::uint32_t height, bool msb_first);
// Every pixel's unused byte (least significant byte first order) becomes an alpha of 255.
void make_opaque(std::span<std::uint8_t> pixels);

// Maps the pages of `data` in one call, where the system can: to be read, or to be written
// (which a page mapped to be read would fault again for).
void map_pages(std::span<const std::uint8_t> data);
void map_pages_to_write(std::span<std::uint8_t> data);

}  // namespace tarvex::platform::linux
