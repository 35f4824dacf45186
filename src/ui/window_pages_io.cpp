// What the pages ask of the app: their messages, gated by the origin of the page that sent them,
// the main view's page loads, and the opening of addresses in the browser.
#include <thread>
#include <type_traits>

#include "log.hpp"
#include "opener.hpp"
#include "text.hpp"
#include "window_parts.hpp"

namespace tarvex::ui::window_parts {

Status copy_of(Shared& shared) {
    std::lock_guard guard(shared.lock);
    return shared.status;
}

std::string app_of(Shared& shared) {
    std::lock_guard guard(shared.lock);
    return shared.status.app.value_or(std::string{});
}

std::string clip(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
        // An ill-formed byte counts as one character, as the replacement it would be shown as.
        if (!text::decode(text, pos)) ++pos;
    }
    if (pos >= text.size()) return std::string(text);
    std::string out(text.substr(0, pos));
    out += "…";
    return out;
}

void command(const EventSender& events, Event event) {
    if (!events || !events(std::move(event))) log::warn(targets::window, "the app is gone: the window's request is dropped");
}

void open_outside(std::string_view address, const Opener& launch) {
    // Blanks around an address are no part of it: the browser gets what was checked.
    address = text::trim(address);
    if (!window::external(address)) {
        log::debug(targets::window, "not opened outside the window: {}", address);
        return;
    }
    if (launch)
        launch(std::string(address));
    else
        app::Opener::shared().open(std::string(address));
}

Messages::Messages(SharedStatus shared, std::function<bool()> splash_done, EventSender events, Notifier notify,
                   Opener open)
    : shared_(std::move(shared)),
      splash_done_(std::move(splash_done)),
      events_(std::move(events)),
      notify_(std::move(notify)),
      open_(std::move(open)) {}

void Messages::received(std::string_view page, std::string_view body, Clock::time_point now) {
    // A NUL ends the text for C strings along the way: a message holding one is refused whole,
    // so that no part of it is read as something else.
    const std::optional<FromPage> message =
        body.find('\0') == std::string_view::npos ? window::from_page(body) : std::nullopt;
    if (!message) {
        log::debug(targets::window, "the window's page sent something unknown");
        return;
    }
    const PageSource from = window::source(page, app_of(*shared_), base);
    if (!window::accepts(*message, from)) {
        log::warn(targets::window, "ignored a request of a page that may not make it: {}", page);
        return;
    }
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, FromPage::Ticket>) {
                command(events_, Event{Event::Ticket{m.id}});
            } else if constexpr (std::is_same_v<M, FromPage::Notify>) {
                if (last_notice_ && now - *last_notice_ < std::chrono::seconds(2)) return;
                last_notice_ = now;
                if (notify_) notify_(clip(m.title, 240), clip(m.body, 240));
            } else if constexpr (std::is_same_v<M, FromPage::Open>) {
                open_outside(m.url, open_);
            } else if constexpr (std::is_same_v<M, FromPage::Pair>) {
                command(events_, Event{Event::Command{Command{Command::Pair{}}}});
            } else if constexpr (std::is_same_v<M, FromPage::PairPage>) {
                command(events_, Event{Event::Command{Command{Command::PairPage{}}}});
            } else if constexpr (std::is_same_v<M, FromPage::CancelPairing>) {
                command(events_, Event{Event::Command{Command{Command::Cancel{}}}});
            } else if constexpr (std::is_same_v<M, FromPage::Join>) {
                command(events_, Event{Event::Command{Command{Command::Join{m.name}}}});
            } else if constexpr (std::is_same_v<M, FromPage::Account>) {
                command(events_, Event{Event::Command{Command{Command::Account{m.name}}}});
            } else if constexpr (std::is_same_v<M, FromPage::AddAccount>) {
                command(events_, Event{Event::Command{Command{Command::AddAccount{}}}});
            } else if constexpr (std::is_same_v<M, FromPage::SplashDone>) {
                if (splash_done_) splash_done_();
            }
        },
        message->v);
}

bool rail_navigation(std::string_view address) { return address.starts_with(base); }

bool grants_media(std::string_view page, std::string_view app) {
    return window::source(page, app, base) != PageSource::Other;
}

bool blank(std::string_view address) {
    const std::string_view a = text::trim(address);
    return text::ascii_istarts_with(a, "about:") && !text::ascii_istarts_with(a, "about:srcdoc");
}

Route route(std::string_view address, std::string_view app) {
    if (window::stays(address, app, base)) return Route::Stay;
    const std::string_view a = text::trim(address);
    if (text::ascii_istarts_with(a, "https://") || text::ascii_istarts_with(a, "http://")) return Route::Later;
    return Route::Outside;
}

}  // namespace tarvex::ui::window_parts
