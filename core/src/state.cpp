// The state machine's event dispatch, the connection, pairing and ticket steps, and the small
// helpers shared by the other state_*.cpp files.
#include "state.hpp"
#include "calls.hpp"
#include "outbox.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "state_internal.hpp"
#include "text.hpp"

namespace tarvex {

using namespace state_internal;

namespace {

constexpr std::size_t max_tickets = 8;
// A one-shot run that has not reached its server for this long gives up.
constexpr Millis unreachable_limit_ms = 120'000;

}  // namespace

State::State(StateStart start)
    : listen_for(start.listen_for),
      listen_target(std::move(start.listen_target)),
      pair_at_start(start.pair_at_start),
      quit_when_done(start.quit_when_done),
      show_window(start.show_window),
      device_name(std::move(start.device_name)),
      os(std::move(start.os)),
      version(std::move(start.version)),
      web(std::move(start.web)),
      project(std::move(start.project)),
      settings(std::move(start.settings)),
      token(std::move(start.token)) {}

State State::for_account(StateStart start) const {
    start.settings = settings;
    State next(std::move(start));
    // The device watchers only report changes: lists dropped here would stay empty until the
    // computer's microphones or calls change.
    next.microphones = microphones;
    next.calls = calls;
    // A version is asked about once a run, whichever account's server offers it.
    next.asked_updates = asked_updates;
    // The calls go on whatever account is current: one announced or stopped under the old
    // account is neither announced again nor listened to by itself under the new one.
    next.offered = offered;
    next.stopped = stopped;
    return next;
}

std::vector<Action> State::on(Now at, Event event) {
    Actions out;
    const Millis now = at.steady;
    std::visit(
        [&](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Event::Started>) {
                on_started(now, out);
            } else if constexpr (std::is_same_v<E, Event::Command>) {
                on_command(now, std::move(e.command), out);
            } else if constexpr (std::is_same_v<E, Event::Connected>) {
                on_connected(out);
            } else if constexpr (std::is_same_v<E, Event::Disconnected>) {
                connection_lost(out);
                out.push_back(Action{Action::RefreshTray{}});
            } else if constexpr (std::is_same_v<E, Event::Server>) {
                on_server(at, std::move(e.message), out);
            } else if constexpr (std::is_same_v<E, Event::Calls>) {
                on_calls(now, std::move(e.calls), out);
            } else if constexpr (std::is_same_v<E, Event::Microphones>) {
                on_microphones(std::move(e.names), out);
            } else if constexpr (std::is_same_v<E, Event::Capturing>) {
                on_capturing(now, e, out);
            } else if constexpr (std::is_same_v<E, Event::CaptureFailed>) {
                on_capture_failed(e, out);
            } else if constexpr (std::is_same_v<E, Event::Tick>) {
                on_tick(now, out);
            } else if constexpr (std::is_same_v<E, Event::Ticket>) {
                on_ticket(e.id, out);
            } else if constexpr (std::is_same_v<E, Event::Found>) {
                on_found(std::move(e), out);
            } else if constexpr (std::is_same_v<E, Event::Unreachable>) {
                on_unreachable(now, e, out);
            } else if constexpr (std::is_same_v<E, Event::Unsent>) {
                on_unsent(now, e, out);
            } else if constexpr (std::is_same_v<E, Event::TokenSaved>) {
                on_token_saved(e, out);
            } else if constexpr (std::is_same_v<E, Event::OtherToken>) {
                on_other_token(std::move(e), out);
            } else if constexpr (std::is_same_v<E, Event::Delivered>) {
                on_delivered(e);
            } else if constexpr (std::is_same_v<E, Event::CannotListen>) {
                if (listening && listening->session == e.session)
                    stop_listening(now, StopReason::failed(e.why), out);
            } else if constexpr (std::is_same_v<E, Event::Accounts>) {
                accounts = std::move(e.names);
                account = std::move(e.current);
                app_url = std::move(e.app_url);
            } else if constexpr (std::is_same_v<E, Event::Switched>) {
                on_switched(std::move(e));
            } else if constexpr (std::is_same_v<E, Event::WebApp>) {
                if (web_app_uncertified != e.uncertified) {
                    web_app_uncertified = std::move(e.uncertified);
                    out.push_back(Action{Action::RefreshTray{}});
                }
            } else {
                static_assert(sizeof(E) == 0, "every event needs a handler");
            }
        },
        std::move(event.v));
    return out;
}

