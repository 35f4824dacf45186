// The server's messages: pairing, signing in, projects, the server's side of a listening
// session, the assistant's notes, the window's sign-in tickets and update offers.
#include <algorithm>

#include <fmt/format.h>

#include "calls.hpp"
#include "links.hpp"
#include "state.hpp"
#include "state_internal.hpp"
#include "text.hpp"

namespace tarvex {

using namespace state_internal;

namespace {

// The longest pairing expiry we believe; anything else gets the default.
constexpr Millis max_pairing_ms = 1'800'000;
constexpr Millis default_pairing_ms = 600'000;
// The same ticket refusal is shown again only after this long.
constexpr Millis refusal_repeat_ms = 600'000;
// Versions offered in one run that are remembered as asked about, the newest last.
constexpr std::size_t asked_updates_max = 16;

bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool only_white_space(std::string_view s) { return text::trim(s).empty(); }

// Said when a meeting the server kept open is taken up again at start.
std::string resumed_text(std::string_view app) {
    if (app == "system") return "Corvale started again and goes on listening to the computer's audio.";
    auto label = calls::label(app);
    return label ? fmt::format("Corvale started again during the {} call and goes on listening.", *label)
                 : std::string("Corvale started again during the call and goes on listening.");
}

}  // namespace

void State::adopt_web(const std::optional<std::string>& value, Actions& out) {
    if (!value) return;
    std::string_view trimmed = text::trim(*value);
    std::string lowered = text::ascii_lower(trimmed);
    std::size_t scheme = has_prefix(lowered, "https://") ? 8 : has_prefix(lowered, "http://") ? 7 : 0;
    if (scheme == 0) return;
    std::string_view rest = std::string_view(trimmed).substr(scheme);
    if (rest.empty() || rest.front() == '/') return;
    for (std::size_t pos = 0; pos < rest.size();) {
        auto cp = text::decode(rest, pos);
        if (!cp) {
            ++pos;
            continue;
        }
        if (text::is_white_space(*cp)) return;
    }
    // The check above takes the scheme in any case; the address gets it in lower case, since
    // links only knows lower-case schemes and would put a second one in front.
    std::string address = links::web_base(lowered.substr(0, scheme) + std::string(rest));
    if (address == web) return;
    web = address;
    out.push_back(Action{Action::SaveWeb{std::move(address)}});
}

void State::choose_project(const std::optional<std::string>& hint, Actions& out) {
    if (projects.empty()) return;
    auto known = [&](std::string_view id) {
        return std::any_of(projects.begin(), projects.end(), [&](const Project& p) { return p.id == id; });
    };
    if (project && known(*project)) return;
    std::string choice = hint && known(*hint) ? *hint : projects.front().id;
    if (project)
        log(out, fmt::format("Project {} is not one of yours on this server; using {}.", *project, project_name(choice)));
    project = std::move(choice);
    out.push_back(Action{Action::SaveSettings{}});
}

void State::on_server(Now at, ServerMessage message, Actions& out) {
    const Millis now = at.steady;
    std::visit(
        [&](auto&& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, ServerMessage::PairCode>) {
                on_pair_code(at, std::move(m), out);
            } else if constexpr (std::is_same_v<M, ServerMessage::Paired>) {
                on_paired(now, std::move(m), out);
            } else if constexpr (std::is_same_v<M, ServerMessage::Welcome>) {
                on_welcome(at, std::move(m), out);
            } else if constexpr (std::is_same_v<M, ServerMessage::Denied>) {
                on_denied(now, std::move(m), out);
            } else if constexpr (std::is_same_v<M, ServerMessage::Projects>) {
                projects = std::move(m.projects);
                choose_project(std::nullopt, out);
                refresh(out);
            } else if constexpr (std::is_same_v<M, ServerMessage::Meeting>) {
                on_meeting(std::move(m.meeting), out);
            } else if constexpr (std::is_same_v<M, ServerMessage::MeetingEnded>) {
                on_meeting_ended(m, out);
            } else if constexpr (std::is_same_v<M, ServerMessage::Agent>) {
                // Shown whatever meeting it is about: the server only sends notes of ours.
                notify(out, m.kind == AgentKind::Suggested ? "Ondrael suggests" : "Ondrael",
                       shown(text::trim(m.text)));
            } else if constexpr (std::is_same_v<M, ServerMessage::Error>) {
                if (listening && listening->told && !listening->confirmed)
                    stop_listening(now, StopReason::failed(shown(m.message)), out);
                else
                    log(out, fmt::format("The server says: {}", shown(m.message)));
            } else if constexpr (std::is_same_v<M, ServerMessage::WebTicket>) {
                on_web_ticket(now, std::move(m), out);
            } else if constexpr (std::is_same_v<M, ServerMessage::Update>) {
                on_update(std::move(m), out);
            } else if constexpr (std::is_same_v<M, ServerMessage::Pong> || std::is_same_v<M, ServerMessage::Unknown>) {
                // Nothing to do: the connection has already seen the line alive.
            } else {
                static_assert(sizeof(M) == 0, "every server message needs a handler");
            }
        },
        std::move(message.v));
}

