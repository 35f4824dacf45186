// Which call app, if any, a process that records from a microphone belongs to.
#pragma once

#include <optional>
#include <string_view>

namespace tarvex::calls {

// The call-app key for a process name (a bundle id or an executable name) and, for browsers and
// the embedded web view, the title of its window; nothing when the process is no call app.
// The key is one of "zoom", "meet", "teams", "webex", "slack", "discord", "facetime", "browser"
// and points at static storage.
std::optional<std::string_view> app_for(std::string_view name, std::optional<std::string_view> title);

}  // namespace tarvex::calls