std::string State::project_name(std::string_view id) const {
    for (const auto& p : projects)
        if (p.id == id) return state_internal::shown(p.name);
    return state_internal::shown(id);
}

Device State::device() const { return Device{device_name, os, version}; }

// ---- events ----

void State::on_started(Millis now, Actions& out) {
    if (pair_at_start && !account) {
        // No account to pair with yet: the join page asks for one, as the command "pair" does.
        // It shows the window itself; showing it again afterwards would leave the page.
        out.push_back(Action{Action::ShowJoin{}});
        out.push_back(Action{Action::RefreshTray{}});
        return;
    }
    if (pair_at_start) {
        if (token) {
            token.reset();
            out.push_back(Action{Action::ForgetToken{}});
        }
        pairing_request(out);
        if (quit_when_done) pair_by = sat_add(now, pair_limit_ms);
    } else if (token) {
        out.push_back(Action{Action::Connect{}});
    }
    if (show_window) out.push_back(Action{Action::ShowWindow{}});
    out.push_back(Action{Action::RefreshTray{}});
}

void State::on_connected(Actions& out) {
    connection = Connection::Open;
    unreachable_since.reset();
    if (token) {
        out.push_back(Action{Action::Send{ClientMessage{ClientMessage::Hello{*token, device()}}}});
    } else if (pairing) {
        out.push_back(Action{Action::Send{ClientMessage{ClientMessage::PairStart{device()}}}});
    } else {
        // Nobody wants this socket: neither a sign-in nor a pairing.
        connection_lost(out);
        out.push_back(Action{Action::Disconnect{}});
    }
    out.push_back(Action{Action::RefreshTray{}});
}

void State::on_calls(Millis now, std::vector<DetectedCall> list, Actions& out) {
    // The platform's order may change from one poll to the next; only the set of calls counts.
    bool changed = list.size() != calls.size() ||
                   std::any_of(list.begin(), list.end(), [&](const DetectedCall& c) { return !holds_call(calls, c); });
    calls = std::move(list);
    call_rules(now, out);
    if (changed) out.push_back(Action{Action::RefreshTray{}});
}

void State::on_microphones(std::vector<std::string> names, Actions& out) {
    if (names == microphones) return;
    microphones = std::move(names);
    out.push_back(Action{Action::RefreshTray{}});
}

void State::on_capturing(Millis now, const event::Capturing& e, Actions& out) {
    if (!listening || listening->session != e.session) return;
    listening->mic = e.mic;
    listening->audio = e.audio;
    listening->screen = e.screen;
    // A source that is being opened again is not lost yet.
    if (!e.mic && !e.audio && !e.reopening) {
        stop_listening(now, StopReason::of(StopReason::Kind::NothingCaptured), out);
        return;
    }
    if (listening->confirmed) send_capturing(out);
    out.push_back(Action{Action::RefreshTray{}});
}

void State::on_capture_failed(const event::CaptureFailed& e, Actions& out) {
    if (!listening || listening->session != e.session) return;
    std::string title;
    switch (e.source) {
        case CaptureSource::Mic: title = "Corvale cannot use the microphone"; break;
        case CaptureSource::CallAudio: title = "Corvale cannot hear the call"; break;
        case CaptureSource::Screen: title = "Corvale cannot see the call's window"; break;
    }
    notify(out, std::move(title), e.message);
}

