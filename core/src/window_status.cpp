// What the window's pages are told of the state, and where the web app lives.
#include "links.hpp"
#include "state.hpp"
#include "text.hpp"
#include "window.hpp"

namespace tarvex::window {

// Only the pairing code is conditional: when no pairing is in progress, code keeps its default
// value.
Status status(const State& state) {
    Status s;
    s.signed_in = state.token.has_value();
    s.pairing = state.pairing.has_value();
    if (state.pairing) s.code = state.pairing->code;
    s.account = state.account;
    s.accounts = state.accounts;
    s.app = state.app_url;
    return s;
}

std::string app_url(std::string_view socket, std::optional<std::string_view> app) {
    if (app) {
        const std::string_view given = text::trim(*app);
        if (!given.empty()) return links::web_base(given) + "/";
    }
    std::string_view s = text::trim(socket);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    constexpr std::string_view path = "/desktop";
    // Trailing slashes were stripped first, so "/desktop/" also matches. Only one "/desktop" is
    // removed.
    if (s.ends_with(path)) s.remove_suffix(path.size());
    std::string out;
    if (s.starts_with("wss://"))
        out = "https://" + std::string(s.substr(6));
    else if (s.starts_with("ws://"))
        out = "http://" + std::string(s.substr(5));
    else
        out = links::web_base(s);
    out += '/';
    return out;
}

}  // namespace tarvex::window
