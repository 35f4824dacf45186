#include "options.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "text.hpp"

namespace tarvex::start {

namespace {

enum class Id { Server, Web, AppUrl, Background, Headless, Pair, Listen, Project, Lang, NoScreen, For, ListCalls, Log };

struct Option {
    Id id;
    std::string_view name;
    std::string_view value;  // empty: a flag
    const char* env;         // nullptr: none
    std::string_view help;
};

constexpr Option options[] = {
    {Id::Server, "server", "URL", "TARVEX_SERVER",
     "A Corvale's server, for this run only instead of the app's accounts: acme (acme-api.corvale.app), "
     "wss://desktop.corvale.app, ws://127.0.0.1:4455…"},
    {Id::Web, "web", "URL", "TARVEX_WEB",
     "That server's web, where pairing is approved, when the server does not say it: http://localhost:5180…"},
    {Id::AppUrl, "app-url", "URL", "TARVEX_APP_URL",
     "What the Corvale window shows: the server's own web by default (https://desktop.corvale.app/ for the "
     "default server). For development, e.g. a Vite server: http://localhost:5180"},
    {Id::Background, "background", "", nullptr,
     "Start in the tray without showing the window (as when the computer starts)"},
    {Id::Headless, "headless", "", nullptr, "Without the tray: print what happens, for scripts"},
    {Id::Pair, "pair", "", nullptr,
     "Connect this computer to a Corvale account (again): print the code and the page to approve it on"},
    {Id::Listen, "listen", "APP|system", nullptr,
     "Listen as soon as possible: to a call app's call (zoom, teams, meet, webex, slack, discord, facetime, "
     "browser) once one is found, or to the whole computer (system) right away"},
    {Id::Project, "project", "ID", nullptr, "The project meetings are kept in (its id)"},
    {Id::Lang, "lang", "CODE", nullptr, "The language calls are transcribed in: es, en, pt (or es-AR…)"},
    {Id::NoScreen, "no-screen", "", nullptr, "Do not capture the call's window"},
    {Id::For, "for", "SECONDS", nullptr, "Listen this long, end the meeting, and (headless) quit"},
    {Id::ListCalls, "list-calls", "", nullptr, "Print the calls going on now, and quit"},
    {Id::Log, "log", "", nullptr, "Detailed logs"},
};

constexpr std::string_view description =
    "Corvale's desktop app: listens to your calls in Zoom, Teams or Meet and streams them to Corvale, where "
    "Ondrael follows them and talks only to you";

std::string shown(const Option& o) {
    return o.value.empty() ? fmt::format("--{}", o.name) : fmt::format("--{} <{}>", o.name, o.value);
}

// The message quotes what the user typed: a control character in it is shown, never sent to
// the terminal.
std::string wrong(std::string_view message) {
    return fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n",
                       text::visible(message), command_name);
}

std::optional<std::string>* text_field(Args& args, Id id) {
    switch (id) {
        case Id::Server: return &args.server;
        case Id::Web: return &args.web;
        case Id::AppUrl: return &args.app_url;
        case Id::Listen: return &args.listen;
        case Id::Project: return &args.project;
        case Id::Lang: return &args.lang;
        default: return nullptr;
    }
}

bool* flag_field(Args& args, Id id) {
    switch (id) {
        case Id::Background: return &args.background;
        case Id::Headless: return &args.headless;
        case Id::Pair: return &args.pair;
        case Id::NoScreen: return &args.no_screen;
        case Id::ListCalls: return &args.list_calls;
        case Id::Log: return &args.log;
        default: return nullptr;
    }
}

}  // namespace

std::string help_text() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Option& o : options) {
        std::string help(o.help);
        if (o.env != nullptr) help += fmt::format(" [env: {}]", o.env);
        rows.emplace_back("      " + shown(o), std::move(help));
    }
    rows.emplace_back("  -h, --help", "Print help");
    rows.emplace_back("  -V, --version", "Print version");
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());

    std::string out = fmt::format("{}\n\nUsage: {} [OPTIONS]\n\nOptions:\n", description, command_name);
    for (const auto& [left, right] : rows) out += fmt::format("{:<{}}  {}\n", left, width, right);
    return out;
}

Parsed parse_args(const std::vector<std::string_view>& arguments,
                  const std::function<std::optional<std::string>(const char*)>& env) {
    Parsed parsed;
    Args& args = parsed.args;
    std::vector<Id> seen;
    const auto fail = [&parsed](std::string_view message) {
        parsed.kind = Parsed::Kind::Wrong;
        parsed.text = wrong(message);
        return parsed;
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view arg = arguments[i];
        if (!text::valid_utf8(arg)) return fail("invalid UTF-8 was detected");
        if (arg == "-h" || arg == "--help") {
            parsed.kind = Parsed::Kind::Help;
            parsed.text = help_text();
            return parsed;
        }
        if (arg == "-V" || arg == "--version") {
            parsed.kind = Parsed::Kind::Version;
            parsed.text = fmt::format("{} {}\n", command_name, version);
            return parsed;
        }
        if (!arg.starts_with("--") || arg.size() == 2) return fail(fmt::format("unexpected argument '{}' found", arg));

        const std::size_t eq = arg.find('=');
        const std::string_view name = arg.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
        const auto option = std::find_if(std::begin(options), std::end(options),
                                         [&](const Option& o) { return o.name == name; });
        if (option == std::end(options)) return fail(fmt::format("unexpected argument '{}' found", arg));
        if (std::find(seen.begin(), seen.end(), option->id) != seen.end())
            return fail(fmt::format("the argument '{}' cannot be used multiple times", shown(*option)));
        seen.push_back(option->id);

        if (option->value.empty()) {
            if (eq != std::string_view::npos)
                return fail(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                        arg.substr(eq + 1), shown(*option)));
            *flag_field(args, option->id) = true;
            continue;
        }

        std::string_view value;
        if (eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
        } else {
            // A following option is not taken for a value: "--listen --pair" lacks the value.
            if (i + 1 >= arguments.size() || (arguments[i + 1].starts_with("-") && arguments[i + 1].size() > 1))
                return fail(fmt::format("a value is required for '{}' but none was supplied", shown(*option)));
            value = arguments[++i];
            if (!text::valid_utf8(value)) return fail("invalid UTF-8 was detected");
        }
        if (option->id == Id::For) {
            auto seconds = text::parse_u64(value);
            if (!seconds)
                return fail(fmt::format("invalid value '{}' for '{}': not a whole number from 0 to 18446744073709551615",
                                        value, shown(*option)));
            args.for_secs = *seconds;
        } else {
            *text_field(args, option->id) = std::string(value);
        }
    }

    for (const Option& o : options) {
        if (o.env == nullptr) continue;
        std::optional<std::string>* field = text_field(args, o.id);
        if (field->has_value()) continue;
        if (auto value = env(o.env)) {
            if (!text::valid_utf8(*value))
                return fail(fmt::format("invalid UTF-8 was detected in {}", o.env));
            *field = std::move(value);
        }
    }
    return parsed;
}

}  // namespace tarvex::start
