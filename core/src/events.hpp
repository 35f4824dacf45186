// The state machine's vocabulary: what happens to the app (Event), what it must do (Action)
// and what the user asks (Command).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol.hpp"

namespace tarvex {

// A call going on on this computer. Two calls are "the same call" when app and pid are equal.
struct DetectedCall {
    std::string app;     // the call-app key, such as "zoom" or "browser"
    std::string app_id;  // the name of the app that owns the call
    std::optional<std::string> title;
    std::uint32_t pid = 0;

    bool same_call(const DetectedCall& other) const { return app == other.app && pid == other.pid; }
    friend bool operator==(const DetectedCall&, const DetectedCall&) = default;
};

// A server to connect to; made only by links::place.
struct Place {
    std::string name;
    std::string socket;
    std::string web;
    friend bool operator==(const Place&, const Place&) = default;
};

enum class CaptureSource : std::uint8_t { Mic = 0, CallAudio = 1, Screen = 2 };
std::string_view to_string(CaptureSource source);

// A ticket for the window's page, or the text of a refusal.
struct TicketReply {
    bool ticket = false;  // true: `text` is a ticket; false: `text` is a refusal
    std::string text;
    static TicketReply of_ticket(std::string t) { return {true, std::move(t)}; }
    static TicketReply refused(std::string why) { return {false, std::move(why)}; }
    friend bool operator==(const TicketReply&, const TicketReply&) = default;
};

// ---- Command ----

namespace command {
struct Pair { friend bool operator==(const Pair&, const Pair&) = default; };
struct Cancel { friend bool operator==(const Cancel&, const Cancel&) = default; };
struct PairPage { friend bool operator==(const PairPage&, const PairPage&) = default; };
struct Listen { std::uint32_t pid = 0; friend bool operator==(const Listen&, const Listen&) = default; };
struct ListenSystem { friend bool operator==(const ListenSystem&, const ListenSystem&) = default; };
struct Stop { friend bool operator==(const Stop&, const Stop&) = default; };
struct Project { std::string id; friend bool operator==(const Project&, const Project&) = default; };
struct Lang { std::string code; friend bool operator==(const Lang&, const Lang&) = default; };
struct Screen { friend bool operator==(const Screen&, const Screen&) = default; };
struct Auto { friend bool operator==(const Auto&, const Auto&) = default; };
struct Mic { std::optional<std::string> name; friend bool operator==(const Mic&, const Mic&) = default; };
struct Open { friend bool operator==(const Open&, const Open&) = default; };
struct Update { friend bool operator==(const Update&, const Update&) = default; };
struct Account { std::string name; friend bool operator==(const Account&, const Account&) = default; };
struct AddAccount { friend bool operator==(const AddAccount&, const AddAccount&) = default; };
struct Join { std::string name; friend bool operator==(const Join&, const Join&) = default; };
struct SignOut { friend bool operator==(const SignOut&, const SignOut&) = default; };
struct Quit { friend bool operator==(const Quit&, const Quit&) = default; };
}  // namespace command

struct Command {
    using Pair = command::Pair;
    using Cancel = command::Cancel;
    using PairPage = command::PairPage;
    using Listen = command::Listen;
    using ListenSystem = command::ListenSystem;
    using Stop = command::Stop;
    using Project = command::Project;
    using Lang = command::Lang;
    using Screen = command::Screen;
    using Auto = command::Auto;
    using Mic = command::Mic;
    using Open = command::Open;
    using Update = command::Update;
    using Account = command::Account;
    using AddAccount = command::AddAccount;
    using Join = command::Join;
    using SignOut = command::SignOut;
    using Quit = command::Quit;

    std::variant<Pair, Cancel, PairPage, Listen, ListenSystem, Stop, Project, Lang, Screen, Auto, Mic, Open, Update,
                 Account, AddAccount, Join, SignOut, Quit>
        v;

    // The stable id, also the tray menu item id; payloads are inserted unchanged.
    std::string id() const;
    // The command an id names, or nothing. "join:…" names none: joins come only from pages.
    static std::optional<Command> from_id(std::string_view id);

    template <typename T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <typename T>
    const T* get() const { return std::get_if<T>(&v); }

