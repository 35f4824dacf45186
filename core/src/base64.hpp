// Standard base64 (A–Z, a–z, 0–9, "+", "/") with "=" padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarvex::base64 {

// ⌈n / 3⌉ × 4 characters; the output is sized once and filled in place.
std::string encode(std::span<const std::uint8_t> bytes);

// The length of the text that `encode` gives for n bytes, without encoding them.
constexpr std::uint64_t encoded_size(std::uint64_t n) { return (n / 3 + (n % 3 != 0)) * 4; }

}  // namespace tarvex::base64
