// The tray icon's picture: a rounded tile with the two-shape glyph, and a status dot while a
// call is detected or being listened to.
#pragma once

#include <array>
#include <cstdint>

namespace tarvex {

// Which picture the tray shows; the value indexes the icon's colour table.
enum class IconState : std::uint8_t {
    Offline = 0,       // no account, no token, pairing, or not connected while not listening
    Ready = 1,         // signed in and ready, no call detected
    CallDetected = 2,  // signed in and ready, a call detected, not listening
    Listening = 3,     // a listening session exists (also while its call is gone)
};

namespace icon {

inline constexpr int size = 32;
using Picture = std::array<std::uint8_t, size * size * 4>;

// The 32 by 32 picture for a state: RGBA, 8 bits a channel, not premultiplied, rows top to
// bottom. Each pixel is the average of 16 samples. A value beyond Listening draws as Offline.
Picture draw(IconState state);

}  // namespace icon
}  // namespace tarvex