void State::on_tick(Millis now, Actions& out) {
    if (pairing && pairing->expires_at && now >= *pairing->expires_at) {
        pairing.reset();
        connection_lost(out);
        out.push_back(Action{Action::Disconnect{}});
        notify(out, "The pairing code expired", "Choose “Connect to Corvale…” to get a new one.");
        out.push_back(Action{Action::RefreshTray{}});
        if (quit_when_done) quit(out, true);
    }
    listening_checks(now, out);
    // A one-shot run with nothing under way, and not done yet, would wait for its server for ever.
    if (quit_when_done && !listening && !quit_at && unreachable_since &&
        sat_sub(now, *unreachable_since) >= unreachable_limit_ms) {
        unreachable_since.reset();
        log(out, fmt::format("Could not connect to Corvale: {} could not be reached for two minutes.", unreachable));
        quit(out, true);
        return;
    }
    // Whatever the connections do (a server that never answers "pair_start", one that closes
    // every connection), a one-shot pairing ends within its limit.
    if (quit_when_done && pair_by && now >= *pair_by) {
        pair_by.reset();
        log(out, token ? "Could not connect to Corvale: the server did not welcome this computer within two minutes "
                         "of its approval."
                       : "Could not connect to Corvale: the server gave no pairing code within two minutes.");
        quit(out, true);
        return;
    }
    if (quit_at && now >= *quit_at) quit_when_timed(out);
    // The menu shows the time spent listening.
    if (listening) out.push_back(Action{Action::RefreshTray{}});
}

void State::on_ticket(std::uint64_t id, Actions& out) {
    if (!token) {
        out.push_back(Action{Action::WebTicket{id, TicketReply::refused("This computer is not connected to Corvale yet.")}});
        return;
    }
    if (tickets_waiting.size() + tickets_sent.size() >= max_tickets) {
        // A sent request stays: the server answers it whatever we do, and answers are matched
        // to requests in order, so dropping one would hand every later answer to the wrong page.
        const bool all_sent = tickets_waiting.empty();
        const std::uint64_t refused = all_sent ? id : tickets_waiting.front();
        out.push_back(Action{Action::WebTicket{refused, TicketReply::refused("Too many sign-ins were waiting.")}});
        if (all_sent) return;
        tickets_waiting.erase(tickets_waiting.begin());
    }
    tickets_waiting.push_back(id);
    if (connection == Connection::Ready) send_waiting_tickets(out);
}

void State::on_found(event::Found found, Actions& out) {
    if (auto* failure = std::get_if<std::string>(&found.result)) {
        out.push_back(Action{Action::JoinRefused{std::move(*failure)}});
    } else if (listening) {
        out.push_back(Action{Action::JoinRefused{"Stop listening to the call first, then add the account."}});
    } else {
        out.push_back(Action{Action::Add{std::get<Place>(std::move(found.result))}});
    }
}

void State::on_unreachable(Millis now, const event::Unreachable& e, Actions& out) {
    unreachable = e.address;
    if (unreachable_since) return;
    // Said once for each stretch without a connection; the log holds every attempt's reason.
    unreachable_since = now;
    log(out, fmt::format("cannot reach {}, trying again", e.address));
}

void State::on_unsent(Millis now, const event::Unsent& e, Actions& out) {
    std::string why = fmt::format("Corvale could not send \"{}\" to the server: {}.", e.kind, e.why);
    const bool of_session = e.kind == "meeting_start" || e.kind == "meeting_resume" || e.kind == "capturing";
    if (!listening || !of_session) {
        log(out, std::move(why));
        return;
    }
    // A session the server never heard of, or cannot hear about, is not listening at all.
    if (e.kind != "capturing") listening->told = false;
    stop_listening(now, StopReason::failed(std::move(why)), out);
}

