// The start of the program: its command line, its output, exit codes and log file, run as a
// separate process in a home of its own; and the steps that make the run's Setup.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <glib.h>
#include <gtest/gtest.h>

#include "calls.hpp"
#include "child.hpp"
#include "links.hpp"
#include "config.hpp"
#include "options.hpp"
#include "sound.hpp"
#include "start.hpp"
#include "support.hpp"
#include "text.hpp"

namespace tarvex {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// ---- The command line, in this process ----

std::optional<std::string> no_env(const char*) { return std::nullopt; }

TEST(Options, ReadsEveryOption) {
    const auto parsed = start::parse_args({"--server", "s", "--web=w", "--app-url", "a", "--background", "--headless",
                                          "--pair", "--listen", " Zoom ", "--project=", "--lang", "es-AR", "--no-screen",
                                          "--for", "18446744073709551615", "--list-calls", "--log"},
                                         no_env);
    ASSERT_EQ(parsed.kind, start::Parsed::Kind::Run) << parsed.text;
    start::Args expected{"s", "w", "a", true, true, true, " Zoom ", "", "es-AR", true, 18446744073709551615ull, true, true};
    EXPECT_EQ(parsed.args, expected);
    EXPECT_EQ(start::parse_args({}, no_env).args, start::Args{});
}

TEST(Options, TakesOneAddressThatALauncherHandsOver) {
    for (std::string_view address : {"https://app.corvale.app/x?y#z", "corvale://localhost/join", "mailto:a@b",
                                     "file:///home/a/b"}) {
        const auto parsed = start::parse_args({"--background", address}, no_env);
        ASSERT_EQ(parsed.kind, start::Parsed::Kind::Run) << address << ": " << parsed.text;
        EXPECT_EQ(parsed.args.address, address);
        EXPECT_TRUE(parsed.args.background);
    }
}

TEST(Options, AddressesComeFromTheEnvironmentWhenNotGiven) {
    const auto env = [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "TARVEX_SERVER") return "from-env";
        if (std::string_view(name) == "TARVEX_APP_URL") return "http://localhost:5180";
        return std::nullopt;
    };
    auto parsed = start::parse_args({}, env);
    EXPECT_EQ(parsed.args.server, "from-env");
    EXPECT_EQ(parsed.args.web, std::nullopt);
    EXPECT_EQ(parsed.args.app_url, "http://localhost:5180");
    parsed = start::parse_args({"--server", "typed"}, env);
    EXPECT_EQ(parsed.args.server, "typed");
}

TEST(Options, RefusesWrongCommandLines) {
    const std::pair<std::vector<std::string_view>, std::string> cases[] = {
        // With what the first line says, where it matters to the user.
        {{"--bogus"}, "unexpected argument '--bogus' found"},
        {{"--for", "-5"}, "invalid value '-5' for '--for <SECONDS>': a number of seconds above zero"},
        {{"--for=-5"}, "invalid value '-5' for '--for <SECONDS>': a number of seconds above zero"},
        {{"--for", "ten"}, "invalid value 'ten' for '--for <SECONDS>': not a whole number"},
        {{"--listen"}, "a value is required for '--listen <APP|system>' but none was supplied"},
        {{"--listen", "--pair"}, "a value is required for '--listen <APP|system>' but none was supplied"},
        {{"--headless=1"}, "unexpected value '1' for '--headless' found"},
        {{"extra"}, "unexpected argument 'extra' found"},
        {{"-x"}, ""}, {{"server"}, ""}, {{"--server"}, ""}, {{"--for=0x10"}, ""}, {{"--for=+5"}, ""},
        {{"--for=1.5"}, ""}, {{"--for", ""}, ""}, {{"--for=18446744073709551616"}, ""}, {{"--pair=yes"}, ""},
        {{"--pair", "--pair"}, ""}, {{"--web=a", "--web=b"}, ""}, {{"--"}, ""}, {{"--server", "\xFF"}, ""}, {{"-hV"}, ""},
        // one address alone, and only an address
        {{"https://a", "https://b"}, ""}, {{":x"}, ""}, {{"1x:y"}, ""}, {{"x:"}, ""}, {{"./file"}, ""},
    };
    for (const auto& [args, said] : cases) {
        const auto parsed = start::parse_args(args, no_env);
        EXPECT_EQ(parsed.kind, start::Parsed::Kind::Wrong) << args[0];
        EXPECT_TRUE(parsed.text.starts_with("error: " + said)) << parsed.text;
        EXPECT_NE(parsed.text.find("\nUsage: tarvex-desktop [OPTIONS] [ADDRESS]\n"), std::string::npos) << parsed.text;
    }
    // What the user typed is quoted with its control characters shown, never sent to the terminal.
    const auto parsed = start::parse_args({"--listen", "zoom", "--b\x1b]0;gone\x07"}, no_env);
    EXPECT_EQ(parsed.text.find('\x1b'), std::string::npos) << parsed.text;
    EXPECT_EQ(parsed.text.find('\x07'), std::string::npos) << parsed.text;
    EXPECT_TRUE(parsed.text.starts_with("error: unexpected argument '--b\\u001b]0;gone\\u0007' found\n")) << parsed.text;
    // Help and version win when they come first.
    EXPECT_EQ(start::parse_args({"--help", "--bogus"}, no_env).kind, start::Parsed::Kind::Help);
    EXPECT_EQ(start::parse_args({"--pair", "-V"}, no_env).kind, start::Parsed::Kind::Version);
}