void State::on_pair_code(Now now, ServerMessage::PairCode m, Actions& out) {
    if (!pairing) return;
    // The code's own expiry takes over.
    pair_by.reset();
    adopt_web(m.web, out);
    std::string code = links::display_code(shown(m.code));
    std::string page = links::pair_url(web, code);
    // The server dates the expiry by the wall clock; it is kept as a time left on the steady one.
    bool believable = m.expires_at > now.wall && m.expires_at - now.wall <= max_pairing_ms;
    pairing->code = code;
    pairing->expires_at = sat_add(now.steady, believable ? m.expires_at - now.wall : default_pairing_ms);
    out.push_back(Action{Action::OpenBrowser{page}});
    log(out, fmt::format("Pairing code {}: approve it at {}", code, page));
    notify(out, "Approve this computer in Corvale",
           fmt::format("Approve the code {} in Corvale, in your browser, to connect this computer.", code));
    refresh(out);
}

void State::on_paired(Millis now, ServerMessage::Paired m, Actions& out) {
    if (token) return;
    pairing.reset();
    if (pair_at_start && quit_when_done) pair_by = sat_add(now, pair_limit_ms);
    token = m.token;
    keeping_token = true;
    out.push_back(Action{Action::SaveToken{m.token}});
    send(out, ClientMessage{ClientMessage::Hello{std::move(m.token), device()}});
    // "Connected" is said once the token is kept for the next run (on_token_saved).
    log(out, fmt::format("Paired as {}", shown(m.user.name)));
    user = std::move(m.user);
    refresh(out);
}

void State::on_welcome(Now at, ServerMessage::Welcome m, Actions& out) {
    const Millis now = at.steady;
    adopt_web(m.web, out);
    connection = Connection::Ready;
    send_waiting_tickets(out);
    user = std::move(m.user);
    projects = std::move(m.projects);
    choose_project(m.last_project_id, out);
    std::optional<EndedMeeting> ended = std::move(last_meeting);
    last_meeting.reset();
    pair_by.reset();

    // A run that only pairs ends here: a meeting the server holds open is no business of it, and
    // resuming it would start captures only to drop them at once.
    if (pair_at_start && !listen_target && quit_when_done) {
        // Connected for good only once the token is kept for the next run.
        if (keeping_token)
            welcome_waits = true;
        else
            paired_and_done(out);
        return;
    }

    if (listening) {
        Listening& l = *listening;
        if (m.meeting) {
            send(out, ClientMessage{ClientMessage::MeetingResume{m.meeting->id}});
            l.project_id = m.meeting->project_id;
            l.meeting = std::move(m.meeting);
        } else {
            bool had_meeting = l.meeting.has_value();
            l.meeting.reset();
            send(out, ClientMessage{ClientMessage::MeetingStart{l.project_id, l.app, std::nullopt, settings.lang}});
            if (had_meeting)
                notify(out, "Listening goes on in a new meeting",
                       "Corvale was offline for too long and the meeting ended; the call goes on in a new one.");
        }
        l.told = true;
    } else if (m.meeting) {
        Meeting& meeting = *m.meeting;
        bool ended_elsewhere = !ended || (ended->id && *ended->id != meeting.id);
        if (ended_elsewhere) {
            // A meeting of ours is still open on the server: take it up again.
            std::string app = meeting.external ? meeting.external->app : std::string("system");
            std::optional<DetectedCall> call = app == "system" ? std::nullopt : first_call_of(app);
            std::uint64_t number = ++session_counter;
            send(out, ClientMessage{ClientMessage::MeetingResume{meeting.id}});
            out.push_back(Action{Action::StartListening{call, number, call ? settings.screen : false}});
            notify(out, "Listening again", resumed_text(app));
            Listening l;
            if (listen_for) l.ends_at = sat_add(now, *listen_for);
            l.app = std::move(app);
            l.project_id = meeting.project_id;
            l.call = std::move(call);
            l.session = number;
            // The server dates the meeting's start by the wall clock: as long ago on the steady one.
            l.started_at = meeting.started_at >= 1 && meeting.started_at <= at.wall
                               ? sat_sub(now, at.wall - meeting.started_at)
                               : now;
            l.told = true;
            l.meeting = std::move(meeting);
            listening = std::move(l);
        } else {
            // We ended this meeting (or one the server never opened) while offline: close it.
            send(out, ClientMessage{ClientMessage::MeetingResume{meeting.id}});
            send(out, ClientMessage{ClientMessage::MeetingEnd{}});
            last_meeting = EndedMeeting{meeting.id};
        }
    }

    if (!listen_started && !listening && listen_target) {
        if (*listen_target == "system") {
            start_listening_requested(now, std::nullopt, out);
        } else if (auto call = first_call_of(*listen_target)) {
            start_listening_requested(now, std::move(call), out);
        } else {
            auto label = calls::label(*listen_target);
            log(out, label ? fmt::format("Waiting for a {} call…", *label) : std::string("Waiting for a call…"));
        }
    }
    if (!listening && settings.auto_listen) {
        for (const auto& c : calls) {
            if (c.app != "browser" && !holds_call(stopped, c)) {
                start_listening(now, c, out);
                break;
            }
        }
    }
    refresh(out);
}