    friend bool operator==(const Command&, const Command&) = default;
};

// ---- Event ----

namespace event {
struct Started { friend bool operator==(const Started&, const Started&) = default; };
struct Command { tarvex::Command command; friend bool operator==(const Command&, const Command&) = default; };
struct Connected { friend bool operator==(const Connected&, const Connected&) = default; };
struct Disconnected { friend bool operator==(const Disconnected&, const Disconnected&) = default; };
struct Server { ServerMessage message; friend bool operator==(const Server&, const Server&) = default; };
struct Calls { std::vector<DetectedCall> calls; friend bool operator==(const Calls&, const Calls&) = default; };
struct Microphones {
    std::vector<std::string> names;
    friend bool operator==(const Microphones&, const Microphones&) = default;
};
struct Capturing {
    std::uint64_t session = 0;
    bool mic = false;
    bool audio = false;
    bool screen = false;
    // The microphone or the call's audio stopped by itself and is being opened again: while it
    // is, the session has not lost it for good.
    bool reopening = false;
    friend bool operator==(const Capturing&, const Capturing&) = default;
};
struct CaptureFailed {
    std::uint64_t session = 0;
    CaptureSource source = CaptureSource::Mic;
    std::string message;
    friend bool operator==(const CaptureFailed&, const CaptureFailed&) = default;
};
struct Tick { friend bool operator==(const Tick&, const Tick&) = default; };
struct Ticket { std::uint64_t id = 0; friend bool operator==(const Ticket&, const Ticket&) = default; };
struct Found {
    std::variant<Place, std::string> result;  // the place that answered, or the failure text
    friend bool operator==(const Found&, const Found&) = default;
};
// An attempt to open the connection failed: the address tried and why.
struct Unreachable {
    std::string address;
    std::string why;
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
};
// A message of the app could not be written, so it never went out: its kind and why.
struct Unsent {
    std::string kind;
    std::string why;
    friend bool operator==(const Unsent&, const Unsent&) = default;
};
// The connection's count of a listening session's audio frames, once its captures stopped: how
// many it took, and how many reached the server as far as the system could tell (a frame the
// server's side had not acknowledged when a connection was given up did not).
struct Delivered {
    std::uint64_t taken = 0;
    std::uint64_t sent = 0;
    friend bool operator==(const Delivered&, const Delivered&) = default;
};
// The shell cannot listen for this session (another run of the app listens already), and why.
struct CannotListen {
    std::uint64_t session = 0;
    std::string why;
    friend bool operator==(const CannotListen&, const CannotListen&) = default;
};
// The shell kept the token of a pairing (no `failure`), or could keep it nowhere, and why.
struct TokenSaved {
    std::optional<std::string> failure;
    friend bool operator==(const TokenSaved&, const TokenSaved&) = default;
};
// After the server refused this computer's token and the shell forgot it: the token its stores
// still hold for this server (the keychain's and the token file's copies are kept apart, and one
// may be newer), never one refused in this run; none when there is no other.
struct OtherToken {
    std::optional<std::string> token;
    friend bool operator==(const OtherToken&, const OtherToken&) = default;
};
// The saved accounts as the shell keeps them: their names, the current one and the address
// the window shows for it.
struct Accounts {
    std::vector<std::string> names;
    std::optional<std::string> current;
    std::optional<std::string> app_url;
    friend bool operator==(const Accounts&, const Accounts&) = default;
};
// Another saved account became current: its web address and project, and its token as loaded.
// The token is looked up off the app thread; `lookup` is the shell's number of that lookup, so
// that it can drop an answer that a later account change overtook.
struct Switched {
    std::string web;
    std::optional<std::string> project;
    std::optional<std::string> token;
    std::uint64_t lookup = 0;
    friend bool operator==(const Switched&, const Switched&) = default;
};
// The window could not show the web app: the certificate of `uncertified` (its host) could not be
// checked; none once the window shows the web app again.
struct WebApp {
    std::optional<std::string> uncertified;
    friend bool operator==(const WebApp&, const WebApp&) = default;
};
}  // namespace event

struct Event {
    using Started = event::Started;
    using Command = event::Command;
    using Connected = event::Connected;
    using Disconnected = event::Disconnected;
    using Server = event::Server;
    using Calls = event::Calls;
    using Microphones = event::Microphones;
    using Capturing = event::Capturing;
    using CaptureFailed = event::CaptureFailed;
    using Tick = event::Tick;
    using Ticket = event::Ticket;
    using Found = event::Found;
    using Unreachable = event::Unreachable;
    using Unsent = event::Unsent;
    using TokenSaved = event::TokenSaved;
    using OtherToken = event::OtherToken;
    using Delivered = event::Delivered;
    using CannotListen = event::CannotListen;
    using Accounts = event::Accounts;
    using Switched = event::Switched;
    using WebApp = event::WebApp;

    std::variant<Started, Command, Connected, Disconnected, Server, Calls, Microphones, Capturing, CaptureFailed, Tick,
                 Ticket, Found, Unreachable, Unsent, TokenSaved, OtherToken, Delivered, CannotListen, Accounts,
                 Switched, WebApp>
        v;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <typename T>
    const T* get() const { return std::get_if<T>(&v); }

