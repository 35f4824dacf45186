/*
 * Turns the command line into `Args` and builds the help text, both driven by the one `options`
 * table. `parse_args` walks the arguments in order: help and version end the walk at once, the
 * first address-shaped argument becomes the address, and every other argument must name a table
 * option, taking its value after "=" or from the next argument. Once the arguments are read,
 * environment variables fill only the text fields the command line left unset. Every failure
 * returns a `Parsed` of kind Wrong, whose text `wrong` builds with the usage lines. `help_text`
 * wraps each section's rows into a two-column layout with `wrap` and `section`.
 */
#include "options.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "calls.hpp"
#include "text.hpp"

namespace tarvex::start {

namespace {

// Each option's identity: it leads to the option's field through `text_field` or `flag_field`, and
// `parse_args` keeps the ones already seen to refuse repeats.
enum class Id { Server, Web, AppUrl, Background, Headless, Pair, Listen, Project, Lang, NoScreen, For, ListCalls, Log };

// An empty `value` makes a flag; any option with `env` set must also be one that `text_field`
// maps, since the environment pass dereferences that pointer without a check.
struct Option {
    Id id;
    std::string_view name;
    std::string_view value;  // empty: a flag
    const char* env;         // nullptr: none
    std::string_view help;
};

// Table order is the order of the help rows and of the environment pass; a name matches only the
// exact text between "--" and any "=".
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
     "Listen as soon as possible: to a call app's call ({}) once one is found, or to the whole computer "
     "(system) right away"},
    {Id::Project, "project", "ID", nullptr, "The project meetings are kept in (its id)"},
    {Id::Lang, "lang", "CODE", nullptr, "The language calls are transcribed in: es, en, pt (or es-AR…)"},
    {Id::NoScreen, "no-screen", "", nullptr, "Do not capture the call's window"},
    {Id::For, "for", "SECONDS", nullptr, "Listen this long, end the meeting, and (headless) quit"},
    {Id::ListCalls, "list-calls", "", nullptr, "Print the calls going on now, and quit"},
    {Id::Log, "log", "", nullptr, "Detailed logs"},
};

constexpr std::string_view address_help =
    "An address that the desktop hands over when Corvale is opened with one: the window is shown";

constexpr std::string_view description =
    "Corvale's desktop app: listens to your calls in Zoom, Teams or Meet and streams them to Corvale, where "
    "Ondrael follows them and talks only to you";

// Gives "--for <SECONDS>" for an option with a value and "--log" for a flag, in help rows and in
// error messages alike.
std::string shown(const Option& o) {
    return o.value.empty() ? fmt::format("--{}", o.name) : fmt::format("--{} <{}>", o.name, o.value);
}

// The message quotes what the user typed: a control character in it is shown, never sent to
// the terminal.
std::string wrong(std::string_view message) {
    // The usage line names the command, and the message goes through `text::visible` before it is
    // printed.
    return fmt::format("error: {}\n\nUsage: {} [OPTIONS] [ADDRESS]\n\nFor more information, try '--help'.\n",
                       text::visible(message), command_name);
}

// "scheme:rest", the form of what a launcher puts for %u; anything else alone is a mistake.
bool is_address(std::string_view arg) {
    const std::size_t colon = arg.find(':');
    // The colon needs text on both sides: "x:" and ":x" are not addresses.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == arg.size()) return false;
    const auto scheme_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    const std::string_view scheme = arg.substr(0, colon);
    return std::isalpha(static_cast<unsigned char>(scheme[0])) && std::all_of(scheme.begin(), scheme.end(), scheme_char);
}

// Gives nullptr for flags and for `For`; `parse_args` calls it only for options that carry a value
// and are not `For`.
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

// Maps every flag in the table; `parse_args` calls it only when the option's `value` is empty, so
// the pointer it gets back is never null.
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

