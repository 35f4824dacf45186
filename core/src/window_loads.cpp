// What a page may make the main view do: which top loads it shows, where the user's clicks go,
// which window.open reaches the browser.
#include <cctype>

#include <fmt/format.h>

#include "text.hpp"
#include "window.hpp"

namespace tarvex::window {

namespace {

// Addresses that name no site of their own: what they show is what the page that asked made.
bool made_by_asker(std::string_view address) {
    for (std::string_view prefix : {"about:", "blob:", "data:", "corvale:"})
        if (text::ascii_istarts_with(address, prefix)) return true;
    return false;
}

}  // namespace

PageSource asked_by(const Asker& asker, std::string_view app, std::string_view base) {
    if (const std::string_view referrer = text::trim(asker.referrer); !referrer.empty())
        return source(referrer, app, base);
    if (asker.strangers) return PageSource::Other;
    return source(asker.page, app, base);
}

TopLoad top_load(std::string_view address, PageSource asker, std::string_view app, std::string_view base) {
    const std::string_view a = text::trim(address);
    // A blob names the origin that made it, and no other origin can make one of the web app's:
    // only the web app's and the local pages' own show, whoever asks.
    if (text::ascii_istarts_with(a, "blob:"))
        return source(a.substr(5), app, base) == PageSource::Other ? TopLoad::Refuse : TopLoad::Show;
    if (made_by_asker(a)) return asker == PageSource::Other ? TopLoad::Refuse : TopLoad::Show;
    return source(address, app, base) == PageSource::Other ? TopLoad::Outside : TopLoad::Show;
}

UserAction user_action(std::string_view address, bool post, std::string_view app, std::string_view base) {
    if (stays(address, app, base)) return UserAction::Go;
    return post ? UserAction::Refuse : UserAction::Outside;
}

bool may_open(bool gesture, PageSource asker) { return gesture || asker != PageSource::Other; }

std::string host_of(std::string_view address) {
    const std::optional<std::string> o = origin(address);
    if (!o) return {};
    return o->substr(o->find("://") + 3);
}

std::string uncertified_page(std::string_view host) {
    // Only what a host may hold goes into the query as it is; anything else is escaped.
    std::string out = "corvale://localhost/?certificate=";
    for (unsigned char c : host) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace tarvex::window