    friend bool operator==(const Event&, const Event&) = default;
};

// ---- Action ----

namespace action {
struct Connect { friend bool operator==(const Connect&, const Connect&) = default; };
struct Disconnect { friend bool operator==(const Disconnect&, const Disconnect&) = default; };
struct Send { ClientMessage message; friend bool operator==(const Send&, const Send&) = default; };
struct Stream { bool on = false; friend bool operator==(const Stream&, const Stream&) = default; };
struct StartListening {
    std::optional<DetectedCall> call;  // none: the whole computer
    std::uint64_t session = 0;
    bool screen = false;
    friend bool operator==(const StartListening&, const StartListening&) = default;
};
struct StartScreen {
    DetectedCall call;
    std::uint64_t session = 0;
    friend bool operator==(const StartScreen&, const StartScreen&) = default;
};
struct StopScreen { std::uint64_t session = 0; friend bool operator==(const StopScreen&, const StopScreen&) = default; };
struct StopListening { friend bool operator==(const StopListening&, const StopListening&) = default; };
struct OpenBrowser { std::string url; friend bool operator==(const OpenBrowser&, const OpenBrowser&) = default; };
struct Notify {
    std::string title;
    std::string body;
    friend bool operator==(const Notify&, const Notify&) = default;
};
struct OfferUpdate {
    std::string title;
    std::string body;
    std::string url;
    friend bool operator==(const OfferUpdate&, const OfferUpdate&) = default;
};
struct Log { std::string text; friend bool operator==(const Log&, const Log&) = default; };
struct SaveSettings { friend bool operator==(const SaveSettings&, const SaveSettings&) = default; };
struct SaveToken { std::string token; friend bool operator==(const SaveToken&, const SaveToken&) = default; };
// Forgets the current server's token. `refused`: the token the server refused, and only a kept
// copy equal to it goes, so that a newer token kept meanwhile elsewhere (in the file while the
// keychain was locked, or by another run) survives. None: every copy goes (the user signs out).
struct ForgetToken {
    std::optional<std::string> refused;
    friend bool operator==(const ForgetToken&, const ForgetToken&) = default;
};
struct RefreshTray { friend bool operator==(const RefreshTray&, const RefreshTray&) = default; };
struct ShowWindow { friend bool operator==(const ShowWindow&, const ShowWindow&) = default; };
struct ShowJoin { friend bool operator==(const ShowJoin&, const ShowJoin&) = default; };
struct SwitchAccount { std::string name; friend bool operator==(const SwitchAccount&, const SwitchAccount&) = default; };
struct Join { Place place; friend bool operator==(const Join&, const Join&) = default; };
struct Add { Place place; friend bool operator==(const Add&, const Add&) = default; };
struct JoinRefused { std::string text; friend bool operator==(const JoinRefused&, const JoinRefused&) = default; };
struct SaveWeb { std::string url; friend bool operator==(const SaveWeb&, const SaveWeb&) = default; };
struct WebTicket {
    std::uint64_t id = 0;
    TicketReply reply;
    friend bool operator==(const WebTicket&, const WebTicket&) = default;
};
// Ends the app. `failed`: a one-shot run quits because it could not do what it was asked, which
// a script reads from the exit status.
struct Quit {
    bool failed = false;
    friend bool operator==(const Quit&, const Quit&) = default;
};
}  // namespace action

struct Action {
    using Connect = action::Connect;
    using Disconnect = action::Disconnect;
    using Send = action::Send;
    using Stream = action::Stream;
    using StartListening = action::StartListening;
    using StartScreen = action::StartScreen;
    using StopScreen = action::StopScreen;
    using StopListening = action::StopListening;
    using OpenBrowser = action::OpenBrowser;
    using Notify = action::Notify;
    using OfferUpdate = action::OfferUpdate;
    using Log = action::Log;
    using SaveSettings = action::SaveSettings;
    using SaveToken = action::SaveToken;
    using ForgetToken = action::ForgetToken;
    using RefreshTray = action::RefreshTray;
    using ShowWindow = action::ShowWindow;
    using ShowJoin = action::ShowJoin;
    using SwitchAccount = action::SwitchAccount;
    using Join = action::Join;
    using Add = action::Add;
    using JoinRefused = action::JoinRefused;
    using SaveWeb = action::SaveWeb;
    using WebTicket = action::WebTicket;
    using Quit = action::Quit;

    std::variant<Connect, Disconnect, Send, Stream, StartListening, StartScreen, StopScreen, StopListening, OpenBrowser,
                 Notify, OfferUpdate, Log, SaveSettings, SaveToken, ForgetToken, RefreshTray, ShowWindow, ShowJoin,
                 SwitchAccount, Join, Add, JoinRefused, SaveWeb, WebTicket, Quit>
        v;

    // The one-line text written to the debug log; never shows a token or a ticket.
    std::string debug() const;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <typename T>
    const T* get() const { return std::get_if<T>(&v); }

    friend bool operator==(const Action&, const Action&) = default;
};

}  // namespace tarvex
