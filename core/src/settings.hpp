// The user's settings: the choices that the settings file keeps and that carry over from one
// account to the next. They travel whole, file → start-up → state → file; a new setting is a
// member here, a row in `each_setting`, and its use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

struct Settings {
    std::string lang;                // set at start: the file's, else the system's language
    bool screen = true;              // captures of the call's window
    bool auto_listen = false;        // listening starts when a call is detected
    std::optional<std::string> mic;  // absent: the system's default

    friend bool operator==(const Settings&, const Settings&) = default;
};

// Calls `visit(key, first.member, more.member...)` for each setting, with its key in the
// settings file, in the file's order. Everything that handles the settings one by one (the
// file's reading and writing, the settings given for one run) goes through this table.
template <typename Visit, typename First, typename... More>
void each_setting(Visit&& visit, First& first, More&... more) {
    // A member added to Settings fails to compile here until it has its row below.
    [[maybe_unused]] auto& [lang, screen, auto_listen, mic] = first;
    visit(std::string_view("lang"), first.lang, more.lang...);
    visit(std::string_view("screen"), first.screen, more.screen...);
    visit(std::string_view("autoListen"), first.auto_listen, more.auto_listen...);
    visit(std::string_view("mic"), first.mic, more.mic...);
}

}  // namespace tarvex
