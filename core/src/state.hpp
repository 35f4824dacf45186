// The app's state machine: every event goes in with the time, the actions to carry out come out.
// No input or output, no clock, no failure: the whole behaviour of the app can be replayed by
// feeding events to a State and reading the actions.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "protocol.hpp"
#include "settings.hpp"

namespace tarvex {

// Times and durations are u64 milliseconds.
using Millis = std::uint64_t;

// When an event happens, by two clocks. Every duration (--for, the grace of a gone call, the
// pairing's expiry, the quit delay, the repeat of a refusal, the time spent listening) is
// measured on `steady`, which never jumps, so that a corrected or stepped wall clock neither
// ends a session early nor keeps it going. `wall`, milliseconds since the Unix epoch, is read
// only to place the server's own dates ("expiresAt", "startedAt") on the steady clock.
struct Now {
    Millis wall = 0;
    Millis steady = 0;
    friend bool operator==(const Now&, const Now&) = default;
};

enum class Connection : std::uint8_t {
    Closed,  // no socket
    Open,    // socket open, no "welcome" yet
    Ready,   // "welcome" received on this socket
};

// A pairing asked for has neither code nor expiry; once the server sent a code, both are set.
// The expiry is on the steady clock.
struct Pairing {
    std::optional<std::string> code;  // display form
    std::optional<Millis> expires_at;
    friend bool operator==(const Pairing&, const Pairing&) = default;
};

// One listening session. Its times are on the steady clock.
struct Listening {
    std::optional<Millis> call_gone_since;  // absent while the session's call is seen
    std::optional<Millis> ends_at;          // start plus --for
    std::optional<Meeting> meeting;         // the server's record of this session's meeting
    std::string app;                        // call-app key, "system" for the whole computer
    std::string project_id;
    std::optional<DetectedCall> call;  // absent for the whole computer, or a resumed call not yet seen
    std::uint64_t session = 0;
    Millis started_at = 0;
    bool told = false;       // "meeting_start"/"meeting_resume" went out on this connection
    bool confirmed = false;  // the server's "meeting" arrived on this connection
    bool ever_confirmed = false;  // the server's "meeting" arrived on some connection
    bool mic = false;        // what the capture thread captures now
    bool audio = false;
    bool screen = false;
    std::optional<Capturing> reported;  // last flags sent in "capturing", or the server's own view
    friend bool operator==(const Listening&, const Listening&) = default;
};

// Why a listening session ends.
struct StopReason {
    enum class Kind : std::uint8_t { Stop, CallGone, TimeUp, Quit, SignOut, Silent, Failed, NothingCaptured };
    Kind kind = Kind::Stop;
    std::string message;  // Failed only

    static StopReason of(Kind k) { return {k, {}}; }
    static StopReason failed(std::string why) { return {Kind::Failed, std::move(why)}; }
    friend bool operator==(const StopReason&, const StopReason&) = default;
};

// The newer version the server offered.
struct Update {
    std::string version;
    std::string url;
    friend bool operator==(const Update&, const Update&) = default;
};

// How a one-shot run's session that ran its time went, told at the run's end: whether its
// meeting was confirmed on the connection it ended on (and on any), and the connection's count
// of its audio frames once that came.
struct Delivery {
    bool confirmed = false;
    bool ever_confirmed = false;
    std::optional<Event::Delivered> frames;
    friend bool operator==(const Delivery&, const Delivery&) = default;
};

// The last ticket refusal that was notified, and when (steady clock).
struct Refusal {
    std::string text;
    Millis at = 0;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

// A session this app ended since the last "welcome": its meeting id, or none when it had no
// meeting yet.
struct EndedMeeting {
    std::optional<std::string> id;
    friend bool operator==(const EndedMeeting&, const EndedMeeting&) = default;
};

// What the shell hands over when it builds a State, at start and at each account change.
struct StateStart {
    // start-up requests
    std::optional<Millis> listen_for;          // --for
    std::optional<std::string> listen_target;  // --listen: call-app key or "system"
    bool pair_at_start = false;                // --pair
    bool quit_when_done = false;               // one-shot run
    bool show_window = false;
    // identity
    std::string device_name;
    std::string os;
    std::string version;
    // the current account and the settings
    std::string web;
    std::optional<std::string> project;
    Settings settings;
    std::optional<std::string> token;  // the current server's token as loaded
};

struct State {
    // ---- start-up requests ----
    std::optional<Millis> listen_for;
    std::optional<std::string> listen_target;
    bool pair_at_start = false;
    bool quit_when_done = false;
    bool show_window = false;
    bool listen_started = false;  // the listen_target request was acted upon

