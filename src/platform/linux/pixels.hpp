// What the window capture does with what the X server gives: picking the call's window and
// turning an image into a Frame's pixels. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "linux/detect.hpp"

namespace tarvex::platform::linux {

// The window to capture among the process's candidate windows (largest first): the first whose
// title equals the call's exactly, else the largest. None when the process has no candidate.
std::optional<std::size_t> call_window(const std::vector<Window>& windows, std::uint32_t pid,
                                       const std::optional<std::string>& title);

// `height` rows of 4 × `width` bytes, row i copied from `stride` × i of `data`. None when a row
// is longer than the stride, when the rows do not fit in `data`, or when a size is 0 or
// overflows.
std::optional<std::vector<std::uint8_t>> pack_rows(std::span<const std::uint8_t> data, std::size_t stride,
                                                   std::uint32_t width, std::uint32_t height);

// 32-bit pixels as the X server stores them (blue, green, red, unused in its least significant
// byte first order; the reverse in most significant first) into blue, green, red, alpha with the
// alpha at 255: a window's unused byte says nothing about its opacity.
void to_bgra(std::vector<std::uint8_t>& pixels, bool msb_first);

}  // namespace tarvex::platform::linux
