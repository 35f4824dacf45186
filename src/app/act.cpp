// Carrying out the core's actions on the app thread.
#include <chrono>
#include <system_error>
#include <thread>

#include "app.hpp"
#include "runtime.hpp"
#include "guarded.hpp"
#include "log.hpp"
#include "start.hpp"
#include "thread.hpp"

namespace tarvex {

namespace app {

// A wall clock before the epoch gives 0 rather than a negative count.
Millis wall_clock_now() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<Millis>(duration_cast<milliseconds>(since).count());
}

// Offsets the steady clock by 10^12 ms. For example, a steady reading of 5000 ms gives
// 1,000,000,005,000.
Millis steady_now() {
    using namespace std::chrono;
    // About 31 years: meetings are dated by the wall clock and placed this far back at most.
    constexpr Millis origin = 1'000'000'000'000;
    return origin + static_cast<Millis>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

Now now() { return Now{wall_clock_now(), steady_now()}; }

std::string display_of(std::string_view web) {
    const std::size_t at = web.find("://");
    if (at == std::string_view::npos) return std::string(web);
    return std::string(web.substr(at + 3));
}

// Without an ask function, the answer is an error. The question then falls back to a notification,
// and a yes opens the url through `open`.
void ask_update(const Desktop& desktop, const std::function<void(std::string)>& open, std::string title,
                std::string body, std::string url) {
    auto answer = desktop.ask ? desktop.ask(title, body, "Download", "Later")
                              : Result<bool>(Error("there is no interface to ask on"));
    if (!answer) {
        log::warn(targets::app, "could not ask about the update: {}", answer.error().message());
        if (desktop.notify) desktop.notify(title, body);
        return;
    }
    if (*answer) {
        if (open) open(std::move(url));
    } else {
        log::info(targets::app, "the update was left for later");
    }
}

}  // namespace app

namespace {

std::optional<Call> call_of(const std::optional<DetectedCall>& call) {
    if (!call) return std::nullopt;
    return Call::of(*call);
}

}  // namespace

// Switched answers are kept from the core here. switched passes them on only when the change still
// holds.
void App::handle(Event event) {
    if (auto* found = std::get_if<Event::Switched>(&event.v)) {
        switched(std::move(*found));
        return;
    }
    to_core(std::move(event));
}

// One Now is taken for the event and all its actions, so every action sees the same time.
void App::to_core(Event event) {
    const Now now = app::now();
    std::vector<Action> actions = state.on(now, std::move(event));
    for (Action& action : actions) {
        log::debug(targets::app, "{}", action.debug());
        act(now, std::move(action));
    }
}

// The send fails only once the connection's receiving end is gone, and that is logged.
void App::command_net(NetCommand command) {
    if (!net_commands.send(std::move(command))) log::error(targets::app, "the connection's task is gone");
}

void App::command_captures(CaptureCommand command) {
    if (!captures) {
        log::error(targets::app, "nothing can be captured: the capture thread did not start");
        return;
    }
    captures->send(std::move(command));
}

// Returns true when the lock is already held, when the run holds it for its whole life, or when
// taking it failed for another reason (which is reported). It returns false only when another run
// holds it, and then a CannotListen event for the session goes through the queue.
bool App::lock_listening(std::uint64_t session) {
    if (!listening_lock.empty() || start::listens_for_run(setup)) return true;
    auto lock = start::take_listening_lock(setup.paths);
    if (!lock) {
        start::listening_unlocked(targets::app, lock.error());
        return true;
    }
    if (lock->busy) {
        log::info(targets::app, "{}", start::held_by_another(*lock));
        (void)events.send(Event{Event::CannotListen{
            session, "Another run of Corvale is listening on this computer already: it streams one meeting at a time."}});
        return false;
    }
    listening_lock = std::move(lock->held);
    return true;
}

void App::act(Now now, Action action) {
    const bool headless = setup.headless;
    const auto to_ui = [&](ToUi message) {
        if (ui && *ui) (*ui)(std::move(message));
    };
    std::visit(
        [&](auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, Action::Connect>) {
                command_net(NetCommand{NetCommand::Connect{}});
            } else if constexpr (std::is_same_v<A, Action::Disconnect>) {
                command_net(NetCommand{NetCommand::Disconnect{}});
            } else if constexpr (std::is_same_v<A, Action::Send>) {
                command_net(NetCommand{NetCommand::Send{std::move(a.message)}});
            } else if constexpr (std::is_same_v<A, Action::Stream>) {
                command_net(NetCommand{NetCommand::Stream{a.on}});
            } else if constexpr (std::is_same_v<A, Action::StartListening>) {
                // A refused lock means the capture is never started.
                if (!lock_listening(a.session)) return;
                command_captures(CaptureCommand{CaptureCommand::Start{call_of(a.call), a.session, a.screen}});
            } else if constexpr (std::is_same_v<A, Action::StartScreen>) {
                command_captures(CaptureCommand{CaptureCommand::StartScreen{Call::of(a.call), a.session}});
            } else if constexpr (std::is_same_v<A, Action::StopScreen>) {
                command_captures(CaptureCommand{CaptureCommand::StopScreen{a.session}});
            } else if constexpr (std::is_same_v<A, Action::StopListening>) {
                command_captures(CaptureCommand{CaptureCommand::Stop{}});
                // Clearing the vector releases the lock the session held.
                listening_lock.clear();
            } else if constexpr (std::is_same_v<A, Action::OpenBrowser>) {
                if (headless)
                    print(fmt::format("Open {}", a.url));
                else if (open_page)
                    open_page(std::move(a.url));
            } else if constexpr (std::is_same_v<A, Action::Notify>) {
                if (headless) {
                    print(fmt::format("{}: {}", a.title, a.body));
                } else {
                    log::info(targets::app, "notification: {}: {}", a.title, a.body);
                    if (desktop.notify) desktop.notify(a.title, a.body);
                }
            } else if constexpr (std::is_same_v<A, Action::OfferUpdate>) {
                if (headless) {
                    print(fmt::format("{}: {}", a.title, a.url));
                } else {
                    log::info(targets::app, "offering an update: {}: {}", a.title, a.url);
                    // A newer offer while one is asked stays in the menu only.
                    if (asking_update->exchange(true)) {
                        log::info(targets::app, "a question about an update is open already; this one stays in the menu");
                        return;
                    }
                    // The thread gets its own copies of the desktop, the opener and the flag.
                    // `guarded` surrounds the question, and the flag is reset once it returns.
                    auto started = spawn_detached(
                        "tarvex-update", [desktop = desktop, open = open_page, asking = asking_update,
                                          title = std::move(a.title), body = std::move(a.body), url = std::move(a.url)]() mutable {
                            guarded(targets::app, "the update question", [&] {
                                app::ask_update(desktop, open, std::move(title), std::move(body), std::move(url));
                            });
                            asking->store(false);
                        });
                    // When the thread cannot start, the flag is reset so that a later offer can
                    // ask.
                    if (!started) {
                        asking_update->store(false);
                        log::warn(targets::app, "could not ask about the update: {}", started.error().text());
                    }
                }
            } else if constexpr (std::is_same_v<A, Action::Log>) {
                if (headless)
                    print(a.text);
                else
                    log::info(targets::app, "{}", a.text);
            } else if constexpr (std::is_same_v<A, Action::SaveSettings>) {
                save_settings();
            } else if constexpr (std::is_same_v<A, Action::SaveToken>) {
                // The store in use when the action is carried out is the one saved to. TokenSaved
                // carries the error text, or none when the save succeeded.
                start_write([store = token_store, token = std::move(a.token), events = events] {
                    auto kept = store->save(token);
                    (void)events.send(Event{Event::TokenSaved{
                        kept ? std::nullopt : std::optional<std::string>(std::move(kept).error().text())}});
                });
            } else if constexpr (std::is_same_v<A, Action::ForgetToken>) {
                // Without a refused token, the stored token is simply forgotten and no event is
                // sent. With one, that token is forgotten and another is looked up, and OtherToken
                // is always sent, empty when the lookup fails.
                start_write([store = token_store, refused = std::move(a.refused), events = events] {
                    if (!refused) {
                        store->forget();
                        return;
                    }
                    // The state waits for this answer, whatever goes wrong here.
                    std::optional<std::string> other;
                    try {
                        store->forget(*refused);
                        other = store->load();
                    } catch (...) {
                        log::warn(targets::app, "the token could not be looked up: {}",
                                  app::describe(std::current_exception()));
                    }
                    (void)events.send(Event{Event::OtherToken{std::move(other)}});
                });
            } else if constexpr (std::is_same_v<A, Action::RefreshTray>) {
                if (!headless) {
                    // The menu is built with the steady clock of the same Now.
                    to_ui(ToUi{ToUi::Menu{menu::menu(state, now.steady)}});
                    to_ui(ToUi{ToUi::Status{window::status(state)}});
                }
            } else if constexpr (std::is_same_v<A, Action::ShowWindow>) {
                if (!headless) to_ui(ToUi{ToUi::Show{}});
            } else if constexpr (std::is_same_v<A, Action::ShowJoin>) {
                if (!headless) to_ui(ToUi{ToUi::Join{}});
            } else if constexpr (std::is_same_v<A, Action::SwitchAccount>) {
                // The first account with a matching name is chosen. A name with no match does
                // nothing.
                for (std::size_t i = 0; i < setup.accounts.size(); ++i) {
                    if (setup.accounts[i].name == a.name) {
                        go_to_account(i);
                        return;
                    }
                }
            } else if constexpr (std::is_same_v<A, Action::Join>) {
                for (std::size_t i = 0; i < setup.accounts.size(); ++i) {
                    const Account& account = setup.accounts[i];
                    // An account matching the place's name or socket is reused. Otherwise
                    // net::found checks the place on the runtime's io and answers through the
                    // event queue.
                    if (account.name == a.place.name || account.server == a.place.socket) {
                        go_to_account(i);
                        return;
                    }
                }
                if (!runtime) return;
                std::string shown = app::display_of(a.place.web);
                net::found(runtime->io(), std::move(a.place), std::move(shown), events);
            } else if constexpr (std::is_same_v<A, Action::Add>) {
                if (setup.one_server) {
                    to_ui(ToUi{ToUi::JoinError{"This run of the app is for one server only (--server)."}});
                    return;
                }
                log::info(targets::app, "{} is added as an account ({})", a.place.name, a.place.socket);
                // The new account has no project. It is appended and then chosen by its index, the
                // last one.
                setup.accounts.push_back(
                    Account{std::move(a.place.name), std::move(a.place.socket), std::move(a.place.web), std::nullopt});
                go_to_account(setup.accounts.size() - 1);
            } else if constexpr (std::is_same_v<A, Action::JoinRefused>) {
                if (headless)
                    print(a.text);
                else
                    to_ui(ToUi{ToUi::JoinError{std::move(a.text)}});
            } else if constexpr (std::is_same_v<A, Action::SaveWeb>) {
                // Without a current account, the address has nowhere to go and is dropped.
                if (!setup.current) return;
                setup.accounts[*setup.current].web = std::move(a.url);
                save_settings();
            } else if constexpr (std::is_same_v<A, Action::WebTicket>) {
                if (!headless) to_ui(ToUi{ToUi::Ticket{a.id, std::move(a.reply)}});
            } else if constexpr (std::is_same_v<A, Action::Quit>) {
                // quit ends the event loop after this event's remaining actions. failed, once set,
                // stays set.
                quit = true;
                failed = failed || a.failed;
            } else {
                // The condition depends on A, so it fails only for an action type that has no
                // branch above.
                static_assert(sizeof(A) == 0, "every action is carried out");
            }
        },
        action.v);
}

}  // namespace tarvex