    // ---- timers and machine states (steady clock) ----
    std::optional<Millis> quit_at;
    std::optional<Delivery> delivery;  // the session before the quit timer
    // Since when the connection's attempts fail, and the address they tried; none once a
    // socket opens.
    std::optional<Millis> unreachable_since;
    std::string unreachable;
    std::optional<Pairing> pairing;
    // A one-shot pairing gives up at this time: without a code, or once approved, without the
    // server's welcome. New connections do not put it off.
    std::optional<Millis> pair_by;
    // The token of a pairing is being kept, and the welcome that came meanwhile to a run that
    // only pairs: such a run says it is connected only once the token is kept for the next.
    bool keeping_token = false;
    bool welcome_waits = false;
    // The server refused the token: its reason, while the shell looks for another copy, before
    // this computer counts as disconnected. The tokens refused in this run are never offered again.
    std::optional<std::string> refusal_waits;
    std::vector<std::string> refused_tokens;
    std::optional<Listening> listening;
    Connection connection = Connection::Closed;
    std::uint64_t session_counter = 0;  // number of the last session started

    // ---- identity and settings (the settings are what SaveSettings writes) ----
    std::string device_name;
    std::string os;
    std::string version;
    std::string web;
    std::optional<std::string> project;
    Settings settings;

    // ---- lists ----
    std::vector<Project> projects;
    std::vector<DetectedCall> calls;  // as in the last Calls event
    std::vector<std::string> microphones;
    std::vector<std::string> accounts;  // kept by the shell
    std::vector<DetectedCall> offered;  // calls seen: announced or considered once while they stay
    std::vector<DetectedCall> stopped;  // calls whose session ended: never auto-listened again while they stay
    std::vector<std::uint64_t> tickets_waiting;  // not yet sent, oldest first
    std::deque<std::uint64_t> tickets_sent;      // sent as "web_ticket", oldest first

    // ---- server-side state ----
    std::optional<std::string> token;
    std::optional<User> user;
    std::optional<Update> update;
    std::vector<std::string> asked_updates;  // versions offered in this run, the newest last
    std::optional<std::string> account;  // kept by the shell
    std::optional<std::string> app_url;  // kept by the shell
    // The host whose certificate the window could not check, while it cannot show the web app.
    std::optional<std::string> web_app_uncertified;
    std::optional<Refusal> refusal;
    std::optional<EndedMeeting> last_meeting;

    State() = default;
    explicit State(StateStart start);

    // The state of another account of the same run, built from `start`: the user's settings
    // (whatever `start` has) and what this computer has
    // (its microphones, the calls going on, with those already announced and those the user
    // stopped) carry over; nothing of this account's and none of the start-up requests do.
    State for_account(StateStart start) const;

    // Runs one event; returns the actions in the order they must be carried out.
    std::vector<Action> on(Now now, Event event);

    // The name of the first project with this id, else the id itself.
    std::string project_name(std::string_view id) const;

    // The Device of "pair_start" and "hello".
    Device device() const;

private:
    using Actions = std::vector<Action>;

