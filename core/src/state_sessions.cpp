// Listening sessions: starting and stopping them, following the session's call, and the
// sessions the app starts by itself (automatic listening and the --listen request).
#include <fmt/format.h>

#include "state.hpp"
#include "calls.hpp"
#include "state_internal.hpp"
#include "text.hpp"

namespace tarvex {

using namespace state_internal;

namespace {

// How long the session's call may stay unseen before the session ends.
constexpr Millis call_grace_ms = 60'000;
// A one-shot run quits this long after its --for time ran out, so the last audio gets out.
constexpr Millis quit_delay_ms = 5'000;

}  // namespace

// Returns a copy of the first detected call of the given app, in the order `calls` holds them, or
// nothing when none is seen. on_welcome and call_rules use it to pick the call a session follows.
std::optional<DetectedCall> State::first_call_of(std::string_view app) const {
    for (const auto& c : calls)
        if (c.app == app) return c;
    return std::nullopt;
}

// Does nothing while a session already runs. The project is the chosen one, else the server's
// first; without a token or any project the user is told and no session starts. The session is
// created locally even while offline, but MeetingStart is sent only on a Ready connection;
// otherwise `told` stays false and on_welcome sends it once connected.
void State::start_listening(Millis now, std::optional<DetectedCall> call, Actions& out) {
    if (listening) return;
    if (!token) {
        notify(out, "Corvale is not connected", "Choose “Connect to Corvale…” in the menu first.");
        return;
    }
    std::string project_id;
    if (project) {
        project_id = *project;
    } else if (!projects.empty()) {
        project_id = projects.front().id;
    } else {
        notify(out, "No project for this call",
               "Corvale has no project to keep the meeting in yet. Try again once it is connected.");
        return;
    }

    Listening l;
    l.app = call ? call->app : "system";
    l.project_id = std::move(project_id);
    // The shared counter also numbers resumed meetings, so every session, started or resumed, gets
    // a distinct number that goes with its StartListening and any later StartScreen.
    l.session = ++session_counter;
    l.started_at = now;
    // A listen_for limit fixes the end time that listening_checks enforces with TimeUp; for
    // example, started at 1,000 ms with 30,000 ms, the session ends at 31,000.
    if (listen_for) l.ends_at = sat_add(now, *listen_for);
    l.call = call;

    if (connection == Connection::Ready) {
        send(out, ClientMessage{ClientMessage::MeetingStart{l.project_id, l.app, std::nullopt, settings.lang}});
        l.told = true;
    }
    // The screen is captured only for a detected call with the screen setting on, so a "system"
    // session never asks for it.
    bool with_screen = call && settings.screen;
    out.push_back(Action{Action::StartListening{call, l.session, with_screen}});
    std::string title = "Listening to this computer";
    if (call) {
        auto label = calls::label(call->app);
        title = label ? fmt::format("Listening to the {} call", *label) : std::string("Listening to the call");
    }
    notify(out, std::move(title),
           fmt::format("Ondrael follows it in {}. Only you hear it, in Corvale.", project_name(l.project_id)));
    listening = std::move(l);
    refresh(out);
}

// listen_started is set before trying, so on_welcome and call_rules never start the requested
// session a second time, even when this attempt fails; a one-shot run that gets no session quits
// as failed.
void State::start_listening_requested(Millis now, std::optional<DetectedCall> call, Actions& out) {
    listen_started = true;
    start_listening(now, std::move(call), out);
    if (!listening && quit_when_done) {
        log(out, "Could not start listening.");
        quit(out, true);
    }
}

// The session is taken out of `listening` first, so a second call returns at once. MeetingEnd goes
// only if the server was told and is reachable. Unless the stop is silent, the meeting is kept as
// last_meeting, with no id if the server never named it, so on_welcome can close it if the server
// still holds it open.
void State::stop_listening(Millis now, StopReason reason, Actions& out) {
    if (!listening) return;
    Listening l = std::move(*listening);
    listening.reset();

    if (connection == Connection::Ready && l.told) send(out, ClientMessage{ClientMessage::MeetingEnd{}});
    // The server refused us: there is nothing to settle at the next "welcome".
    if (reason.kind != StopReason::Kind::Silent)
        last_meeting = EndedMeeting{l.meeting ? std::optional<std::string>(l.meeting->id) : std::nullopt};
    out.push_back(Action{Action::Stream{false}});
    out.push_back(Action{Action::StopListening{}});
    // The stopped list keeps automatic listening from restarting this call while it is still
    // detected; call_rules drops it once the call disappears.
    if (l.call) stopped.push_back(*l.call);

    std::string name = project_name(l.project_id);
    switch (reason.kind) {
        case StopReason::Kind::Stop:
            notify(out, "Stopped listening", fmt::format("The meeting stays in {}, in Corvale.", name));
            break;
        case StopReason::Kind::CallGone:
        {
            // A resumed session may have no call of its own yet.
            auto label = l.call ? calls::label(l.call->app) : std::nullopt;
            notify(out, label ? fmt::format("The {} call ended", *label) : std::string("The call ended"),
                   fmt::format("Corvale stopped listening; the meeting stays in {}.", name));
        }
            break;
        case StopReason::Kind::TimeUp:
            // Elapsed time in whole seconds; for example, 95,400 ms gives 95.
            log(out, fmt::format("Stopped listening after {} s.", sat_sub(now, l.started_at) / 1000));
            if (quit_when_done) {
                quit_at = sat_add(now, quit_delay_ms);
                // Records whether the session was confirmed on a Ready connection at this moment,
                // and whether it was ever confirmed.
                delivery = Delivery{connection == Connection::Ready && l.confirmed, l.ever_confirmed, std::nullopt};
            }
            break;
        case StopReason::Kind::Failed:
            notify(out, "Could not listen to the call", std::move(reason.message));
            break;
        case StopReason::Kind::NothingCaptured:
            notify(out, "Could not listen to the call", "Neither the microphone nor the call's audio could be captured.");
            break;
        // These stops tell the user nothing here.
        case StopReason::Kind::Quit:
        case StopReason::Kind::SignOut:
        case StopReason::Kind::Silent:
            break;
    }
    refresh(out);
    // A one-shot run whose session could not listen has nothing left to wait for.
    const bool broken = reason.kind == StopReason::Kind::Failed || reason.kind == StopReason::Kind::NothingCaptured;
    if (broken && quit_when_done) quit(out, true);
}

// Each check tests `listening` again, since the first stop clears it; a session past its end time
// stops as TimeUp before the grace check is reached.
void State::listening_checks(Millis now, Actions& out) {
    if (listening && listening->ends_at && now >= *listening->ends_at)
        stop_listening(now, StopReason::of(StopReason::Kind::TimeUp), out);
    if (listening && listening->call_gone_since && sat_sub(now, *listening->call_gone_since) >= call_grace_ms)
        stop_listening(now, StopReason::of(StopReason::Kind::CallGone), out);
}

// Calls that are no longer detected leave offered and stopped, so a call that comes back counts as
// fresh again. Fresh calls are those detected but not yet offered; adding them to offered means
// each one is acted on once while it stays seen.
void State::call_rules(Millis now, Actions& out) {
    std::erase_if(offered, [&](const DetectedCall& c) { return !holds_call(calls, c); });
    std::erase_if(stopped, [&](const DetectedCall& c) { return !holds_call(calls, c); });

    std::vector<DetectedCall> fresh;
    for (const auto& c : calls)
        if (!holds_call(offered, c)) fresh.push_back(c);
    offered.insert(offered.end(), fresh.begin(), fresh.end());

    if (listening) {
        Listening& l = *listening;
        // A "system" session has no call to follow. Otherwise the call counts as present when any
        // detected call has the session's app, or the pid of the session's call.
        if (l.app != "system") {
            bool present = false;
            for (const auto& c : calls)
                if (c.app == l.app || (l.call && c.pid == l.call->pid)) present = true;
            if (present) {
                l.call_gone_since.reset();
                if (!l.call) {
                    // A resumed session meets its call again.
                    l.call = first_call_of(l.app);
                    // StartScreen joins the running session by its number, since a resumed session
                    // may have started without a call.
                    if (l.call && settings.screen) out.push_back(Action{Action::StartScreen{*l.call, l.session}});
                }
            } else if (!l.call_gone_since) {
                // The grace period starts at the first pass with the call unseen, and this pass
                // ends here, so no fresh call starts a session or gets a notice.
                l.call_gone_since = now;
                return;
            }
        }
        if (l.call_gone_since && sat_sub(now, *l.call_gone_since) >= call_grace_ms)
            stop_listening(now, StopReason::of(StopReason::Kind::CallGone), out);
        // A running session blocks everything below; one that stopped just above lets fresh calls
        // start a new session in the same pass.
        if (listening) return;
    }

    if (fresh.empty()) return;
    // Without a Ready connection, a chosen project is needed to start.
    bool may_start = token && (connection == Connection::Ready || project);

    // The requested app comes before automatic listening; only its first fresh call starts, and
    // only once per run.
    if (listen_target && may_start && !listen_started) {
        for (const auto& c : fresh) {
            if (c.app == *listen_target) {
                start_listening_requested(now, c, out);
                return;
            }
        }
    }
    // Automatic listening skips browser calls and calls the user stopped, and starts only the
    // first fresh call that qualifies.
    if (may_start && settings.auto_listen) {
        for (const auto& c : fresh) {
            if (c.app != "browser" && !holds_call(stopped, c)) {
                start_listening(now, c, out);
                return;
            }
        }
    }
    // The remaining fresh calls, except browser ones, each get one notice, and only when signed
    // in; being in offered keeps the notice from repeating.
    if (token) {
        for (const auto& c : fresh) {
            if (c.app == "browser") continue;
            notify(out, state::call_detected(c.app),
                   "Choose “Listen to this call” in Corvale's menu so that Ondrael follows it.");
        }
    }
}

}  // namespace tarvex
