// Notifications and the yes/no question, as the app thread asks for them. The desktop
// interface is not part of this build yet: a notification is logged instead of shown, and a
// question cannot be asked.
#pragma once

#include <string_view>

#include "result.hpp"

namespace tarvex::notify {

inline constexpr std::string_view target = "tarvex_desktop::notify";

// Returns at once; never reports back.
void show(std::string_view title, std::string_view body);

// True when the answer is the yes button, false for any other; an error when the question
// cannot be shown.
Result<bool> ask(std::string_view title, std::string_view message, std::string_view yes, std::string_view no);

}  // namespace tarvex::notify
