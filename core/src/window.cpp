/*
 * Turns the window's state and its pages' traffic into text: status JSON and the small scripts run
 * back in a page, origins and the page classes built on them, the parsing of posted page messages,
 * and Range headers for the splash film. Origins underlie the rules: origin() normalises an
 * address, source() compares it with the app's and the local base's origins, and accepts() and
 * stays() decide by the resulting class. A message from a page goes through from_page() and then
 * accepts() with the sender's class. None of these functions keeps state between calls.
 */
#include "window.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json.hpp"
#include "text.hpp"

namespace tarvex::window {

namespace {

// A JSON string literal, or the empty one when the text is not valid UTF-8.
std::string json_string(std::string_view s) {
    std::string out;
    // Falling back to an empty literal keeps the generated script well-formed even when the text
    // is refused.
    if (!json::append_string(out, s)) return "\"\"";
    return out;
}

// An absent value is written as JSON null rather than left out, so every status object carries the
// same keys.
void optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value)
        w.string(*value);
    else
        w.null();
}

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

}  // namespace

// The keys are the ones the pages' __corvaleStatus reads, and a failure of the writer's finish
// becomes the result's error.
Result<std::string> status_json(const Status& status) {
    json::Writer w;
    w.begin_object();
    w.key("signedIn").boolean(status.signed_in);
    w.key("pairing").boolean(status.pairing);
    optional_string(w, "code", status.code);
    optional_string(w, "account", status.account);
    // The array is written even when empty, so the rail always finds a list to iterate.
    w.key("accounts").begin_array();
    for (const auto& name : status.accounts) w.string(name);
    w.end_array();
    optional_string(w, "app", status.app);
    w.end_object();
    return std::move(w).finish();
}

std::string status_script(const Status& status) {
    auto json = status_json(status);
    // On an error the page gets an empty object, which each page's handler reads as no account.
    // The leading test turns the call into a no-op on a page that defines no __corvaleStatus.
    return fmt::format("window.__corvaleStatus && window.__corvaleStatus({});", json ? *json : std::string("{}"));
}

std::string ticket_reply(std::uint64_t id, const TicketReply& reply) {
    // The id is the one the bridge's ticket() posted. __corvaleReply settles the promise waiting
    // under that id, resolving with the text when `ticket` is true and rejecting with an Error of
    // it otherwise.
    return fmt::format("window.__corvaleReply && window.__corvaleReply({}, {}, {});", id, reply.ticket ? "true" : "false",
                       json_string(reply.text));
}

std::string join_error_script(std::string_view text) {
    return fmt::format("window.__corvaleJoinError && window.__corvaleJoinError({});", json_string(text));
}

std::string after_splash(std::string_view address) {
    std::string out(address.substr(0, address.find('#')));
    out += splash_mark;
    return out;
}

std::optional<std::string> origin(std::string_view address) {
    const std::string_view a = text::trim(address);
    const auto sep = a.find("://");
    // An address without "://" (about:blank, mailto:x) or with an empty scheme has no origin.
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    const std::string_view scheme = a.substr(0, sep);
    for (char c : scheme)
        if (!scheme_char(c)) return std::nullopt;
    std::string_view authority = a.substr(sep + 3);
    // A backslash ends the authority as "/" does: browsers read "\" as a path separator, so
    // "https://evil.example\@app.example/" is evil.example to them and must not pass for the app.
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return std::nullopt;

    const std::string lower_scheme = text::ascii_lower(scheme);
    std::string host = text::ascii_lower(authority);
    if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        const std::string_view port = std::string_view(host).substr(colon + 1);
        if ((lower_scheme == "http" && port == "80") || (lower_scheme == "https" && port == "443")) host.resize(colon);
    }
    return lower_scheme + "://" + host;
}

PageSource source(std::string_view address, std::string_view app, std::string_view base) {
    const auto of_address = origin(address);
    if (!of_address) return PageSource::Other;
    // The app is checked first, so an address whose origin both the app and the base share counts
    // as App. An app with no origin never matches, because a present origin never equals none.
    if (of_address == origin(app)) return PageSource::App;
    if (of_address == origin(base)) return PageSource::Local;
    return PageSource::Other;
}

// Tickets are taken only from the web app. Join, account choice, adding an account and the end of
// the splash are taken only from the local pages. Every other message is taken from either, and a
// page of class Other is refused every message.
bool accepts(const FromPage& message, PageSource from) {
    if (message.is<FromPage::Ticket>()) return from == PageSource::App;
    if (message.is<FromPage::Join>() || message.is<FromPage::Account>() || message.is<FromPage::AddAccount>() ||
        message.is<FromPage::SplashDone>())
        return from == PageSource::Local;
    return from == PageSource::App || from == PageSource::Local;
}

