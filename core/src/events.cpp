/*
 * Converts the core's commands, actions and capture sources to text, and reads commands back from
 * text. Command::id and Command::from_id form a pair: every payload-less id that id() yields must
 * appear in from_id's fixed table, and each prefixed form except "join" is parsed after it.
 * Action::debug gives one log line per action. These functions keep no state.
 */
#include "events.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace tarvex {

std::string_view to_string(CaptureSource source) {
    switch (source) {
        case CaptureSource::Mic: return "Mic";
        case CaptureSource::CallAudio: return "CallAudio";
        case CaptureSource::Screen: return "Screen";
    }
    // Reached only when `source` holds a value outside the three enumerators, such as one made by
    // a cast; that value is named as the microphone.
    return "Mic";
}

std::string Command::id() const {
    // The final else covers Quit, the only alternative not named before it, so a new alternative
    // added to the variant without its own branch would also come out as "quit".
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Pair>) return "pair";
            else if constexpr (std::is_same_v<T, Cancel>) return "cancel";
            else if constexpr (std::is_same_v<T, PairPage>) return "pair-page";
            else if constexpr (std::is_same_v<T, Listen>) return fmt::format("listen:{}", c.pid);
            else if constexpr (std::is_same_v<T, ListenSystem>) return "listen-system";
            else if constexpr (std::is_same_v<T, Stop>) return "stop";
            else if constexpr (std::is_same_v<T, Project>) return "project:" + c.id;
            else if constexpr (std::is_same_v<T, Lang>) return "lang:" + c.code;
            else if constexpr (std::is_same_v<T, Screen>) return "screen";
            else if constexpr (std::is_same_v<T, Auto>) return "auto";
            else if constexpr (std::is_same_v<T, Mic>) return c.name ? "mic:" + *c.name : std::string("mic-default");
            else if constexpr (std::is_same_v<T, Open>) return "open";
            else if constexpr (std::is_same_v<T, Update>) return "update";
            else if constexpr (std::is_same_v<T, Account>) return "account:" + c.name;
            else if constexpr (std::is_same_v<T, AddAccount>) return "account-add";
            else if constexpr (std::is_same_v<T, Join>) return "join:" + c.name;
            else if constexpr (std::is_same_v<T, SignOut>) return "sign-out";
            else return "quit";
        },
        v);
}

std::optional<Command> Command::from_id(std::string_view id) {
    // Built once on the first call and searched linearly before any colon is looked for.
    static const std::pair<std::string_view, Command> fixed[] = {
        {"pair", {Pair{}}},
        {"cancel", {Cancel{}}},
        {"pair-page", {PairPage{}}},
        {"listen-system", {ListenSystem{}}},
        {"stop", {Stop{}}},
        {"screen", {Screen{}}},
        {"auto", {Auto{}}},
        {"mic-default", {Mic{}}},
        {"open", {Open{}}},
        {"update", {Update{}}},
        {"account-add", {AddAccount{}}},
        {"sign-out", {SignOut{}}},
        {"quit", {Quit{}}},
    };
    for (const auto& [name, command] : fixed)
        if (id == name) return command;

    // Only the first colon splits, so a payload may hold colons: "project:a:b" gives
    // Project{"a:b"}.
    const auto colon = id.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view prefix = id.substr(0, colon);
    const std::string rest(id.substr(colon + 1));

    // "listen:4321" and "listen:+4321" both give Listen{4321}; "listen:4294967296" gives nothing,
    // because the pid must fit in 32 bits.
    if (prefix == "listen") {
        std::string_view digits = rest;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        const auto pid = text::parse_u64(digits);
        if (!pid || *pid > UINT32_MAX) return std::nullopt;
        return Command{Listen{static_cast<std::uint32_t>(*pid)}};
    }
    // "mic:" or "lang:" give nothing; any other prefix, "join" included, ends in nullopt below.
    if (rest.empty()) return std::nullopt;
    if (prefix == "mic") return Command{Mic{rest}};
    if (prefix == "lang") return Command{Lang{rest}};
    if (prefix == "project") return Command{Project{rest}};
    if (prefix == "account") return Command{Account{rest}};
    return std::nullopt;
}

std::string Action::debug() const {
    // Built like id(), with the final else covering Quit. SaveToken and a refused ForgetToken
    // print an ellipsis in place of the token, and a WebTicket holding a ticket shows only its id,
    // while a refusal's text is shown in full.
    return std::visit(
        [](const auto& a) -> std::string {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, Connect>) return "Connect";
            else if constexpr (std::is_same_v<T, Disconnect>) return "Disconnect";
            else if constexpr (std::is_same_v<T, Send>) return fmt::format("Send({})", a.message.kind());
            else if constexpr (std::is_same_v<T, Stream>) return fmt::format("Stream({})", a.on);
            else if constexpr (std::is_same_v<T, StartListening>)
                return fmt::format("StartListening(#{}, {}, screen {})", a.session,
                                   a.call ? std::string_view(a.call->app) : std::string_view("whole computer"),
                                   a.screen);
            else if constexpr (std::is_same_v<T, StartScreen>)
                return fmt::format("StartScreen(#{}, {})", a.session, a.call.app);
            else if constexpr (std::is_same_v<T, StopScreen>) return fmt::format("StopScreen(#{})", a.session);
            else if constexpr (std::is_same_v<T, StopListening>) return "StopListening";
            else if constexpr (std::is_same_v<T, OpenBrowser>) return fmt::format("OpenBrowser({})", a.url);
            else if constexpr (std::is_same_v<T, Notify>) return fmt::format("Notify({}: {})", a.title, a.body);
            else if constexpr (std::is_same_v<T, OfferUpdate>) return fmt::format("OfferUpdate({}: {})", a.title, a.url);
            else if constexpr (std::is_same_v<T, Log>) return fmt::format("Log({})", a.text);
            else if constexpr (std::is_same_v<T, SaveSettings>) return "SaveSettings";
            else if constexpr (std::is_same_v<T, SaveToken>) return "SaveToken(…)";
            else if constexpr (std::is_same_v<T, ForgetToken>) return a.refused ? "ForgetToken(…)" : "ForgetToken";
            else if constexpr (std::is_same_v<T, RefreshTray>) return "RefreshTray";
            else if constexpr (std::is_same_v<T, ShowWindow>) return "ShowWindow";
            else if constexpr (std::is_same_v<T, ShowJoin>) return "ShowJoin";
            else if constexpr (std::is_same_v<T, SwitchAccount>) return fmt::format("SwitchAccount({})", a.name);
            else if constexpr (std::is_same_v<T, Join>) return fmt::format("Join({})", a.place.name);
            else if constexpr (std::is_same_v<T, Add>) return fmt::format("Add({})", a.place.name);
            else if constexpr (std::is_same_v<T, JoinRefused>) return fmt::format("JoinRefused({})", a.text);
            else if constexpr (std::is_same_v<T, SaveWeb>) return fmt::format("SaveWeb({})", a.url);
            else if constexpr (std::is_same_v<T, WebTicket>)
                return a.reply.ticket ? fmt::format("WebTicket(#{}, …)", a.id)
                                      : fmt::format("WebTicket(#{}, refused: {})", a.id, a.reply.text);
            else return a.failed ? "Quit(failed)" : "Quit";
        },
        v);
}

}  // namespace tarvex
