// The edge of every callback that the sound or window server's library calls into: what a
// callback's body throws is caught, logged with the capture's name, and turned into that
// capture's stop.
#pragma once

#include <string_view>
#include <utility>

#include "guarded.hpp"

namespace tarvex::platform::linux {


template <typename Body, typename Stop>
void guarded(std::string_view name, Body&& body, Stop&& stop) noexcept {
    tarvex::guarded(targets::platform, name, std::forward<Body>(body), std::forward<Stop>(stop));
}

}  // namespace tarvex::platform::linux