bool stays(std::string_view address, std::string_view app, std::string_view base) {
    const std::string_view a = text::trim(address);
    // These stay whatever origin made them. They are matched without regard to case, after
    // trimming.
    for (std::string_view prefix : {"about:", "blob:", "data:"})
        if (text::ascii_istarts_with(a, prefix)) return true;
    return source(address, app, base) != PageSource::Other;
}

bool external(std::string_view address) {
    const std::string_view a = text::trim(address);
    // Only these three schemes go to the browser; file:, javascript: and every other scheme do
    // not.
    for (std::string_view prefix : {"https://", "http://", "mailto:"})
        if (text::ascii_istarts_with(a, prefix)) return true;
    return false;
}

namespace {

// The one value of `key` when it is there exactly once and of the wanted kind.
const json::Value* field(const json::Value& object, std::string_view key, json::Value::Kind kind) {
    // A key given twice is refused rather than taking either value, so one message cannot carry
    // two readings of a field.
    if (object.count(key) != 1) return nullptr;
    const json::Value* v = object.find(key);
    return v->kind == kind ? v : nullptr;
}

std::optional<std::string> string_field(const json::Value& object, std::string_view key) {
    const json::Value* v = field(object, key, json::Value::Kind::String);
    if (!v) return std::nullopt;
    return std::string(v->string());
}

}  // namespace

std::optional<FromPage> from_page(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->root().is_object()) return std::nullopt;
    const json::Value& object = parsed->root();
    // The kind must be a single string "t". Keys beyond those a kind reads are ignored, and an
    // unknown kind gives none.
    const std::optional<std::string> kind = string_field(object, "t");
    if (!kind) return std::nullopt;
    const std::string& t = *kind;

    if (t == "ticket") {
        // The id must be of the Unsigned kind; a string id or a number of any other kind gives
        // none.
        const json::Value* id = field(object, "id", json::Value::Kind::Unsigned);
        if (!id) return std::nullopt;
        return FromPage{FromPage::Ticket{id->unsigned_value()}};
    }
    if (t == "notify") {
        std::optional<std::string> title = string_field(object, "title");
        std::optional<std::string> body = string_field(object, "body");
        if (!title || !body) return std::nullopt;
        return FromPage{FromPage::Notify{std::move(*title), std::move(*body)}};
    }
    if (t == "open") {
        std::optional<std::string> url = string_field(object, "url");
        if (!url) return std::nullopt;
        return FromPage{FromPage::Open{std::move(*url)}};
    }
    if (t == "join" || t == "account") {
        std::optional<std::string> name = string_field(object, "name");
        if (!name) return std::nullopt;
        if (t == "join") return FromPage{FromPage::Join{std::move(*name)}};
        return FromPage{FromPage::Account{std::move(*name)}};
    }
    if (t == "pair") return FromPage{FromPage::Pair{}};
    if (t == "pair_page") return FromPage{FromPage::PairPage{}};
    if (t == "cancel_pairing") return FromPage{FromPage::CancelPairing{}};
    if (t == "add_account") return FromPage{FromPage::AddAccount{}};
    if (t == "splash_done") return FromPage{FromPage::SplashDone{}};
    return std::nullopt;
}

namespace {

// An unsigned decimal with an optional leading "+"; none for anything else or an overflow.
std::optional<std::uint64_t> range_number(std::string_view s) {
    // Only one '+' is removed, so "++5" then fails in parse_u64.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    return text::parse_u64(s);
}

}  // namespace

// Anything not understood, such as another unit, several ranges or a reversed range, is answered
// as Whole rather than as an error. With a length of 1000, "bytes=0-499" gives 0..499,
// "bytes=900-" gives 900..999, "bytes=-300" gives 700..999, "bytes=0-5000" gives 0..999 and
// "bytes=1000-" gives Unsatisfiable.
Span part(std::optional<std::string_view> range, std::uint64_t length) {
    if (!range) return Span::whole();
    std::string_view header = text::trim(*range);
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit)) return Span::whole();
    const std::string_view rest = header.substr(unit.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || rest.find(',') != std::string_view::npos) return Span::whole();

    // For an empty resource `last` is 0, but every start is then >= length, so no Range is
    // returned for it.
    const std::uint64_t last = length == 0 ? 0 : length - 1;
    const std::string_view first_text = text::trim(rest.substr(0, dash));
    const std::string_view last_text = text::trim(rest.substr(dash + 1));
    const auto first = range_number(first_text);
    const auto end = range_number(last_text);

    std::uint64_t start = 0;
    std::uint64_t stop = last;
    if (first_text.empty()) {
        // A suffix: the last so many bytes.
        if (!end || *end == 0) return Span::whole();
        start = *end >= length ? 0 : length - *end;
    } else if (!first) {
        return Span::whole();
    } else if (last_text.empty()) {
        start = *first;
    } else if (!end || *first > *end) {
        return Span::whole();
    } else {
        start = *first;
        stop = std::min(*end, last);
    }
    if (start >= length) return Span::unsatisfiable();
    return Span::range(start, stop);
}

}  // namespace tarvex::window