void State::paired_and_done(Actions& out) {
    log(out, fmt::format("Connected to Corvale as {}.", user ? user->name : std::string()));
    quit(out);
}

void State::on_denied(Millis now, ServerMessage::Denied m, Actions& out) {
    if (pairing) {
        pairing.reset();
        connection_lost(out);
        out.push_back(Action{Action::Disconnect{}});
        notify(out, "Could not connect to Corvale", shown(m.reason));
    } else if (token) {
        // Bounded: each refusal follows a round trip to the server, and the stores hold two copies.
        if (refused_tokens.size() >= 8) refused_tokens.erase(refused_tokens.begin());
        refused_tokens.push_back(*token);
        sign_out(now, StopReason::of(StopReason::Kind::Silent), "Corvale disconnected this computer.", true, out);
        // Disconnected for good only when the stores hold no other token (on_other_token).
        refusal_waits = shown(m.reason);
        refresh(out);
        return;
    } else {
        return;
    }
    refresh(out);
    if (quit_when_done) quit(out, true);
}

void State::on_meeting(Meeting meeting, Actions& out) {
    if (!listening || !listening->told) return;
    Listening& l = *listening;
    if (l.meeting && l.meeting->id != meeting.id) return;
    bool was_confirmed = l.confirmed;
    l.confirmed = true;
    l.ever_confirmed = true;
    if (meeting.external)
        l.reported = meeting.external->capturing;
    else
        l.reported.reset();
    l.project_id = meeting.project_id;
    l.meeting = std::move(meeting);
    if (!was_confirmed) {
        out.push_back(Action{Action::Stream{true}});
        refresh(out);
    }
    send_capturing(out);
}

void State::on_meeting_ended(const ServerMessage::MeetingEnded& m, Actions& out) {
    if (last_meeting && (!last_meeting->id || *last_meeting->id == m.meeting_id)) last_meeting.reset();
    if (listening && listening->meeting && listening->meeting->id == m.meeting_id) {
        // The server closed it: nothing to end or to settle at the next "welcome".
        if (listening->call) stopped.push_back(*listening->call);
        listening.reset();
        out.push_back(Action{Action::Stream{false}});
        out.push_back(Action{Action::StopListening{}});
        notify(out, "Stopped listening",
               only_white_space(m.reason) ? std::string("The meeting ended in Corvale.")
                                          : fmt::format("The meeting ended: {}.", shown(m.reason)));
        refresh(out);
        // A one-shot run came for this session, whether or not it had a time of its own.
        if (quit_when_done) {
            quit(out);
            return;
        }
    }
    if (quit_at) quit_when_timed(out);
}

void State::on_web_ticket(Millis now, ServerMessage::WebTicket m, Actions& out) {
    if (tickets_sent.empty()) return;
    std::uint64_t id = tickets_sent.front();
    tickets_sent.pop_front();
    if (m.ticket && !m.ticket->empty()) {
        refusal.reset();
        out.push_back(Action{Action::WebTicket{id, TicketReply::of_ticket(std::move(*m.ticket))}});
        return;
    }
    std::string why = m.reason ? shown(*m.reason) : std::string("Corvale did not let this window sign in.");
    // A page that keeps asking must not flood the desktop with the same notification.
    bool shown_lately = refusal && refusal->text == why && sat_sub(now, refusal->at) < refusal_repeat_ms;
    if (!shown_lately) {
        refusal = Refusal{why, now};
        notify(out, "Corvale's window could not sign in", why);
    }
    out.push_back(Action{Action::WebTicket{id, TicketReply::refused(std::move(why))}});
}

void State::on_update(ServerMessage::Update m, Actions& out) {
    if (!state::newer(m.version, version) || !has_prefix(m.url, "https://")) return;
    if (update && update->version == m.version && update->url == m.url) return;
    const std::string shown_version = shown(m.version);
    log(out, fmt::format("Corvale {} is out (this is {}): {}", shown_version, version, shown(m.url)));
    // A server that alternates between versions would otherwise ask again with every message.
    const bool asked = (update && update->version == m.version) ||
                       std::find(asked_updates.begin(), asked_updates.end(), m.version) != asked_updates.end();
    if (!asked) {
        out.push_back(Action{Action::OfferUpdate{
            fmt::format("Corvale {} is available", shown_version),
            fmt::format("This is Corvale {}. Download the new version now? Later, it stays in Corvale's menu, "
                        "under “Download Corvale {}…”.",
                        version, shown_version),
            m.url}});
        if (asked_updates.size() == asked_updates_max) asked_updates.erase(asked_updates.begin());
        asked_updates.push_back(m.version);
    }
    update = Update{std::move(m.version), std::move(m.url)};
    refresh(out);
}

}  // namespace tarvex