void State::on_token_saved(const event::TokenSaved& e, Actions& out) {
    const bool ours = std::exchange(keeping_token, false);
    const bool waited = std::exchange(welcome_waits, false);
    if (e.failure) {
        if (pair_at_start && !listen_target && quit_when_done) {
            log(out, fmt::format("The token could not be kept, so the next run will not be connected: {}.", *e.failure));
            quit(out, true);
        } else {
            notify(out, "Corvale could not keep this computer's token",
                   fmt::format("This computer stays connected only until Corvale quits: {}.", *e.failure));
        }
        return;
    }
    // A save of an account left since then says nothing here.
    if (!ours) return;
    notify(out, "Connected to Corvale", fmt::format("Signed in as {}.", user ? shown(user->name) : std::string()));
    if (waited) paired_and_done(out);
}

void State::on_other_token(event::OtherToken e, Actions& out) {
    if (!refusal_waits) return;
    const std::string reason = *std::exchange(refusal_waits, std::nullopt);
    const bool refused_before =
        e.token && std::find(refused_tokens.begin(), refused_tokens.end(), *e.token) != refused_tokens.end();
    if (e.token && !e.token->empty() && !refused_before && !token && !pairing) {
        token = std::move(e.token);
        log(out, "The server refused this computer's token; trying the other one kept for it.");
        out.push_back(Action{Action::Connect{}});
        return;
    }
    notify(out, "Corvale disconnected this computer",
           fmt::format("{} Choose “Connect to Corvale…” in the menu to connect it again.", reason));
    refresh(out);
    if (quit_when_done) quit(out, true);
}

void State::on_delivered(const event::Delivered& e) {
    // The first count after the stop is that session's: its end came after the stop.
    if (delivery && !delivery->frames) delivery->frames = e;
}

void State::quit_when_timed(Actions& out) {
    quit_at.reset();
    std::optional<Delivery> d = std::exchange(delivery, std::nullopt);
    // What the outbox may drop on its own (a short stretch without the server) is no failure;
    // a meeting not confirmed at the end, or more lost than that, is.
    const bool lost_much = d && d->frames && d->frames->taken > d->frames->sent &&
                           d->frames->taken - d->frames->sent > Outbox::limit;
    if (!d || (d->confirmed && !lost_much)) {
        quit(out);
        return;
    }
    std::string why = !d->ever_confirmed ? "Corvale never confirmed the meeting"
                      : !d->confirmed    ? "The connection to Corvale was lost"
                                         : "Part of the audio did not reach Corvale";
    if (d->frames)
        why += fmt::format(": {} of {} audio frames reached it.", std::min(d->frames->sent, d->frames->taken),
                           d->frames->taken);
    else
        why += ".";
    log(out, std::move(why));
    quit(out, true);
}

void State::on_switched(event::Switched e) {
    StateStart start;
    start.show_window = show_window;
    start.device_name = device_name;
    start.os = os;
    start.version = version;
    start.web = std::move(e.web);
    start.project = std::move(e.project);
    start.token = std::move(e.token);
    *this = for_account(std::move(start));
}

// ---- shared steps ----

// Signing out, by the user or by the server: the session ends, what the server gave is
// dropped, every ticket request is refused, and the token is forgotten.
void State::sign_out(Millis now, StopReason reason, const std::string& tickets_refusal, bool refused, Actions& out) {
    stop_listening(now, std::move(reason), out);
    std::optional<std::string> used = std::exchange(token, std::nullopt);
    user.reset();
    projects.clear();
    refuse_all_tickets(tickets_refusal, out);
    out.push_back(Action{Action::ForgetToken{refused ? std::move(used) : std::nullopt}});
    connection_lost(out);
    out.push_back(Action{Action::Disconnect{}});
}

void State::pairing_request(Actions& out) {
    if (token || pairing) return;
    pairing = Pairing{};
    if (connection == Connection::Closed)
        out.push_back(Action{Action::Connect{}});  // "pair_start" goes out on Connected
    else
        out.push_back(Action{Action::Send{ClientMessage{ClientMessage::PairStart{device()}}}});
    out.push_back(Action{Action::RefreshTray{}});
}

