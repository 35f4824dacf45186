// Account changes and the settings record.
#include "app.hpp"
#include "runtime.hpp"
#include "writes.hpp"
#include "log.hpp"

namespace tarvex {

namespace app {

// Builds the State's start from the setup. The window's web address comes from the current
// account, or is empty when no account is current.
State first_state(const Setup& setup, std::optional<std::string> token) {
    const Account* account = setup.current ? &setup.accounts[*setup.current] : nullptr;
    StateStart start;
    start.show_window = setup.show_window;
    start.device_name = setup.device_name;
    start.os = setup.os;
    start.version = setup.version;
    start.web = account ? account->web : std::string();
    start.token = std::move(token);
    start.listen_for = setup.for_ms;
    start.listen_target = setup.listen;
    start.pair_at_start = setup.pair;
    start.quit_when_done = setup.quit_when_done;
    // The command line's project comes first, then the current account's saved project, then none.
    // For example, with no --project and an account whose project is set, the start takes the
    // account's.
    start.project = setup.project ? setup.project : account ? account->project : std::nullopt;
    start.settings = setup.settings;
    return State(std::move(start));
}

}  // namespace app

// Names are listed in the setup's order. The current name and the window's address are set only
// when an account is current, and setup.app_url, when present, goes to window::app_url with the
// server. The result goes through handle like any other event.
void App::tell_accounts() {
    Event::Accounts told;
    for (const Account& account : setup.accounts) told.names.push_back(account.name);
    if (setup.current) {
        const Account& current = setup.accounts[*setup.current];
        told.current = current.name;
        told.app_url = window::app_url(current.server, setup.app_url ? std::optional<std::string_view>(*setup.app_url)
                                                                     : std::nullopt);
    }
    handle(Event{std::move(told)});
}

void App::save_settings() {
    // Headless runs, one-server runs and runs without paths never write the settings file.
    if (setup.headless || setup.one_server || !setup.paths) return;
    std::filesystem::path path = setup.paths->config_dir / "config.json";
    // A setting the command line gave for this run alone reaches the file only once the user
    // has chosen otherwise in the app; from then on it is the user's choice.
    if (setup.project && state.project != setup.project) setup.project.reset();
    // Each setting the user changed in the app is dropped from for_run, so config.keep stores the
    // chosen value rather than the run's own.
    each_setting(
        [&](std::string_view key, const auto& chosen, const auto& at_start) {
            if (chosen != at_start) setup.for_run.erase(key);
        },
        state.settings, setup.settings);
    // The account keeps the state's project only once no command-line project still holds for the
    // run.
    if (setup.current && !setup.project) setup.accounts[*setup.current].project = state.project;
    Config& config = setup.config;
    config.accounts = config::with_left_out(setup.accounts, setup.left_out);
    config.account = setup.current ? std::optional<std::string>(setup.accounts[*setup.current].name) : std::nullopt;
    // The top-level server, web and project are cleared, so the file holds them only through the
    // accounts.
    config.server.reset();
    config.web.reset();
    config.project.reset();
    config.keep(state.settings, setup.for_run);
    // The chosen microphone is applied to the platform on every save.
    platform::choose_microphone(state.settings.mic);
    // last_write is replaced only when the queue returned a task, so it stays the latest write
    // that was started.
    if (app::Writes* queue = write_queue())
        if (auto task = queue->settings(config, std::move(path))) last_write = std::move(task);
}

void App::start_write(std::function<void()> job) {
    if (app::Writes* queue = write_queue())
        if (auto task = queue->job(std::move(job))) last_write = std::move(task);
}

// Made on first use and kept for the run. It returns null without a runtime, and then no write is
// started.
app::Writes* App::write_queue() {
    if (!runtime) return nullptr;
    if (!writes) {
        // Called from the writes' thread: only what may be: printing and the notifications.
        auto notice = [headless = setup.headless, print = print, notify = desktop.notify](const SetAside& kept) {
            const std::string title = "Corvale kept a version of its settings aside";
            const std::string body =
                kept.changed
                    ? fmt::format("Its settings file was changed while it ran; that version is kept as {}.",
                                  kept.path.string())
                    : fmt::format("Its settings file could not be used; it is kept as {}.", kept.path.string());
            if (headless) {
                if (print) print(fmt::format("{}: {}", title, body));
            } else {
                log::info(targets::app, "notification: {}: {}", title, body);
                if (notify) notify(title, body);
            }
        };
        writes = std::make_shared<app::Writes>(*runtime, setup.config_seen, std::move(notice));
    }
    return writes.get();
}

// Choosing the current account again cancels any pending change and shows the window. While
// listening, nothing changes. Otherwise switching.want decides whether a lookup has to start now.
void App::go_to_account(std::size_t index) {
    if (setup.current == index) {
        switching.cancel();
        act(app::now(), Action{Action::ShowWindow{}});
        return;
    }
    if (state.listening) {
        log::warn(targets::app, "not changing account while listening");
        return;
    }
    if (auto lookup = switching.want(index)) look_up(*lookup);
}

// A new store for each server, kept in tokens.json under tokens_dir. It uses the app's keychain,
// or the system's when none was given, and shares the current store's refused record when there is
// a current store.
std::shared_ptr<TokenStore> App::store_of(const std::string& server) const {
    return std::make_shared<TokenStore>(server, tokens_dir / "tokens.json", keychain ? keychain : system_keychain(),
                                        token_store ? token_store->refused() : nullptr);
}

void App::look_up(app::Lookup lookup) {
    const Account& account = setup.accounts[lookup.index];
    log::debug(targets::app, "looking up the token of {} ({})", account.name, account.server);
    std::shared_ptr<TokenStore> store = store_of(account.server);
    // The token is left empty here; it is filled by the lookup and carries the lookup's id back to
    // switching.answered.
    Event::Switched answer{account.web, account.project, std::nullopt, lookup.id};
    if (runtime) {
        // The store logs its own failures; whatever else goes wrong, an answer comes, or no
        // account change could ever follow this one.
        app::Task task = runtime->blocking([store, answer, events = events]() mutable {
            try {
                answer.token = store->load();
            } catch (...) {
                log::warn(targets::app, "the token could not be looked up: {}", app::describe(std::current_exception()));
            }
            (void)events.send(Event{std::move(answer)});
        });
        // When the blocking task cannot start, the token is loaded on this thread and switched is
        // called directly, so an answer still comes.
        if (task.outcome() != app::Outcome::Failed) return;
        log::warn(targets::app, "the token is looked up on the app's thread: {}", task.failure());
    }
    answer.token = store->load();
    switched(std::move(answer));
}

void App::switched(Event::Switched found) {
    // answered.next is the lookup queued behind this one, which starts at once. go_to is set only
    // when this answer should still make the change.
    const app::Switching::Answered answered = switching.answered(found.lookup);
    if (answered.next) look_up(*answered.next);
    if (!answered.go_to) return;
    const std::size_t index = *answered.go_to;
    // A session may have started while the keychain was asked.
    if (state.listening) {
        log::warn(targets::app, "not changing account while listening");
        return;
    }
    const Account account = setup.accounts[index];
    log::info(targets::app, "going to the account {} ({})", account.name, account.server);
    // Disconnects before the new address is set, so the connection does not carry on with the old
    // server.
    command_net(NetCommand{NetCommand::Disconnect{}});
    command_net(NetCommand{NetCommand::Address{account.server}});
    token_store = store_of(account.server);

    // The core gets the Switched event with the new account's web, project and token.
    to_core(Event{std::move(found)});
    // --project was for the first account of the run.
    setup.project.reset();

    // current is set before tell_accounts and save_settings so that both see the new account.
    // Started comes last, once everything else is in place.
    setup.current = index;
    tell_accounts();
    save_settings();
    handle(Event{Event::Started{}});
}

}  // namespace tarvex
