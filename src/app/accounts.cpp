// Account changes, the settings record and the chain of settings and token writes.
#include "app.hpp"
#include "runtime.hpp"
#include "log.hpp"

namespace tarvex {

namespace app {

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
    start.lang = setup.lang;
    start.project = setup.project ? setup.project : account ? account->project : std::nullopt;
    start.mic = setup.mic;
    start.screen = setup.screen;
    start.auto_listen = setup.auto_listen;
    return State(std::move(start));
}

}  // namespace app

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
    if (setup.headless || setup.one_server || !setup.paths) return;
    std::filesystem::path path = setup.paths->config_dir / "config.json";
    // A setting the command line gave for this run alone reaches the file only once the user
    // has chosen otherwise in the app; from then on it is the user's choice.
    if (setup.project && state.project != setup.project) setup.project.reset();
    if (setup.lang_for_run && state.lang != setup.lang) setup.lang_for_run = false;
    if (setup.screen_for_run && state.screen) setup.screen_for_run = false;
    if (setup.current && !setup.project) setup.accounts[*setup.current].project = state.project;
    Config& config = setup.config;
    config.accounts = setup.accounts;
    config.account = setup.current ? std::optional<std::string>(setup.accounts[*setup.current].name) : std::nullopt;
    config.server.reset();
    config.web.reset();
    config.project.reset();
    if (!setup.lang_for_run) config.lang = state.lang;
    config.mic = state.mic;
    if (!setup.screen_for_run) config.screen = state.screen;
    config.auto_listen = state.auto_listen;
    mic::choose(state.mic);
    start_write([config = config, path = std::move(path)] {
        if (auto saved = Config::save(config, path); !saved)
            log::warn(app::target, "the settings could not be saved: {}", saved.error().text());
    });
}

void App::start_write(std::function<void()> job) {
    std::optional<app::Task> previous = std::move(last_write);
    last_write.reset();
    if (!runtime) return;
    // The job waits for the write before it, in the blocking pool, so that writes are done one
    // after another in the order they were started, whatever became of the earlier ones.
    last_write = runtime->blocking([previous = std::move(previous), job = std::move(job)] {
        if (previous) previous->wait();
        try {
            job();
        } catch (...) {
            log::warn(app::target, "saving failed: {}", app::describe(std::current_exception()));
            throw;
        }
    });
}

void App::go_to_account(std::size_t index) {
    if (setup.current == index) {
        act(app::now(), Action{Action::ShowWindow{}});
        return;
    }
    if (state.listening) {
        log::warn(app::target, "not changing account while listening");
        return;
    }
    const Account account = setup.accounts[index];
    log::info(app::target, "going to the account {} ({})", account.name, account.server);
    command_net(NetCommand{NetCommand::Disconnect{}});
    command_net(NetCommand{NetCommand::Address{account.server}});
    token_store = std::make_shared<TokenStore>(account.server, tokens_dir / "tokens.json", keychain ? keychain : system_keychain());
    std::optional<std::string> token = token_store->load();

    handle(Event{Event::Switched{account.web, account.project, std::move(token)}});
    // --project was for the first account of the run.
    setup.project.reset();

    setup.current = index;
    tell_accounts();
    save_settings();
    handle(Event{Event::Started{}});
}

}  // namespace tarvex
