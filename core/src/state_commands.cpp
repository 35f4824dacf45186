// The user's commands. The menu offers each only where it makes sense, but commands also come
// from pages and ids, so every condition is checked again here.
#include <fmt/format.h>

#include "links.hpp"
#include "state.hpp"
#include "state_internal.hpp"

namespace tarvex {

using namespace state_internal;

// Each command is one alternative of the variant in `command.v`, and the visitor picks its branch
// at compile time. Every branch either returns with nothing added or appends actions to `out` in
// the order they must be carried out.
void State::on_command(Millis now, Command command, Actions& out) {
    std::visit(
        [&](auto&& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Command::Pair>) {
                // Without an account there is no server to pair with, so the join page is shown
                // instead.
                if (!account)
                    out.push_back(Action{Action::ShowJoin{}});
                else
                    pairing_request(out);
            } else if constexpr (std::is_same_v<C, Command::Cancel>) {
                // Cancel only matters while a pairing is pending; without one it produces no
                // action at all.
                if (!pairing) return;
                // The pairing is dropped before connection_lost runs, and Disconnect goes out
                // after whatever connection_lost appends.
                pairing.reset();
                connection_lost(out);
                out.push_back(Action{Action::Disconnect{}});
                refresh(out);
            } else if constexpr (std::is_same_v<C, Command::PairPage>) {
                // The page link needs the code, so a pairing still waiting for the server's code
                // opens nothing.
                if (pairing && pairing->code) out.push_back(Action{Action::OpenBrowser{links::pair_url(web, *pairing->code)}});
            } else if constexpr (std::is_same_v<C, Command::Listen>) {
                // The pid has to match a call from the last Calls event. A pid no longer listed
                // starts nothing, and only the first match is used.
                for (const auto& call : calls) {
                    if (call.pid == c.pid) {
                        start_listening(now, call, out);
                        break;
                    }
                }
            } else if constexpr (std::is_same_v<C, Command::ListenSystem>) {
                // No call means the session listens to the whole computer.
                start_listening(now, std::nullopt, out);
            } else if constexpr (std::is_same_v<C, Command::Stop>) {
                stop_listening(now, StopReason::of(StopReason::Kind::Stop), out);
            } else if constexpr (std::is_same_v<C, Command::Project>) {
                // An id missing from the loaded projects, or the one already chosen, changes
                // nothing and saves nothing.
                bool known = std::any_of(projects.begin(), projects.end(), [&](const Project& p) { return p.id == c.id; });
                if (!known || project == c.id) return;
                project = std::move(c.id);
                out.push_back(Action{Action::SaveSettings{}});
                refresh(out);
            } else if constexpr (std::is_same_v<C, Command::Lang>) {
                // An empty code or the current language is ignored, so nothing is saved.
                if (c.code.empty() || c.code == settings.lang) return;
                settings.lang = std::move(c.code);
                out.push_back(Action{Action::SaveSettings{}});
                refresh(out);
            } else if constexpr (std::is_same_v<C, Command::Screen>) {
                // The setting flips and is saved on every press. A running capture only follows it
                // when the session has a call, so a whole-computer session or a resumed call not
                // yet seen gets no screen action.
                settings.screen = !settings.screen;
                out.push_back(Action{Action::SaveSettings{}});
                // Only the window capture changes; the other captures run on untouched.
                if (listening && listening->call) {
                    if (settings.screen)
                        out.push_back(Action{Action::StartScreen{*listening->call, listening->session}});
                    else
                        out.push_back(Action{Action::StopScreen{listening->session}});
                }
                refresh(out);
            } else if constexpr (std::is_same_v<C, Command::Auto>) {
                // Only the setting flips here; no session is started or stopped by this branch.
                settings.auto_listen = !settings.auto_listen;
                out.push_back(Action{Action::SaveSettings{}});
                refresh(out);
            } else if constexpr (std::is_same_v<C, Command::Mic>) {
                // Picking the microphone already set saves nothing.
                if (c.name == settings.mic) return;
                settings.mic = std::move(c.name);
                out.push_back(Action{Action::SaveSettings{}});
                refresh(out);
            } else if constexpr (std::is_same_v<C, Command::Open>) {
                // With the window enabled it is shown; otherwise the web app opens in the browser.
                if (show_window)
                    out.push_back(Action{Action::ShowWindow{}});
                else
                    out.push_back(Action{Action::OpenBrowser{links::web_base(web)}});
            } else if constexpr (std::is_same_v<C, Command::Update>) {
                // Without an offered update nothing happens.
                if (update) out.push_back(Action{Action::OpenBrowser{update->url}});
            } else if constexpr (std::is_same_v<C, Command::Account>) {
                // Choosing the current account only shows the window. Another account is refused
                // while a session runs, and it is switched to only if it is in the shell's list;
                // any other name does nothing.
                if (account && *account == c.name) {
                    out.push_back(Action{Action::ShowWindow{}});
                } else if (listening) {
                    notify(out, "Still listening to a call", "Stop listening first, then change account.");
                } else if (std::find(accounts.begin(), accounts.end(), c.name) != accounts.end()) {
                    out.push_back(Action{Action::SwitchAccount{std::move(c.name)}});
                }
            } else if constexpr (std::is_same_v<C, Command::AddAccount>) {
                if (listening)
                    notify(out, "Still listening to a call", "Stop listening first, then add an account.");
                else
                    out.push_back(Action{Action::ShowJoin{}});
            } else if constexpr (std::is_same_v<C, Command::Join>) {
                // A running session refuses the join with a message of its own.
                if (listening) {
                    out.push_back(Action{Action::JoinRefused{"Stop listening to the call first, then add the account."}});
                    return;
                }
                // A name that links::place rejects is refused with that error's message. A place
                // naming the current account just shows the window.
                auto place = links::place(c.name);
                if (!place)
                    out.push_back(Action{Action::JoinRefused{place.error().message()}});
                else if (account && place->name == *account)
                    out.push_back(Action{Action::ShowWindow{}});
                else
                    out.push_back(Action{Action::Join{std::move(*place)}});
            } else if constexpr (std::is_same_v<C, Command::SignOut>) {
                // Without a token there is nothing to sign out of. `false` marks this as the
                // user's choice rather than a refusal by the server.
                if (!token) return;
                sign_out(now, StopReason::of(StopReason::Kind::SignOut), "This computer was disconnected from Corvale.", false,
                         out);
                refresh(out);
            } else if constexpr (std::is_same_v<C, Command::Quit>) {
                // The session ends with reason Quit before the Quit action is appended.
                stop_listening(now, StopReason::of(StopReason::Kind::Quit), out);
                out.push_back(Action{Action::Quit{}});
            } else {
                // `sizeof(C) == 0` is never true for a complete type, so adding a command without
                // a branch here fails to compile.
                static_assert(sizeof(C) == 0, "every command needs a handler");
            }
        },
        std::move(command.v));
}

}  // namespace tarvex
