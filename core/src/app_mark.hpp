// The app's mark as the desktop shows it (launcher, window, notifications): the mark of the
// pages' logo, light on a dark rounded square, as a scalable picture.
#pragma once

#include <string>

#include "result.hpp"

namespace tarvex::app_mark {

// The sizes in pixels of the pictures made from it for the icon theme and the window.
inline constexpr int sizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The SVG document, square; an error when the pages' logo has no mark in the form it is read in.
Result<std::string> svg();

}  // namespace tarvex::app_mark