// ---- The Setup, in this process ----

class SetupTest : public testing::Logged {
protected:
    Result<tarvex::Setup> make(std::vector<std::string_view> arguments) {
        const auto parsed = start::parse_args(arguments, no_env);
        EXPECT_EQ(parsed.kind, start::Parsed::Kind::Run) << parsed.text;
        return start::make_setup(parsed.args, paths, env);
    }
    void settings(const std::string& text) { testing::write_file(paths.config_dir / "config.json", text); }

    TempDir dir;
    Paths paths{dir / "config", dir / "data"};
    start::Environment env{std::nullopt, std::nullopt, std::string("pt_BR.UTF-8"), "Studio.local"};
};

TEST_F(SetupTest, FillsTheSetupFromTheOptions) {
    auto setup = make({"--listen", " \tZoOM ", "--for", "18446744073709551", "--project", "p", "--app-url", "u"});
    ASSERT_TRUE(setup.ok()) << setup.error().text();
    EXPECT_EQ(setup->listen, "zoom");
    EXPECT_EQ(setup->for_ms, 18446744073709551000ull);
    EXPECT_EQ(setup->project, "p");
    EXPECT_EQ(setup->app_url, "u");
    EXPECT_EQ(setup->settings.lang, "pt-BR");
    EXPECT_EQ(setup->device_name, "Studio");
    EXPECT_EQ(setup->os, "linux");
    EXPECT_EQ(setup->version, "0.3.7");
    EXPECT_TRUE(setup->settings.screen);
    EXPECT_FALSE(setup->settings.auto_listen);
    EXPECT_EQ(setup->paths, paths);
    EXPECT_FALSE(setup->one_server);

    setup = make({"--for", "18446744073709552"});  // a thousandfold past the range saturates
    ASSERT_TRUE(setup.ok());
    EXPECT_EQ(setup->for_ms, 18446744073709551615ull);
}

TEST_F(SetupTest, RefusesARunThatCannotGoOn) {
    const std::string bad_listen = "--listen takes a call app (zoom, teams, meet, webex, slack, discord, browser) or system";
    const std::pair<std::vector<std::string_view>, std::string> cases[] = {
        {{"--listen", "skype"}, bad_listen},
        {{"--listen", ""}, bad_listen},
        {{"--listen", "  "}, bad_listen},
        {{"--listen", "zoom2"}, bad_listen},
        {{"--headless", "--listen", "skype"}, bad_listen},
        {{"--for", "0"}, "--for takes a number of seconds above zero"},
        {{"--headless", "--for", "0"}, "--for takes a number of seconds above zero"},
        {{"--headless", "--for", "30"},
         "--for needs --listen (or automatic listening in the settings): there is nothing to listen to"},
        {{"--headless", "--server=-bad"},
         "“-bad” is not the name of a Corvale: only letters, digits and dashes, as in acme.corvale.app."},
        // Said without the password.
        {{"--headless", "--server", "ws://me:secret@localhost:1"}, "a server address cannot carry a user name or password"},
    };
    for (const auto& [args, said] : cases) {
        auto setup = make(args);
        ASSERT_FALSE(setup.ok()) << args.back();
        EXPECT_EQ(setup.error().text(), said);
    }
    // Every call app whose row lets --listen take it, in any case and with white space around it.
    for (const auto& app : calls::apps()) {
        const std::string value = " " + text::ascii_upper(app.key) + " ";
        auto setup = make({"--listen", value.c_str()});
        ASSERT_EQ(setup.ok(), app.listen) << app.key;
        if (setup.ok()) {
            EXPECT_EQ(setup->listen, std::string(app.key));
        }
    }
    EXPECT_EQ(make({"--listen", "SYSTEM"})->listen, "system");
}

TEST_F(SetupTest, TheFlagsDecideQuittingAndTheWindow) {
    struct Case {
        std::vector<std::string_view> args;
        bool quit_when_done, show_window, pair, headless;
    };
    const Case cases[] = {
        {{}, false, true, false, false},
        {{"--headless", "--pair"}, true, false, true, true},
        {{"--headless", "--listen", "system", "--for", "30"}, true, false, false, true},
        {{"--headless", "--pair", "--for", "30"}, true, false, true, true},
        {{"--headless"}, false, false, false, true},
        {{"--pair"}, false, true, true, false},
        {{"--background", "--for", "30"}, false, false, false, false},
    };
    for (const Case& c : cases) {
        auto setup = make(c.args);
        ASSERT_TRUE(setup.ok());
        EXPECT_EQ(setup->quit_when_done, c.quit_when_done);
        EXPECT_EQ(setup->show_window, c.show_window);
        EXPECT_EQ(setup->pair, c.pair);
        EXPECT_EQ(setup->headless, c.headless);
    }
}