void State::connection_lost(Actions& out) {
    connection = Connection::Closed;
    if (listening) {
        listening->told = false;
        listening->confirmed = false;
    }
    // Waiting requests stay: they go out after the next "welcome".
    refuse_sent_tickets(out);
}

void State::send_waiting_tickets(Actions& out) {
    for (auto id : tickets_waiting) {
        tickets_sent.push_back(id);
        out.push_back(Action{Action::Send{ClientMessage{ClientMessage::WebTicket{}}}});
    }
    tickets_waiting.clear();
}

void State::refuse_sent_tickets(Actions& out) {
    for (auto id : tickets_sent)
        out.push_back(Action{Action::WebTicket{id, TicketReply::refused("The connection to Corvale dropped.")}});
    tickets_sent.clear();
}

void State::refuse_all_tickets(const std::string& why, Actions& out) {
    for (auto id : tickets_sent) out.push_back(Action{Action::WebTicket{id, TicketReply::refused(why)}});
    for (auto id : tickets_waiting) out.push_back(Action{Action::WebTicket{id, TicketReply::refused(why)}});
    tickets_sent.clear();
    tickets_waiting.clear();
}

void State::send_capturing(Actions& out) {
    Capturing now_captured{listening->mic, listening->audio, listening->screen};
    if (listening->reported && *listening->reported == now_captured) return;
    out.push_back(Action{Action::Send{ClientMessage{
        ClientMessage::Capturing{now_captured.mic, now_captured.system, now_captured.screen}}}});
    listening->reported = now_captured;
}

// ---- helpers ----

namespace state {

std::string call_detected(std::string_view app) {
    auto label = calls::label(app);
    return label ? fmt::format("{} call detected", *label) : std::string("Call detected");
}

std::string default_lang(std::optional<std::string_view> locale) {
    // "language_TERRITORY.codeset@modifier": only the language and the territory make the tag.
    std::string cut(locale.value_or(std::string_view{}));
    if (auto end = cut.find_first_of(".@"); end != std::string::npos) cut.resize(end);
    std::replace(cut.begin(), cut.end(), '_', '-');
    std::string primary = text::ascii_lower(std::string_view(cut).substr(0, cut.find('-')));
    if (primary == "es" || primary == "en" || primary == "pt") return lang_tag(cut);
    return "en";
}

std::string lang_tag(std::string_view tag) {
    constexpr std::size_t longest = 35, longest_subtag = 8;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto plain = [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-'; };
    if (!std::all_of(tag.begin(), tag.end(), plain)) return "en";
    std::size_t kept = 0;  // the length of the whole subtags kept so far
    for (std::size_t start = 0; start <= tag.size();) {
        const std::size_t end = std::min(tag.find('-', start), tag.size());
        const std::string_view subtag = tag.substr(start, end - start);
        const bool first = start == 0;
        const bool fits = !subtag.empty() && subtag.size() <= longest_subtag && end <= longest &&
                          (!first || (subtag.size() >= 2 && std::all_of(subtag.begin(), subtag.end(), letter)));
        if (!fits) break;
        kept = end;
        start = end + 1;
    }
    return kept == 0 ? std::string("en") : std::string(tag.substr(0, kept));
}

namespace {

// The numeric parts of a version, or nothing when one part is not a plain u64.
std::optional<std::vector<std::uint64_t>> version_parts(std::string_view v) {
    v = text::trim(v);
    std::vector<std::uint64_t> parts;
    for (;;) {
        auto dot = v.find('.');
        auto part = v.substr(0, dot);
        if (part.empty()) return std::nullopt;
        auto n = text::parse_u64(part);
        if (!n) return std::nullopt;
        parts.push_back(*n);
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return parts;
}

}  // namespace

bool newer(std::string_view candidate, std::string_view current) {
    auto a = version_parts(candidate);
    auto b = version_parts(current);
    if (!a || !b) return false;
    for (std::size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
        std::uint64_t x = i < a->size() ? (*a)[i] : 0;
        std::uint64_t y = i < b->size() ? (*b)[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace state
}  // namespace tarvex