    // events (state.cpp)
    void on_started(Millis now, Actions& out);
    void on_connected(Actions& out);
    void on_calls(Millis now, std::vector<DetectedCall> list, Actions& out);
    void on_microphones(std::vector<std::string> names, Actions& out);
    void on_capturing(Millis now, const event::Capturing& e, Actions& out);
    void on_capture_failed(const event::CaptureFailed& e, Actions& out);
    void on_tick(Millis now, Actions& out);
    void on_ticket(std::uint64_t id, Actions& out);
    void on_found(event::Found found, Actions& out);
    void on_unreachable(Millis now, const event::Unreachable& e, Actions& out);
    void on_unsent(Millis now, const event::Unsent& e, Actions& out);
    void on_token_saved(const event::TokenSaved& e, Actions& out);
    void on_other_token(event::OtherToken e, Actions& out);
    void on_delivered(const event::Delivered& e);
    void on_switched(event::Switched e);

    // shared steps (state.cpp)
    void pairing_request(Actions& out);
    // The quit of the timer: a failure when the session before it did not deliver its audio.
    void quit_when_timed(Actions& out);
    void connection_lost(Actions& out);
    void send_waiting_tickets(Actions& out);
    void refuse_sent_tickets(Actions& out);
    void refuse_all_tickets(const std::string& why, Actions& out);
    void adopt_web(const std::optional<std::string>& value, Actions& out);
    void choose_project(const std::optional<std::string>& hint, Actions& out);
    void send_capturing(Actions& out);
    // `refused`: the server refused the token, so only that one is forgotten.
    void sign_out(Millis now, StopReason reason, const std::string& tickets_refusal, bool refused, Actions& out);

    // sessions (state_sessions.cpp)
    void start_listening(Millis now, std::optional<DetectedCall> call, Actions& out);
    void start_listening_requested(Millis now, std::optional<DetectedCall> call, Actions& out);
    void stop_listening(Millis now, StopReason reason, Actions& out);
    void call_rules(Millis now, Actions& out);
    void listening_checks(Millis now, Actions& out);
    std::optional<DetectedCall> first_call_of(std::string_view app) const;

    // server messages (state_server.cpp)
    void on_server(Now now, ServerMessage message, Actions& out);
    void on_pair_code(Now now, ServerMessage::PairCode m, Actions& out);
    void on_paired(Millis now, ServerMessage::Paired m, Actions& out);
    void on_welcome(Now now, ServerMessage::Welcome m, Actions& out);
    // A run that only pairs is done: it says so and quits.
    void paired_and_done(Actions& out);
    void on_denied(Millis now, ServerMessage::Denied m, Actions& out);
    void on_meeting(Meeting meeting, Actions& out);
    void on_meeting_ended(const ServerMessage::MeetingEnded& m, Actions& out);
    void on_web_ticket(Millis now, ServerMessage::WebTicket m, Actions& out);
    void on_update(ServerMessage::Update m, Actions& out);

    // commands (state_commands.cpp)
    void on_command(Millis now, Command command, Actions& out);
};

namespace state {

// "Zoom call detected", or "Call detected" for a call of an app without a label.
std::string call_detected(std::string_view app);

// The language used when neither the command line nor the settings name one, from the system
// locale (LC_ALL, LC_MESSAGES, LANG, the first set): "es", "en" and "pt" locales keep their
// region, everything else is "en".
std::string default_lang(std::optional<std::string_view> locale);

// The language tag as it may go to the server and into the settings, in BCP 47's practical
// form: subtags of 1 to 8 ASCII letters or digits joined by "-", the first of 2 to 8 letters, at
// most 35 characters. A longer tag keeps the whole subtags before the first that breaks the form
// or would pass the bound; a tag with anything but letters, digits and "-" in it (a locale in
// another encoding), or without a first subtag, is "en".
std::string lang_tag(std::string_view tag);

// Whether `candidate` is a newer version than `current`; an unreadable version on either side
// is never newer.
bool newer(std::string_view candidate, std::string_view current);

}  // namespace state
}  // namespace tarvex