TEST_F(SetupTest, ChoosesTheAccountsAndTheCurrentOne) {
    const Account a{"a", "wss://a-api.corvale.app/desktop", "https://a.corvale.app", std::nullopt};
    const Account b{"b", "ws://localhost:8080/desktop", "http://localhost:8080", "p"};
    const std::string accounts = R"("accounts": [
        {"name": "a", "server": "wss://a-api.corvale.app/desktop", "web": "https://a.corvale.app"},
        {"name": "b", "server": "ws://localhost:8080/desktop", "web": "http://localhost:8080", "project": "p"}])";

    settings("{" + accounts + R"(, "account": "b"})");
    auto setup = make({});
    ASSERT_TRUE(setup.ok());
    EXPECT_EQ(setup->accounts, (std::vector<Account>{a, b}));
    EXPECT_EQ(setup->current, 1u);

    for (const char* current : {R"(, "account": "c")", R"(, "account": "B")", ""}) {
        settings("{" + accounts + current + "}");
        setup = make({});
        ASSERT_TRUE(setup.ok());
        EXPECT_EQ(setup->current, 0u) << current;
    }

    // --server: one account of its own, the saved ones unused; --web normalised.
    setup = make({"--server", "localhost:4455", "--web", "localhost:5180/"});
    ASSERT_TRUE(setup.ok());
    EXPECT_EQ(setup->accounts,
              (std::vector<Account>{{"localhost:4455", "ws://localhost:4455/desktop", "http://localhost:5180", std::nullopt}}));
    EXPECT_EQ(setup->current, 0u);
    EXPECT_TRUE(setup->one_server);

    // No saved account: headless takes the default account, the interface has none.
    settings(R"({"server": "team-one", "project": "q"})");
    const Account fallback{"team-one", "wss://team-one-api.corvale.app/desktop", "https://app.corvale.app", "q"};
    setup = make({"--headless"});
    ASSERT_TRUE(setup.ok());
    EXPECT_EQ(setup->accounts, std::vector<Account>{fallback});
    EXPECT_EQ(setup->current, 0u);
    EXPECT_EQ(setup->default_account, fallback);
    setup = make({});
    ASSERT_TRUE(setup.ok());
    EXPECT_TRUE(setup->accounts.empty());
    EXPECT_EQ(setup->current, std::nullopt);
    // --web without --server changes nothing.
    auto with_web = make({"--web", "http://elsewhere"});
    ASSERT_TRUE(with_web.ok());
    EXPECT_TRUE(with_web->accounts.empty());
    EXPECT_EQ(with_web->default_account, fallback);
}

// Accounts added to config.json by hand whose server address cannot be used: each is told of
// once, never with its user name or password, left out of the run and written back as it was.
TEST_F(SetupTest, SavedAccountsWhoseAddressCannotBeUsedAreToldOfOnceAndLeftOut) {
    const auto saved = [](const char* name, const char* server) {
        return Account{name, server, "https://a.corvale.app", std::nullopt};
    };
    const std::vector<Account> in_file = {
        saved("first", "wss://a-api.corvale.app/desktop"),
        saved("with a password", "ws://user:secret@host.example/desktop"),
        saved("with a space", "ws://host.example/b c"),
        saved("with a line end", "ws://host.example/x\r\nX-Injected: 1"),
        saved("of another scheme", "ftp://user:secret@files.example/desktop"),
        saved("empty", ""),
        saved("last", "ws://localhost:8080/desktop"),
    };
    struct Told {
        const char* name;
        std::string line;  // the record's text after the level and target
    } const told[] = {
        {"with a password", "the saved account \"with a password\" is left out: its server address "
                            "ws://host.example/desktop cannot be used (a server address cannot carry a user name or "
                            "password)"},
        {"with a space", "the saved account \"with a space\" is left out: its server address ws://host.example/b c "
                         "cannot be used (a server address cannot hold spaces or control characters)"},
        {"with a line end", "the saved account \"with a line end\" is left out: its server address "
                            "ws://host.example/x\\u000d\\u000aX-Injected: 1 cannot be used (a server address cannot "
                            "hold spaces or control characters)"},
        {"of another scheme", "the saved account \"of another scheme\" is left out: its server address "
                              "ftp://files.example/desktop cannot be used (\u201Cftp://files.example/desktop\u201D is "
                              "not the address of a Corvale.)"},
        {"empty", "the saved account \"empty\" is left out: its server address  cannot be used (" +
                      links::place("").error().message() + ")"},
    };
    Config config;
    config.accounts = in_file;
    config.account = "with a password";
    auto text = Config::to_json(config);
    ASSERT_TRUE(text.ok());
    settings(*text);

    for (const auto& arguments : {std::vector<std::string_view>{}, {"--headless"}}) {
        const std::size_t start = logged().size();
        auto setup = make(arguments);
        ASSERT_TRUE(setup.ok()) << setup.error().text();
        EXPECT_EQ(setup->accounts, (std::vector<Account>{in_file.front(), in_file.back()}));
        EXPECT_EQ(setup->current, 0u);  // the current one was left out
        ASSERT_EQ(setup->left_out.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(setup->left_out[i], (LeftOut{i + 1, in_file[i + 1]}));
        // Written back where they stood.
        EXPECT_EQ(config::with_left_out(setup->accounts, setup->left_out), in_file);

        const std::string said = logged().substr(start);
        for (const Told& t : told) {
            const std::string line = " WARN tarvex_desktop::config: " + t.line + "\n";
            EXPECT_NE(said.find(line), std::string::npos) << t.name << "\n" << said;
            EXPECT_EQ(said.find(line), said.rfind(line)) << "once: " << t.name;
        }
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 5) << said;
        EXPECT_EQ(said.find("secret"), std::string::npos) << said;
        EXPECT_EQ(said.find("user:"), std::string::npos) << said;
    }
}

