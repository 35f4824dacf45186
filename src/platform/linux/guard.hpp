// The edge of every callback that the sound or window server's library calls into: nothing may
// unwind through C code. What a callback's body throws is caught here, logged with the
// capture's name, and turned into that capture's stop.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include "log.hpp"

namespace tarvex::platform::linux {

inline constexpr std::string_view guard_target = "tarvex_desktop::platform::linux";

// Runs `body`; when it throws, logs ERROR "a panic in {name} was caught; that call was dropped"
// and runs `stop` (which must not throw either; what it throws is dropped).
template <typename Body, typename Stop>
void guarded(std::string_view name, Body&& body, Stop&& stop) noexcept {
    try {
        std::forward<Body>(body)();
        return;
    } catch (...) {
    }
    try {
        log::error(guard_target, "a panic in {} was caught; that call was dropped", name);
        std::forward<Stop>(stop)();
    } catch (...) {
    }
}

}  // namespace tarvex::platform::linux
