// Account changes and the settings record.
#include "app.hpp"
#include "runtime.hpp"
#include "writes.hpp"
#include "log.hpp"

namespace tarvex {

namespace app {

// What every state of the run shares: this computer, the window, the account's web address.
StateStart start_for(const Setup& setup, const Account* account, std::optional<std::string> token) {
    StateStart start;
    start.show_window = setup.show_window;
    start.device_name = setup.device_name;
    start.os = setup.os;
    start.version = setup.version;
    start.web = account ? account->web : std::string();
    start.token = std::move(token);
    return start;
}

State first_state(const Setup& setup, std::optional<std::string> token) {
    const Account* account = setup.current ? &setup.accounts[*setup.current] : nullptr;
    StateStart start = start_for(setup, account, std::move(token));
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

void App::mark() {
    state.accounts.clear();
    for (const Account& account : setup.accounts) state.accounts.push_back(account.name);
    if (setup.current) {
        const Account& current = setup.accounts[*setup.current];
        state.account = current.name;
        state.app_url = window::app_url(current.server, setup.app_url ? std::optional<std::string_view>(*setup.app_url)
                                                                      : std::nullopt);
    } else {
        state.account.reset();
        state.app_url.reset();
    }
}

void App::save_settings() {
    if (setup.headless || setup.one_server || !setup.paths) return;
    std::filesystem::path path = setup.paths->config_dir / "config.json";
    if (setup.current) setup.accounts[*setup.current].project = state.project;
    Config& config = setup.config;
    config.accounts = setup.accounts;
    config.account = setup.current ? std::optional<std::string>(setup.accounts[*setup.current].name) : std::nullopt;
    config.server.reset();
    config.web.reset();
    config.project.reset();
    config.lang = state.lang;
    config.mic = state.mic;
    config.screen = state.screen;
    config.auto_listen = state.auto_listen;
    mic::choose(state.mic);
    if (app::Writes* queue = write_queue())
        if (auto task = queue->settings(config, std::move(path))) last_write = std::move(task);
}

void App::start_write(std::function<void()> job) {
    if (app::Writes* queue = write_queue())
        if (auto task = queue->job(std::move(job))) last_write = std::move(task);
}

app::Writes* App::write_queue() {
    if (!runtime) return nullptr;
    if (!writes) writes = std::make_shared<app::Writes>(*runtime, setup.config_seen);
    return writes.get();
}

void App::go_to_account(std::size_t index) {
    if (setup.current == index) {
        act(app::wall_clock_now(), Action{Action::ShowWindow{}});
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

    StateStart start = app::start_for(setup, &account, std::move(token));
    start.project = account.project;
    state = state.for_account(std::move(start));

    setup.current = index;
    mark();
    save_settings();
    handle(Event{Event::Started{}});
}

}  // namespace tarvex
