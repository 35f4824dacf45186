// The core's side of the main window: the local pages and the scripts run in them, the page
// messages and the origin rules that gate them, and the byte ranges of the splash film.
// All of it is text in, text out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "events.hpp"
#include "result.hpp"

namespace tarvex {

// What the window's pages show.
struct Status {
    bool signed_in = false;
    bool pairing = false;
    std::optional<std::string> code;
    std::optional<std::string> account;
    std::vector<std::string> accounts;
    std::optional<std::string> app;

    friend bool operator==(const Status&, const Status&) = default;
};

// The class of a page's address by its origin.
enum class PageSource : std::uint8_t { App = 0, Local = 1, Other = 2 };

namespace frompage {
struct Ticket { std::uint64_t id = 0; friend bool operator==(const Ticket&, const Ticket&) = default; };
struct Notify {
    std::string title;
    std::string body;
    friend bool operator==(const Notify&, const Notify&) = default;
};
struct Open { std::string url; friend bool operator==(const Open&, const Open&) = default; };
struct Pair { friend bool operator==(const Pair&, const Pair&) = default; };
struct PairPage { friend bool operator==(const PairPage&, const PairPage&) = default; };
struct CancelPairing { friend bool operator==(const CancelPairing&, const CancelPairing&) = default; };
struct Join { std::string name; friend bool operator==(const Join&, const Join&) = default; };
struct Account { std::string name; friend bool operator==(const Account&, const Account&) = default; };
struct AddAccount { friend bool operator==(const AddAccount&, const AddAccount&) = default; };
struct SplashDone { friend bool operator==(const SplashDone&, const SplashDone&) = default; };
}  // namespace frompage

// A message posted by a page: a JSON object whose kind is in "t".
struct FromPage {
    using Ticket = frompage::Ticket;
    using Notify = frompage::Notify;
    using Open = frompage::Open;
    using Pair = frompage::Pair;
    using PairPage = frompage::PairPage;
    using CancelPairing = frompage::CancelPairing;
    using Join = frompage::Join;
    using Account = frompage::Account;
    using AddAccount = frompage::AddAccount;
    using SplashDone = frompage::SplashDone;

    std::variant<Ticket, Notify, Open, Pair, PairPage, CancelPairing, Join, Account, AddAccount, SplashDone> v;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <typename T>
    const T* get() const { return std::get_if<T>(&v); }

    friend bool operator==(const FromPage&, const FromPage&) = default;
};

// How a request for the splash film is answered.
struct Span {
    enum class Kind : std::uint8_t { Whole, Range, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::uint64_t start = 0;  // Range only; both ends included
    std::uint64_t end = 0;

    static Span whole() { return {}; }
    static Span range(std::uint64_t start, std::uint64_t end) { return {Kind::Range, start, end}; }
    static Span unsatisfiable() { return {Kind::Unsatisfiable, 0, 0}; }

    friend bool operator==(const Span&, const Span&) = default;
};

struct State;

namespace window {

// What the pages show of the state; the pairing code only while a pairing is in progress.
Status status(const State& state);

// The web app's address, always ending in "/": from the app address when one is given, else
// worked out from the account's socket address.
std::string app_url(std::string_view socket, std::optional<std::string_view> app);

// Where the local pages are served.
inline constexpr std::string_view local_base = "corvale://localhost/";
// The main local page standing in for a web app that could not be reached: it offers to try
// again.
inline constexpr std::string_view unreachable_page = "corvale://localhost/?unreachable";
// The main local page standing in for a web app whose certificate the view could not check, with
// the host it tried.
std::string uncertified_page(std::string_view host);
// The host (and port) of an address, as its origin names it; empty without one.
std::string host_of(std::string_view address);
// The fragment that asks a page to come up from black after the splash film.
inline constexpr std::string_view splash_mark = "#corvale-splash";

// The status as one compact JSON object, keys in a fixed order; an error only when a text is not
// valid UTF-8.
Result<std::string> status_json(const Status& status);

// The HTML of the local page at `path`: "/splash", "/rail", "/join" (trailing "/" ignored) or,
// for any other path, the main page.
std::string page(std::string_view path, const Status& status);

// The logo as the pages draw it: two SVG pictures, the mark and then the word mark, in a span.
std::string_view logo_markup();

// The script injected at the start of every page; it gives the page `corvaleDesktop`.
std::string bridge_script(std::string_view version, std::string_view os);

// Scripts run back in a page.
std::string status_script(const Status& status);
std::string ticket_reply(std::uint64_t id, const TicketReply& reply);
std::string join_error_script(std::string_view text);

// The address to load once the film has ended: without its fragment, with the splash mark.
std::string after_splash(std::string_view address);

// "scheme://host[:port]" in lower case, default ports dropped; none for an address without one.
std::optional<std::string> origin(std::string_view address);

PageSource source(std::string_view address, std::string_view app, std::string_view base);

// Whether a page of this class may send this message.
bool accepts(const FromPage& message, PageSource from);

// Whether a navigation to `address` stays in the main view.
bool stays(std::string_view address, std::string_view app, std::string_view base);

// Whether `address` may be opened in the default browser.
bool external(std::string_view address);

// ---- what a page may make the main view do (window_loads.cpp) ----
//
// The web view does not say which frame asked for a load, a new window or a download. What it
// gives is the request, with its Referer (which a page may leave out but cannot forge), whether a
// click or key of the user led to it, and how (a link, a form, anything else). The window adds
// what it knows of its own: the page it shows and whether a frame of another origin has been in
// that page.
struct Asker {
    std::string_view referrer;  // the request's Referer, empty when it has none
    std::string_view page;      // the main view's page
    bool strangers = false;     // a frame of another origin has been in that page
};

// The class of whoever asked: that of the Referer when there is one; else, while no frame of
// another origin has been in the page, the page's own; else `Other`, since such a frame may have.
PageSource asked_by(const Asker& asker, std::string_view app, std::string_view base);

// What becomes of a load of the main view's top frame that the app did not start itself.
enum class TopLoad : std::uint8_t {
    Show,     // the web app's or the local pages' own
    Outside,  // another site: the browser, while the view stays
    Refuse,   // about:, data: or corvale: that another origin asked for, another's blob: the view stays
};
TopLoad top_load(std::string_view address, PageSource asker, std::string_view app, std::string_view base);

// What becomes of the user's own click on a link, or submit of a form, in the top page: decided
// as it is made, so that nothing of another site is fetched or sent by the view.
enum class UserAction : std::uint8_t {
    Go,       // the web app's or the local pages' own: the view goes there
    Outside,  // another site: the browser, once
    Refuse,   // a form posted to another site: a browser cannot be handed its body
};
UserAction user_action(std::string_view address, bool post, std::string_view app, std::string_view base);

// Whether a page's window.open may reach the browser: the web app's and the local pages' own at
// any time, anyone else's only on the user's click in it.
bool may_open(bool gesture, PageSource asker);

// The page message in `text`, or none when it is not exactly one well-formed message.
std::optional<FromPage> from_page(std::string_view text);

// The part of a resource of `length` bytes that a Range header asks for.
Span part(std::optional<std::string_view> range, std::uint64_t length);

}  // namespace window
}  // namespace tarvex