// An account named after the address it was added with, by an older version, and an address
// with blanks around it: neither shows its password in the warning.
TEST_F(SetupTest, ALeftOutAccountIsToldWithoutTheUserPartOfItsNameOrOfASpacedAddress) {
    Config config;
    config.accounts = {Account{"user:secret@old.example", " ws://user:secret@old.example/desktop ", "https://a.corvale.app",
                               std::nullopt},
                       Account{"last", "ws://localhost:8080/desktop", "https://a.corvale.app", std::nullopt}};
    config.account = "last";
    auto text = Config::to_json(config);
    ASSERT_TRUE(text.ok());
    settings(*text);
    const std::size_t start = logged().size();
    auto setup = make({"--headless"});
    ASSERT_TRUE(setup.ok()) << setup.error().text();
    ASSERT_EQ(setup->left_out.size(), 1u);
    const std::string said = logged().substr(start);
    EXPECT_NE(said.find("the saved account \"old.example\" is left out: its server address ws://old.example/desktop "
                        "cannot be used"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("secret"), std::string::npos) << said;
}

TEST_F(SetupTest, ASettingsServerThatIsNoAddressEndsEveryRun) {
    settings(R"({"server": "bad_name"})");
    for (const auto& args : {std::vector<std::string_view>{}, {"--server", "localhost:4455"}, {"--headless"}}) {
        auto setup = make(args);
        ASSERT_FALSE(setup.ok());
        EXPECT_EQ(setup.error().text(),
                  "“bad_name” is not the name of a Corvale: only letters, digits and dashes, as in acme.corvale.app.");
    }
}

TEST_F(SetupTest, TakesTheChoicesOfTheSettings) {
    settings(R"({"lang": "es", "mic": "USB", "screen": false, "autoListen": true})");
    auto setup = make({});
    ASSERT_TRUE(setup.ok());
    EXPECT_EQ(setup->settings.lang, "es");
    EXPECT_EQ(setup->settings.mic, "USB");
    EXPECT_FALSE(setup->settings.screen);
    EXPECT_TRUE(setup->settings.auto_listen);
    EXPECT_EQ(setup->config.settings.lang, "es");

    setup = make({"--lang", "en-GB"});
    ASSERT_TRUE(setup.ok());
    EXPECT_EQ(setup->settings.lang, "en-GB");

    EXPECT_TRUE(setup->for_run.contains("lang"));

    settings(R"({"screen": true})");
    setup = make({"--no-screen"});
    ASSERT_TRUE(setup.ok());
    EXPECT_FALSE(setup->settings.screen);
    EXPECT_TRUE(setup->for_run.contains("screen"));
    EXPECT_FALSE(setup->for_run.contains("lang"));

    // A tag the server could not take, from wherever it comes, is "en".
    setup = make({"--lang", "es AR"});
    ASSERT_TRUE(setup.ok());
    EXPECT_EQ(setup->settings.lang, "en");
    settings(R"({"lang": "es_AR"})");
    setup = make({});
    ASSERT_TRUE(setup.ok());
    EXPECT_EQ(setup->settings.lang, "en");
    // A huge one is cut to the whole subtags that fit: never sent whole.
    setup = make({"--lang", "es-AR-" + std::string(100'000, 'x')});
    ASSERT_TRUE(setup.ok());
    EXPECT_EQ(setup->settings.lang, "es-AR");

    // Automatic listening gives a headless --for run something to listen to.
    settings(R"({"autoListen": true})");
    EXPECT_TRUE(make({"--headless", "--for", "30"}).ok());

    // No folders: the defaults, and the language of the locale.
    env.locale = std::nullopt;
    auto parsed = start::parse_args({}, no_env);
    setup = start::make_setup(parsed.args, std::nullopt, env);
    ASSERT_TRUE(setup.ok());
    EXPECT_EQ(setup->config, Config{});
    EXPECT_EQ(setup->paths, std::nullopt);
    EXPECT_EQ(setup->settings.lang, "en");
    EXPECT_TRUE(setup->settings.screen);
}

TEST(Colours, OnlyOnATerminalThatShowsThem) {
    struct Case {
        bool terminal;
        std::optional<std::string> term, no_color;
        bool coloured;
    };
    const Case cases[] = {
        {true, "xterm-256color", std::nullopt, true},
        {true, std::nullopt, std::nullopt, true},
        {true, "xterm", "", true},
        {true, "xterm", "\xFF", true},  // not a value: as if unset
        {true, "xterm", "1", false},
        {true, "xterm", "0", false},  // any value at all
        {true, "dumb", std::nullopt, false},
        {false, "xterm-256color", std::nullopt, false},  // a pipe: a script or a file reads it
    };
    for (const Case& c : cases) {
        start::Environment env;
        env.terminal = c.terminal;
        env.term = c.term;
        env.no_color = c.no_color;
        EXPECT_EQ(start::colours(env), c.coloured)
            << "terminal " << c.terminal << ", TERM " << c.term.value_or("(unset)") << ", NO_COLOR "
            << c.no_color.value_or("(unset)");
    }
}

TEST(DeviceName, ComesFromTheHostName) {
    const std::pair<std::string, std::string> cases[] = {
        {"Studio.local", "Studio"},  {"Studio.LOCAL", "Studio.LOCAL"}, {" .local", "Computer"},
        {"", "Computer"},            {" box \t", "box"},               {"a.local.local", "a.local"},
        {"caf\xE9", "caf\xEF\xBF\xBD"},
    };
    for (const auto& [host, name] : cases) EXPECT_EQ(start::device_name(host), name) << host;
}

class Logging : public testing::Logged {};

TEST_F(Logging, TakesTheRecordsOfTheLibrariesToo) {
    // In a child, since GLib takes its writer once per process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        start::forward_library_logs();
        g_log("Gtk", G_LOG_LEVEL_WARNING, "a widget went astray");
        g_log("GLib-GIO", G_LOG_LEVEL_MESSAGE, "a message");
        ::_exit(0);
    }
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    EXPECT_NE(logged().find("Z  WARN Gtk: a widget went astray\n"), std::string::npos) << logged();
    EXPECT_NE(logged().find("Z  INFO GLib-GIO: a message\n"), std::string::npos) << logged();
}

// ---- The program ----

// "2026-03-01T09:05:07.123456Z " at the start of a record.
bool starts_with_a_time(std::string_view record) {
    constexpr std::string_view form = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    if (record.size() < form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i)
        if (form[i] == 'd' ? !(record[i] >= '0' && record[i] <= '9') : record[i] != form[i]) return false;
    return true;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        out.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return out;
}

// Every run of white space made one space.
std::string flattened(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    return out;
}

// The first column of the README's table of exit codes, row by row ("130, 143" is one row).
std::vector<std::string> readme_exit_codes() {
    const std::string readme = testing::read_file(fs::path(TARVEX_SOURCE_DIR) / "README.md");
    std::vector<std::string> codes;
    bool in_table = false;
    for (std::string_view line : lines(readme)) {
        if (line.starts_with("| exit code |")) {
            in_table = true;
            continue;
        }
        if (!in_table) continue;
        if (!line.starts_with("|")) break;
        const std::string_view first = text::trim(line.substr(1, line.find('|', 1) - 1));
        if (first.starts_with("---")) continue;
        codes.emplace_back(first);
    }
    EXPECT_FALSE(codes.empty()) << "the README has no table of exit codes";
    return codes;
}

class Program : public ::testing::Test {
protected:
    // A run in a home of its own, with no display, no sound server and no D-Bus session.
    testing::Ran run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
        return testing::run_program(TARVEX_BINARY, args, environment(std::move(extra)));
    }
    // The same run with its output on a terminal.
    testing::Ran terminal_run(const std::vector<std::string>& args, std::map<std::string, std::string> extra) {
        return testing::run_in_terminal(TARVEX_BINARY, args, environment(std::move(extra)));
    }
    // The runs' environment, with `extra` over it; a value "\x01unset" takes the variable out.
    std::map<std::string, std::string> environment(std::map<std::string, std::string> extra) const {
        std::map<std::string, std::string> env = {
            {"HOME", home.path().string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"PULSE_SERVER", "unix:" + (home / "no-pulse").string()},
            {"PATH", "/usr/bin:/bin"},
        };
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env[name] = value;
        for (auto& [k, v] : extra) env[k] = v;
        for (auto it = env.begin(); it != env.end();) it = it->second == "\x01unset" ? env.erase(it) : std::next(it);
        return env;
    }
    fs::path log_file() const { return home / "data" / "tarvex-desktop" / "tarvex-desktop.log"; }
    void settings(const std::string& text) { testing::write_file(home / "config" / "tarvex-desktop" / "config.json", text); }

    static std::string start_line(const std::string& account) {
        return " INFO tarvex_desktop: tarvex-desktop 0.3.7 on linux, account " + account + "\n";
    }

    TempDir home;
};

TEST_F(Program, PrintsItsHelpAndVersion) {
    for (const char* flag : {"--help", "-h"}) {
        const auto ran = run({flag});
        EXPECT_EQ(ran.code, 0);
        EXPECT_EQ(ran.err, "");
        EXPECT_TRUE(ran.out.starts_with("Corvale's desktop app: listens to your calls in Zoom, Teams or Meet and streams\n"))
            << ran.out;
        for (std::string_view line : lines(ran.out)) EXPECT_LE(text::code_points(line), 80u) << line;
        // Read as one text: a long entry may go on over several lines.
        const std::string flat = flattened(ran.out);
        for (const char* part :
             {"Corvale's desktop app: listens to your calls in Zoom, Teams or Meet and streams them to Corvale, where "
              "Ondrael follows them and talks only to you Usage: tarvex-desktop [OPTIONS] [ADDRESS]",
              "--server <URL>", "[env: TARVEX_SERVER]", "--web <URL>", "[env: TARVEX_WEB]", "--app-url <URL>",
              "[env: TARVEX_APP_URL]", "--listen <APP|system>", "--for <SECONDS>", "--list-calls", "--log",
              "-V, --version", "Detailed logs", "Environment: TARVEX_SERVER", "TARVEX_LOG", "info,tarvex_desktop::net=debug",
              "NO_COLOR", "TERM=dumb", "Files: ~/.config/tarvex-desktop/config.json",
              "~/.local/share/tarvex-desktop/tarvex-desktop.log", "tokens.json", "~/.cache/tarvex-desktop",
              "config.json.lock, tokens.json.lock", "~/.local/share/tarvex-desktop/listening.lock",
              "Keys: Ctrl+Q In the window: quit Corvale", "Exit codes: 0",
              "Listen as soon as possible: to a call app's call (zoom, teams, meet, webex, slack, discord, "
              "browser) once one is found, or to the whole computer (system) right away"})
            EXPECT_NE(flat.find(part), std::string::npos) << part << "\n" << ran.out;
        // The exit codes are those of the README's table, in its order.
        const std::string codes = flat.substr(flat.find("Exit codes:"));
        std::size_t at = 0;
        for (const std::string& code : readme_exit_codes()) {
            at = codes.find(" " + code + " ", at);
            EXPECT_NE(at, std::string::npos) << code << " is missing from the help, or out of order: " << codes;
        }
    }
    for (const char* flag : {"--version", "-V"}) {
        const auto ran = run({flag});
        EXPECT_EQ(ran.code, 0);
        EXPECT_EQ(ran.out, "tarvex-desktop 0.3.7\n");
        EXPECT_EQ(ran.err, "");
    }
    EXPECT_FALSE(fs::exists(home / "data"));
}

// Which command lines are wrong, and what is said of each, is Options' table; here, that the
// program says it whole on standard error and does nothing else.
TEST_F(Program, AWrongCommandLineEndsWithCodeTwo) {
    const auto ran = run({"--headless", "--for", "ten"});
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(ran.err.starts_with("error: invalid value 'ten' for '--for <SECONDS>': not a whole number")) << ran.err;
    EXPECT_EQ(ran.err, start::parse_args({"--headless", "--for", "ten"}, no_env).text);
    EXPECT_FALSE(fs::exists(home / "data"));  // nothing else happened
}

// Which runs cannot go on, and why, is SetupTest's table; here, that the program says why on
// standard error and in its log, and ends with code 1.
TEST_F(Program, RunErrorsAreLoggedAndSaidOnStandardError) {
    settings(R"({"server": "localhost:1"})");
    // The password goes nowhere: not into the start line, the account or the log.
    const std::string text = "a server address cannot carry a user name or password";
    const auto headless = run({"--headless", "--server", "ws://me:secret@localhost:1"}, {{"NO_COLOR", "1"}});
    EXPECT_EQ(headless.code, 1);
    EXPECT_EQ(headless.err, "tarvex-desktop: " + text + "\n");
    EXPECT_NE(headless.out.find(" ERROR tarvex_desktop: " + text + "\n"), std::string::npos) << headless.out;
    EXPECT_EQ(headless.out.find("secret"), std::string::npos) << headless.out;
    EXPECT_FALSE(fs::exists(log_file()));  // headless runs log to standard output only

    // A settings server that is no address ends even --server runs; --list-calls reads no settings.
    settings(R"({"server": "bad_name"})");
    auto ran = run({"--server", "localhost:4455"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err,
              "tarvex-desktop: “bad_name” is not the name of a Corvale: only letters, digits and dashes, as in "
              "acme.corvale.app.\n");
    EXPECT_NE(testing::read_file(log_file()).find(" ERROR tarvex_desktop: “bad_name” is not the name"), std::string::npos);
    ran = run({"--list-calls"});
    EXPECT_EQ(ran.err.find("bad_name"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find("“"), std::string::npos) << ran.err;
}

TEST_F(Program, ListsNoCallsAndTouchesNoFile) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PulseAudio (PULSE_SERVER is not set)";
    // A server of its own: the test run's is shared with tests whose stand-in calls record.
    const testing::PrivatePulse pulse;
    ASSERT_TRUE(pulse.up());
    const auto ran = run({"--list-calls", "--for", "0", "--listen", "skype"}, {{"PULSE_SERVER", pulse.server()}});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "No calls going on.\n");
    EXPECT_EQ(ran.err, "");
    EXPECT_FALSE(fs::exists(home / "data"));
}

TEST_F(Program, WritesItsLogFile) {
    const auto ran = run({"--listen", "zoom"}, {{"DISPLAY", "\x01unset"}});
    EXPECT_EQ(ran.out, "");  // the records went to the file
    const std::string log = testing::read_file(log_file());
    ASSERT_TRUE(log.starts_with("--- tarvex-desktop 0.3.7 started\n")) << log;
    const std::string first = log.substr(log.find('\n') + 1, log.find('\n', log.find('\n') + 1) - log.find('\n'));
    EXPECT_TRUE(starts_with_a_time(first)) << first;
    EXPECT_EQ(first.substr(27), " " + start_line("none yet")) << first;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);  // never colours in the file
    EXPECT_EQ(testing::mode_of(log_file()), 0600u);
    EXPECT_EQ(testing::mode_of(home / "data" / "tarvex-desktop"), 0700u);

    // A second run adds to it.
    run({});
    const std::string again = testing::read_file(log_file());
    EXPECT_TRUE(again.starts_with(log));
    EXPECT_NE(again.find("--- tarvex-desktop 0.3.7 started\n", log.size()), std::string::npos);
}

TEST_F(Program, KeepsItsLogFileUnderTheLimitAndPrivate) {
    const std::string started = "--- tarvex-desktop 0.3.7 started\n";
    const std::size_t room = start::log_limit - started.size();  // what leaves room for the start line only

    // An older file open to others, with room to grow: added to, and made private.
    testing::write_file(log_file(), std::string(4'000'000, 'x'));
    fs::permissions(log_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
    run({});
    std::string log = testing::read_file(log_file());
    EXPECT_EQ(log.substr(0, 4'000'000), std::string(4'000'000, 'x'));
    EXPECT_EQ(log.substr(4'000'000, started.size()), started);
    EXPECT_EQ(testing::mode_of(log_file()), 0600u);

    // No room for the start line: emptied at the start.
    testing::write_file(log_file(), std::string(room + 1, 'x'));
    run({});
    log = testing::read_file(log_file());
    EXPECT_TRUE(log.starts_with(started)) << log.substr(0, 40);
    EXPECT_LT(log.size(), 1000u);

    // Room for the start line only: emptied by the first record, while the app runs.
    testing::write_file(log_file(), std::string(room, 'x'));
    run({});
    log = testing::read_file(log_file());
    EXPECT_TRUE(starts_with_a_time(log)) << log.substr(0, 40);
    EXPECT_NE(log.find(start_line("none yet")), std::string::npos) << log;
    EXPECT_EQ(log.find("xxxxxxxx"), std::string::npos);
    EXPECT_LT(log.size(), 1000u);
}

TEST_F(Program, TheLogIsNeverWrittenThroughALinkNorMakesAnotherFilePrivate) {
    // A link planted in its place, to a file that others read: refused, and left untouched.
    const fs::path victim = home / "victim";
    testing::write_file(victim, "theirs");
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::create_directories(log_file().parent_path());
    fs::create_symlink(victim, log_file());
    auto ran = run({}, {{"NO_COLOR", "1"}});
    EXPECT_EQ(ran.err.substr(0, ran.err.find('\n') + 1),
              "tarvex-desktop: no log file: cannot open " + log_file().string() +
                  ": it is a link, and the log is never written through one\n");
    EXPECT_NE(ran.out.find(start_line("none yet")), std::string::npos) << ran.out;
    EXPECT_EQ(testing::read_file(victim), "theirs");
    EXPECT_EQ(testing::mode_of(victim), 0644u);
    fs::remove(log_file());

    // Nor into what is not a regular file of this user, in a folder of this user: a device
    // (made only where the tests run as root), another user's file or folder, which all keep
    // what they were.
    if (::geteuid() != 0) GTEST_SKIP() << "devices and other users' files need root";
    const std::string not_ours = "tarvex-desktop: no log file: cannot open " + log_file().string() +
                                 ": it is not a regular file of this user\n";
    ASSERT_EQ(::mknod(log_file().c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << std::strerror(errno);  // a null device
    ASSERT_EQ(::chmod(log_file().c_str(), 0666), 0);
    ran = run({});
    EXPECT_EQ(ran.err.substr(0, ran.err.find('\n') + 1), not_ours);
    EXPECT_EQ(testing::mode_of(log_file()), 0666u);
    fs::remove(log_file());

    testing::write_file(log_file(), "");
    ASSERT_EQ(::chmod(log_file().c_str(), 0666), 0);
    ASSERT_EQ(::chown(log_file().c_str(), 65534, 65534), 0);
    ran = run({});
    EXPECT_EQ(ran.err.substr(0, ran.err.find('\n') + 1), not_ours);
    EXPECT_EQ(testing::mode_of(log_file()), 0666u);
    EXPECT_EQ(testing::read_file(log_file()), "");
    fs::remove(log_file());

    ASSERT_EQ(::chown(log_file().parent_path().c_str(), 65534, 65534), 0);
    ran = run({});
    EXPECT_EQ(ran.err.substr(0, ran.err.find('\n') + 1),
              "tarvex-desktop: no log file: cannot open " + log_file().string() + ": " +
                  log_file().parent_path().string() + " is not a folder of this user\n");
    EXPECT_FALSE(fs::exists(log_file()));
    EXPECT_NE(ran.out.find(start_line("none yet")), std::string::npos) << ran.out;
}

// A FIFO where the log goes would hold the start until someone read it: the run goes on at
// once without a log file.
TEST_F(Program, AFifoWhereTheLogGoesDoesNotHoldTheStart) {
    fs::create_directories(log_file().parent_path());
    ASSERT_EQ(::mkfifo(log_file().c_str(), 0600), 0);
    testing::Child child({}, environment({{"NO_COLOR", "1"}, {"DISPLAY", "\x01unset"}}));
    // The run without a display ends by itself at once; a held start would never get there.
    EXPECT_EQ(child.exit_code(std::chrono::seconds(30)), 1) << child.output();
    EXPECT_NE(child.output().find("tarvex-desktop: no log file: cannot open " + log_file().string() +
                                  ": it is not a regular file of this user\n"),
              std::string::npos)
        << child.output();
    EXPECT_TRUE(fs::is_fifo(log_file()));
}

TEST_F(Program, ALogFileThatCannotBeMadeSendsTheRecordsToStandardOutput) {
    testing::write_file(home / "data" / "tarvex-desktop", "a file where the folder should be");
    const auto ran = run({}, {{"NO_COLOR", "1"}});
    EXPECT_TRUE(ran.err.starts_with("tarvex-desktop: no log file: cannot create " + (home / "data" / "tarvex-desktop").string() +
                                    ": "))
        << ran.err;
    EXPECT_NE(ran.out.find(start_line("none yet")), std::string::npos) << ran.out;
}

// Which terminals show colours is Colours' table; here, that the program asks the terminal
// and the environment it runs in.
TEST_F(Program, ColoursRecordsOnlyOnATerminalThatShowsThem) {
    struct Case {
        bool terminal;
        std::map<std::string, std::string> env;
        bool coloured;
    };
    const Case cases[] = {
        {true, {{"TERM", "xterm-256color"}}, true},
        {true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
        {false, {{"TERM", "xterm-256color"}}, false},  // a pipe: a script or a file reads it
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> env = c.env;
        const auto ran = c.terminal ? terminal_run({"--headless", "--for", "0"}, env) : run({"--headless", "--for", "0"}, env);
        const std::string& out = ran.out;
        EXPECT_EQ(ran.code, 1);
        EXPECT_NE(out.find("--for takes a number of seconds above zero"), std::string::npos) << out;
        EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.coloured)
            << "terminal " << c.terminal << ", TERM " << env["TERM"] << ": " << out;
    }
}

TEST_F(Program, TheLogFilterVariableReplacesTheFilterWhenValid) {
    // Each run logs a warning of tarvex_desktop::config (the settings) and an error of
    // tarvex_desktop (the --server value).
    settings("[]");
    struct Case {
        std::vector<std::string> args;
        const char* filter;
        bool warn, error;
    };
    // Which values are filters is the log's own table; here, only that the program uses one.
    const Case cases[] = {
        // Valid: it replaces the filter whole, also over --log's.
        {{"--log"}, "tarvex_desktop::config=warn", true, false},
        // Not valid: the default stays, and nothing is said of it.
        {{}, "not a filter", true, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        for (const char* a : {"--headless", "--server", "bad_name"}) args.push_back(a);
        std::map<std::string, std::string> env{{"NO_COLOR", "1"}};
        if (c.filter) env["TARVEX_LOG"] = c.filter;
        const auto ran = run(args, env);
        SCOPED_TRACE(c.filter ? c.filter : "(unset)");
        EXPECT_EQ(ran.code, 1);
        EXPECT_TRUE(ran.err.starts_with("tarvex-desktop: “bad_name” is not the name of a Corvale")) << ran.err;
        EXPECT_EQ(ran.out.find(" ERROR tarvex_desktop: “bad_name”") != std::string::npos, c.error) << ran.out;
        EXPECT_EQ(ran.out.find("  WARN tarvex_desktop::config: ") != std::string::npos, c.warn) << ran.out;
    }
}

// Which account is the current one is SetupTest's table; here, that the program reads the
// settings and the environment for it and names it in its start line (a run without a saved
// account names none: WritesItsLogFile).
TEST_F(Program, TheStartLineNamesTheCurrentAccount) {
    const std::string accounts = R"({"accounts": [
        {"name": "a", "server": "wss://a-api.corvale.app/desktop", "web": "https://a.corvale.app"},
        {"name": "b", "server": "ws://localhost:8080/desktop", "web": "http://localhost:8080"}])";
    const std::tuple<std::string, std::map<std::string, std::string>, std::string> cases[] = {
        {accounts + R"(, "account": "b"})", {}, "ws://localhost:8080/desktop"},
        {"{}", {{"TARVEX_SERVER", "localhost:4455"}}, "ws://localhost:4455/desktop"},
    };
    for (const auto& [text, env, account] : cases) {
        SCOPED_TRACE(account);
        settings(text);
        auto with = env;
        with["NO_COLOR"] = "1";
        const auto ran = run({"--headless"}, with);
        EXPECT_NE(ran.out.find(start_line(account)), std::string::npos) << ran.out;
    }
}

TEST_F(Program, AnInvalidSettingsFileIsReportedAndTheRunGoesOn) {
    settings(R"({"screen": "yes"})");
    const auto ran = run({"--headless"}, {{"NO_COLOR", "1"}});
    const std::string path = (home / "config" / "tarvex-desktop" / "config.json").string();
    EXPECT_NE(ran.out.find(" WARN tarvex_desktop::config: " + path + " is not valid ("), std::string::npos) << ran.out;
    const auto fallback = start::account_for(start::default_server, std::string(start::default_web), std::nullopt);
    ASSERT_TRUE(fallback.ok());
    EXPECT_NE(ran.out.find(start_line(fallback->server)), std::string::npos) << ran.out;
}

TEST_F(Program, WithoutAHomeNothingIsRemembered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as a user that has no home";
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"NO_COLOR", "1"},
                                              {"PULSE_SERVER", "unix:/nonexistent/pulse"}};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env[name] = value;
    // A user id that the password database does not know.
    const auto ran = testing::run_program(TARVEX_BINARY, {}, env, 54321);
    ASSERT_NE(ran.code, 125) << "could not change the user";
    EXPECT_TRUE(ran.err.starts_with(
        "tarvex-desktop: there is no home folder to keep Corvale's settings in; nothing will be remembered\n"))
        << ran.err;
    EXPECT_NE(ran.out.find(start_line("none yet")), std::string::npos) << ran.out;
}

}  // namespace
}  // namespace tarvex