namespace {

constexpr std::size_t help_width = 80;

// `text` cut at spaces into lines of at most `width` columns (a word longer than that stands
// alone); columns are counted as code points.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t line_columns = 0;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        // An empty word comes from two spaces in a row or a leading space, and it is skipped, so
        // runs of spaces collapse to one.
        if (word.empty()) continue;
        const std::size_t columns = text::code_points(word);
        // Example, width 10, "aa bbb cccc": "aa bbb" fills 6 columns, and 6 + 1 + 4 = 11 is over
        // 10, so "cccc" starts a new line. A too-long word on an empty line is added whole.
        if (!line.empty() && line_columns + 1 + columns > width) {
            lines.push_back(std::move(line));
            line.clear();
            line_columns = 0;
        }
        if (!line.empty()) {
            line += ' ';
            ++line_columns;
        }
        line += word;
        line_columns += columns;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// A help section: its heading, then each row's name with its text wrapped beside it, the texts
// in one column; a name too wide for that column has its text begin on the next line.
std::string section(std::string_view heading, const std::vector<std::pair<std::string, std::string>>& rows) {
    // A name wider than 26 columns does not widen the text column, which keeps the indent at 28 at
    // most so that `help_width - indent` cannot wrap below zero.
    constexpr std::size_t widest = 26;
    std::size_t width = 0;
    for (const auto& row : rows)
        if (text::code_points(row.first) <= widest) width = std::max(width, text::code_points(row.first));
    const std::size_t indent = width + 2;
    std::string out = fmt::format("{}:\n", heading);
    for (const auto& [name, help] : rows) {
        const std::vector<std::string> lines = wrap(help, help_width - indent);
        const std::size_t name_columns = text::code_points(name);
        std::size_t first = 0;
        // When every name is too wide, as in Files, `width` stays 0: each name stands alone and
        // its text follows, indented 2 and wrapped to 78.
        if (name_columns > width) {
            out += name + "\n";
        } else if (!lines.empty()) {
            out += name + std::string(indent - name_columns, ' ') + lines[0] + "\n";
            first = 1;
        } else {
            out += name + "\n";
        }
        for (std::size_t i = first; i < lines.size(); ++i) out += std::string(indent, ' ') + lines[i] + "\n";
    }
    return out;
}

std::string paragraph(std::string_view text) {
    std::string out;
    for (const std::string& line : wrap(text, help_width)) out += line + "\n";
    return out;
}

}  // namespace

std::string help_text() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Option& o : options) {
        // The call apps --listen takes come from their table, so that a new one is named here too.
        std::string help = o.id == Id::Listen ? fmt::format(fmt::runtime(o.help), calls::listen_keys()) : std::string(o.help);
        if (o.env != nullptr) help += fmt::format(" [env: {}]", o.env);
        rows.emplace_back("      " + shown(o), std::move(help));
    }
    // These two are not in the table because `parse_args` answers them before any lookup.
    rows.emplace_back("  -h, --help", "Print help");
    rows.emplace_back("  -V, --version", "Print version");

    std::string out = paragraph(description);
    out += fmt::format("\nUsage: {} [OPTIONS] [ADDRESS]\n\n", command_name);
    out += section("Arguments", {{"  [ADDRESS]", std::string(address_help)}});
    out += "\n" + section("Options", rows);
    out += "\n" + section("Environment", {
        {"  TARVEX_SERVER", "The server, as --server"},
        {"  TARVEX_WEB", "The server's web, as --web"},
        {"  TARVEX_APP_URL", "What the window shows, as --app-url"},
        {"  TARVEX_LOG", "Which records the log keeps: directives joined by commas, each a level (off, error, "
                         "warn, info, debug, trace) or TARGET=LEVEL, where a target covers the modules below it, "
                         "e.g. info,tarvex_desktop::net=debug. Over --log; a value that is not valid is not used"},
        {"  NO_COLOR", "Set and not empty: the records printed carry no colours. They carry them only on a "
                       "terminal, never into a pipe, a file or with TERM=dumb"},
    });
    out += "\n" + section("Files", {
        {"  ~/.config/tarvex-desktop/config.json", "The settings ($XDG_CONFIG_HOME in place of ~/.config)"},
        {"  ~/.local/share/tarvex-desktop/tarvex-desktop.log",
         "The log of runs with the window or the tray; emptied when it would pass 5 MB ($XDG_DATA_HOME in "
         "place of ~/.local/share)"},
        {"  ~/.config/tarvex-desktop/tokens.json",
         "The accounts' tokens when the desktop's keyring (Secret Service) cannot keep them; without a "
         "settings folder, in $XDG_RUNTIME_DIR/tarvex-desktop"},
        {"  ~/.config/tarvex-desktop/config.json.lock, tokens.json.lock",
         "Empty files that every writer of the file beside them locks; they can be removed while the app is not "
         "running"},
        {"  ~/.local/share/tarvex-desktop/listening.lock",
         "Held by a headless run with --listen or --for while it runs: a second such run refuses to start"},
        {"  ~/.cache/tarvex-desktop", "The window's cache ($XDG_CACHE_HOME in place of ~/.cache)"},
        {"  $XDG_RUNTIME_DIR/tarvex-desktop/listening.lock",
         "Held by a run while it listens, so that one computer streams one meeting; in the data folder when "
         "there is no runtime folder"},
    });
    out += "\n" + section("Keys", {
        {"  Ctrl+Q", "In the window: quit Corvale (as Quit in the tray's menu, for a desktop without a tray)"},
        {"  Ctrl+R", "In the window: load the web app again"},
    });
    out += "\n" + section("Exit codes", {
        {"  0", "The run did what it was asked: --pair connected, a --for session ran its time, the server ended "
                "the meeting, it was stopped by a signal, or it had nothing one-shot about it"},
        {"  1", "A one-shot run failed: the server refused the computer, the pairing code expired, the server "
                "could not be reached for two minutes, --pair had no pairing code (or, once approved, no "
                "welcome) for two minutes, a --for session's audio did not reach the server, the --listen session "
                "could not start, failed, captured nothing or could not tell the server; also a fault of the app, a "
                "wrong --listen or --for value, --for with nothing to listen to, settings that cannot be used, and a "
                "second listening run (another run holds listening.lock). The last line printed says why"},
        {"  2", "A wrong command line"},
        {"  129, 130, 143", "A second SIGHUP, SIGINT or SIGTERM before the stop began"},
    });
    return out;
}

