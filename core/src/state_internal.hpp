// Small helpers shared by the state_*.cpp files; not part of the State's interface.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "events.hpp"
#include "text.hpp"

namespace tarvex::state_internal {

// A one-shot pairing waits this long for a code, and once approved for the welcome.
inline constexpr std::uint64_t pair_limit_ms = 120'000;

inline bool holds_call(const std::vector<DetectedCall>& list, const DetectedCall& call) {
    return std::any_of(list.begin(), list.end(), [&](const DetectedCall& c) { return c.same_call(call); });
}

// A server's text as shown in a notification, a menu or the log: no longer than a notification
// can show, so that a huge one costs no more than a small one.
inline constexpr std::size_t shown_chars = 240;
inline std::string shown(std::string_view server_text) { return text::cut(server_text, shown_chars); }

inline void notify(std::vector<Action>& out, std::string title, std::string body) {
    out.push_back(Action{Action::Notify{std::move(title), std::move(body)}});
}

inline void log(std::vector<Action>& out, std::string text) { out.push_back(Action{Action::Log{std::move(text)}}); }

inline void send(std::vector<Action>& out, ClientMessage message) {
    out.push_back(Action{Action::Send{std::move(message)}});
}

inline void refresh(std::vector<Action>& out) { out.push_back(Action{Action::RefreshTray{}}); }

// `failed` when a one-shot run ends without having done what it was asked.
inline void quit(std::vector<Action>& out, bool failed = false) { out.push_back(Action{Action::Quit{failed}}); }

}  // namespace tarvex::state_internal
