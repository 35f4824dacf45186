// The screen steps of a window capture: a small grey thumbnail of each frame, the watcher that
// decides when a still picture is worth sending, and the JPEG "capture" message itself.
//
// Frames are BGRA, 4 bytes a pixel (blue, green, red, alpha), rows packed, top row first.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "protocol.hpp"
#include "result.hpp"

namespace tarvex {

// A 64 × 36 grid of grey levels, row by row from the top.
struct Thumb {
    static constexpr std::uint32_t columns = 64;
    static constexpr std::uint32_t rows = 36;
    static constexpr std::size_t size = std::size_t{columns} * rows;

    std::array<std::uint8_t, size> cells{};

    // None when the width or height is 0, when width × height is 2⁶² or more, or when there are
    // fewer than width × height × 4 bytes. Reads at most 8 × 8 pixels a cell, whatever the frame.
    static std::optional<Thumb> of(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels);

    // Σ|aᵢ − bᵢ| / (2304 × 255): 0 for equal thumbnails, 1 for black against white.
    static float difference(const Thumb& a, const Thumb& b);

    friend bool operator==(const Thumb&, const Thumb&) = default;
};

// What the screen thread saw and sent; starts empty, one per window capture.
struct Watcher {
    static constexpr float change_threshold = 0.01f;
    static constexpr float min_capture_difference = 0.04f;
    static constexpr std::uint64_t settle_ms = 1500;
    static constexpr std::uint64_t min_interval_ms = 8500;

    std::optional<Thumb> changed;
    std::uint64_t changed_at = 0;
    std::optional<Thumb> sent;
    std::uint64_t sent_at = 0;

    // True when a capture of the frame behind `thumbnail` is to be sent now; `now` is in
    // milliseconds on the caller's clock.
    bool look(Thumb thumbnail, std::uint64_t now);

    // True when no later look at `thumbnail` alone can send it: it was sent, or it is too like
    // what was. Its frame need not be kept for another look.
    bool spent(const Thumb& thumbnail) const;
};

namespace screen {

inline constexpr std::uint32_t max_capture_width = 1920;
inline constexpr std::uint32_t max_capture_height = 65535;
inline constexpr std::uint8_t qualities[] = {80, 60, 40};
inline constexpr std::uint64_t max_base64_size = 5'900'000;
inline constexpr char media_type[] = "image/jpeg";

struct Jpeg {
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size a width × height frame is sent at: at most `max_width` (taken as at least 1) wide, the
// height in proportion, rounded to nearest and at least 1. The height may pass the limit.
struct Size {
    std::uint32_t width = 0;
    std::uint64_t height = 0;
};
Size scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width);

// The frame box-averaged to `size` (no larger than the frame), BGRA with alpha 255 and rows
// packed, into `out` of size.width × size.height × 4 bytes: the very picture that a capture of
// the frame encodes, so a frame sized here gives the same capture. The frame must be whole.
void scale(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, Size size,
           std::span<std::uint8_t> out);

// The same scaling a row at a time, for a caller that holds only some of the source rows at
// once. Output row y is made from source rows [first, end) alone; those ranges rise with y,
// never overlap and together cover the source.
class Scaler;
class RowScaler {
public:
    RowScaler(std::uint32_t width, std::uint32_t height, Size size);
    ~RowScaler();
    RowScaler(const RowScaler&) = delete;
    RowScaler& operator=(const RowScaler&) = delete;

    struct Rows {
        std::uint64_t first, end;
    };
    Rows rows(std::uint32_t y) const;
    // Output row y (size.width pixels, BGRA with alpha 255) into `out`, from its source rows in
    // BGRX: the first of them at `first`, each `stride` bytes after the one before.
    void row(std::uint32_t y, const std::uint8_t* first, std::size_t stride, std::uint8_t* out);

private:
    std::unique_ptr<Scaler> scaler_;
};

// A baseline JFIF at full chroma resolution, at most `max_width` wide (aspect kept, box
// averaged). Errors: "frame too large", "not a whole W×H frame (N bytes)", "a W×H window is too
// tall to send", or the encoder's own message.
Result<Jpeg> encode_jpeg(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
                         std::uint32_t max_width, std::uint8_t quality);

// The "capture" message: the frame at most 1920 wide, at quality 80, 60 or 40, whichever first
// fits 5,900,000 base64 characters; else "the capture is too large to send".
Result<ClientMessage> capture_message(std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> pixels);

}  // namespace screen
}  // namespace tarvex
