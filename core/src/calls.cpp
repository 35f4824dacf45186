#include "calls.hpp"

#include <array>
#include <string>

#include "text.hpp"

namespace tarvex::calls {

namespace {

enum class Rule { Fixed, Browser, WebView };

struct Name {
    std::string_view name;
    Rule rule;
    std::string_view key;  // for Rule::Fixed
};

// Names are lower case. macOS bundle ids, Windows executables (without ".exe") and Linux
// executables and application ids share one table, since a name says which system it is from.
constexpr std::array names{
    Name{"zoom", Rule::Fixed, "zoom"},
    Name{"cpthost", Rule::Fixed, "zoom"},
    Name{"us.zoom.xos", Rule::Fixed, "zoom"},
    Name{"us.zoom.zoom", Rule::Fixed, "zoom"},
    Name{"teams", Rule::Fixed, "teams"},
    Name{"msteams", Rule::Fixed, "teams"},
    Name{"ms-teams", Rule::Fixed, "teams"},
    Name{"com.microsoft.teams", Rule::Fixed, "teams"},
    Name{"com.microsoft.teams2", Rule::Fixed, "teams"},
    Name{"teams-for-linux", Rule::Fixed, "teams"},
    Name{"msedgewebview2", Rule::WebView, ""},
    Name{"webex", Rule::Fixed, "webex"},
    Name{"atmgr", Rule::Fixed, "webex"},
    Name{"webexhost", Rule::Fixed, "webex"},
    Name{"ciscocollabhost", Rule::Fixed, "webex"},
    Name{"cisco-systems.spark", Rule::Fixed, "webex"},
    Name{"com.webex.meetingmanager", Rule::Fixed, "webex"},
    Name{"slack", Rule::Fixed, "slack"},
    Name{"com.tinyspeck.slackmacgap", Rule::Fixed, "slack"},
    Name{"com.slack.slack", Rule::Fixed, "slack"},
    Name{"discord", Rule::Fixed, "discord"},
    Name{"com.hnc.discord", Rule::Fixed, "discord"},
    Name{"com.discordapp.discord", Rule::Fixed, "discord"},
    Name{"facetime", Rule::Fixed, "facetime"},
    Name{"com.apple.facetime", Rule::Fixed, "facetime"},
    Name{"arc", Rule::Browser, ""},
    Name{"zen", Rule::Browser, ""},
    Name{"brave", Rule::Browser, ""},
    Name{"opera", Rule::Browser, ""},
    Name{"chrome", Rule::Browser, ""},
    Name{"msedge", Rule::Browser, ""},
    Name{"firefox", Rule::Browser, ""},
    Name{"vivaldi", Rule::Browser, ""},
    Name{"browser", Rule::Browser, ""},
    Name{"com.apple.safari", Rule::Browser, ""},
    Name{"com.google.chrome", Rule::Browser, ""},
    Name{"com.google.chrome.beta", Rule::Browser, ""},
    Name{"com.google.chrome.canary", Rule::Browser, ""},
    Name{"com.brave.browser", Rule::Browser, ""},
    Name{"org.mozilla.firefox", Rule::Browser, ""},
    Name{"com.vivaldi.vivaldi", Rule::Browser, ""},
    Name{"app.zen-browser.zen", Rule::Browser, ""},
    Name{"com.microsoft.edgemac", Rule::Browser, ""},
    Name{"com.operasoftware.opera", Rule::Browser, ""},
    Name{"company.thebrowser.browser", Rule::Browser, ""},
    Name{"firefox-esr", Rule::Browser, ""},
    Name{"chromium", Rule::Browser, ""},
    Name{"chromium-browser", Rule::Browser, ""},
    Name{"vivaldi-bin", Rule::Browser, ""},
    Name{"brave-browser", Rule::Browser, ""},
    Name{"microsoft-edge", Rule::Browser, ""},
    Name{"google-chrome", Rule::Browser, ""},
    Name{"org.chromium.chromium", Rule::Browser, ""},
    Name{"com.microsoft.edge", Rule::Browser, ""},
};

constexpr std::size_t longest = [] {
    std::size_t n = 0;
    for (const auto& entry : names) n = entry.name.size() > n ? entry.name.size() : n;
    return n;
}();

std::string_view by_title(std::optional<std::string_view> title) {
    const std::string t = text::ascii_lower(title.value_or(""));
    const std::string_view v = t;
    if (v.starts_with("meet - ") || v.starts_with("meet \xE2\x80\x93 ")) return "meet";
    if (v.find("google meet") != std::string_view::npos) return "meet";
    if (v.find("microsoft teams") != std::string_view::npos) return "teams";
    if (v.find("| teams") != std::string_view::npos) return "teams";
    if (v.find("zoom") != std::string_view::npos) return "zoom";
    if (v.find("webex") != std::string_view::npos) return "webex";
    return "browser";
}

}  // namespace

std::optional<std::string_view> app_for(std::string_view name, std::optional<std::string_view> title) {
    std::string_view trimmed = text::trim(name);
    if (trimmed.size() >= 4 && text::ascii_iequals(trimmed.substr(trimmed.size() - 4), ".exe")) trimmed.remove_suffix(4);
    // A name longer than every known one is none; this also keeps the lower-case copy on the stack.
    if (trimmed.empty() || trimmed.size() > longest) return std::nullopt;
    std::array<char, longest> buffer{};
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const char c = trimmed[i];
        buffer[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view lower(buffer.data(), trimmed.size());
    for (const auto& entry : names) {
        if (entry.name != lower) continue;
        switch (entry.rule) {
            case Rule::Fixed:
                return entry.key;
            case Rule::Browser:
                return by_title(title);
            case Rule::WebView:
                if (title && text::ascii_lower(*title).find("teams") != std::string::npos) return "teams";
                return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace tarvex::calls