// `env` is passed in rather than read here, so a caller can supply the environment.
Parsed parse_args(const std::vector<std::string_view>& arguments,
                  const std::function<std::optional<std::string>(const char*)>& env) {
    Parsed parsed;
    Args& args = parsed.args;
    std::vector<Id> seen;
    // Marks the result Wrong with the formatted usage text and hands back a copy for the caller to
    // return at once.
    const auto fail = [&parsed](std::string_view message) {
        parsed.kind = Parsed::Kind::Wrong;
        parsed.text = wrong(message);
        return parsed;
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view arg = arguments[i];
        if (!text::valid_utf8(arg)) return fail("invalid UTF-8 was detected");
        // Help and version win only if no earlier argument failed: "--help --bogus" prints help,
        // while "--bogus --help" is an error.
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
        // Only the first address-shaped argument is taken; a second one falls to the check below
        // and is refused as unexpected.
        if (!args.address && is_address(arg)) {
            args.address = std::string(arg);
            continue;
        }
        // Whatever is left must be a long option: "-x", a bare "--" and plain words are refused
        // here.
        if (!arg.starts_with("--") || arg.size() == 2) return fail(fmt::format("unexpected argument '{}' found", arg));

        const std::size_t eq = arg.find('=');
        // "--lang=es" gives the name "lang" with the value after "="; without "=" the whole rest
        // is the name.
        const std::string_view name = arg.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
        const auto option = std::find_if(std::begin(options), std::end(options),
                                         [&](const Option& o) { return o.name == name; });
        if (option == std::end(options)) return fail(fmt::format("unexpected argument '{}' found", arg));
        // A repeat is refused however each use is written, so "--lang=es --lang en" fails.
        if (std::find(seen.begin(), seen.end(), option->id) != seen.end())
            return fail(fmt::format("the argument '{}' cannot be used multiple times", shown(*option)));
        seen.push_back(option->id);

        if (option->value.empty()) {
            // A flag takes no "=" part at all: "--log=" is refused even though its value is empty.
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
            // A following option is not taken for a value: "--listen --pair" lacks the value. A
            // negative number ("--for -5") is a value, and a wrong one.
            const auto negative = [](std::string_view a) {
                return a.size() > 1 && a[0] == '-' && std::isdigit(static_cast<unsigned char>(a[1]));
            };
            // "--listen --pair" fails for lack of a value, "--for -5" takes "-5" and fails below,
            // and a lone "-" is a single character, so it is taken as a value.
            if (i + 1 >= arguments.size() ||
                (arguments[i + 1].starts_with("-") && arguments[i + 1].size() > 1 && !negative(arguments[i + 1])))
                return fail(fmt::format("a value is required for '{}' but none was supplied", shown(*option)));
            // The value's argument is consumed here, so the loop's own step moves past it.
            value = arguments[++i];
            if (!text::valid_utf8(value)) return fail("invalid UTF-8 was detected");
        }
        if (option->id == Id::For) {
            auto seconds = text::parse_u64(value);
            // A value that starts with "-" gets the above-zero message; any other value
            // `parse_u64` rejects gets the whole-number message instead.
            if (!seconds && value.starts_with("-"))
                return fail(fmt::format("invalid value '{}' for '{}': a number of seconds above zero", value, shown(*option)));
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
        // A value from the command line always wins over the environment.
        if (field->has_value()) continue;
        if (auto value = env(o.env)) {
            // Environment text gets the same UTF-8 check as the arguments, and the error names the
            // variable.
            if (!text::valid_utf8(*value))
                return fail(fmt::format("invalid UTF-8 was detected in {}", o.env));
            *field = std::move(value);
        }
    }
    return parsed;
}

}  // namespace tarvex::start
