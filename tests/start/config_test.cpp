#include "config.hpp"

#include <sys/resource.h>

#include <csignal>
#include <set>

#include <gtest/gtest.h>

#include "links.hpp"
#include "log.hpp"
#include "support.hpp"

namespace tarvex {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

using testing::Logged;

// The names in a folder.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

class ConfigLoad : public Logged {
protected:
    TempDir dir;
    fs::path file = dir / "config.json";
};

TEST_F(ConfigLoad, MissingFileGivesTheDefaultsSilently) {
    EXPECT_EQ(Config::load(file), Config{});
    EXPECT_EQ(logged(), "");
}

TEST_F(ConfigLoad, ReadsEveryKeyAndSkipsUnknownOnes) {
    testing::write_file(file, R"({
  "accounts": [
    {"name": "a", "server": "wss://a-api.corvale.app/desktop", "web": "https://a.corvale.app", "extra": [1, {"x": 2}]},
    {"name": "b", "server": "ws://localhost:8080/desktop", "web": "http://localhost:8080", "project": "p1"},
    {}
  ],
  "account": "b", "server": "myserver", "web": "https://w", "project": null, "lang": "es-AR",
  "screen": false, "autoListen": true, "mic": "Built-in", "other": {"screen": "x", "screen": 1}
})");
    Config expected;
    expected.accounts = {{"a", "wss://a-api.corvale.app/desktop", "https://a.corvale.app", std::nullopt},
                         {"b", "ws://localhost:8080/desktop", "http://localhost:8080", "p1"},
                         {"", "", "", std::nullopt}};
    expected.account = "b";
    expected.server = "myserver";
    expected.web = "https://w";
    expected.lang = "es-AR";
    expected.screen = false;
    expected.auto_listen = true;
    expected.mic = "Built-in";
    EXPECT_EQ(Config::load(file), expected);
    EXPECT_EQ(logged(), "");
}

TEST_F(ConfigLoad, ReadsAFileOfUpTo1MiBAndFollowsALinkToOne) {
    const std::string text = R"({"lang": "es"})";
    testing::write_file(dir / "elsewhere.json", text + std::string(config::largest_file - text.size(), ' '));
    fs::create_symlink(dir / "elsewhere.json", file);
    Config expected;
    expected.lang = "es";
    EXPECT_EQ(Config::load(file), expected);
    EXPECT_EQ(logged(), "");
}

TEST_F(ConfigLoad, NullLeavesAKeyUnset) {
    testing::write_file(file, R"({"account": null, "screen": null, "autoListen": null, "mic": null})");
    EXPECT_EQ(Config::load(file), Config{});
    EXPECT_EQ(logged(), "");
}

TEST_F(ConfigLoad, AnInvalidFileGivesTheDefaultsWithAWarning) {
    const char* cases[] = {
        "",
        "  \n\t ",
        "{",
        "[]",
        "42",
        R"({"accounts": null})",
        R"({"screen": "yes"})",
        R"({"autoListen": 1})",
        R"({"lang": 5})",
        R"({"accounts": [{"name": null}]})",
        R"({"accounts": [{"name": "a", "project": 3}]})",
        R"({"accounts": [["a", "b", "c"]]})",
        R"({"accounts": {}})",
        R"({"mic": "x", "mic": "x"})",
        R"({"other": 1, "other": 2})",
        R"({"accounts": [{"name": "a", "name": "a"}]})",
        R"({"lang": "es"} {})",
        R"({"lang": "es"} x)",
        "\xEF\xBB\xBF{}",
        R"({"account": "a", "accounts": [{"name": "a"}], "screen": 7})",
        R"({"accounts": [{"name": "a", "server": "ws://a/x\r\nX-Injected: 1"}]})",
        R"({"accounts": [{"name": "a", "server": "ws://a/b c"}]})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        testing::write_file(file, text);
        const std::size_t before = logged().size();
        EXPECT_EQ(Config::load(file), Config{});
        const std::string said = logged().substr(before);
        EXPECT_NE(said.find(" WARN tarvex_desktop::config: " + file.string() + " is not valid ("), std::string::npos)
            << said;
        EXPECT_NE(said.find("); using the defaults\n"), std::string::npos) << said;
    }
}

TEST_F(ConfigLoad, UnreadableFilesWarnThatTheyCannotBeRead) {
    testing::write_file(file, "{\"lang\": \"\xFF\"}");
    EXPECT_EQ(Config::load(file), Config{});
    EXPECT_NE(logged().find(" WARN tarvex_desktop::config: cannot read " + file.string() + " ("), std::string::npos)
        << logged();
    EXPECT_EQ(logged().find("is not valid"), std::string::npos);

    const fs::path folder = dir / "folder.json";
    fs::create_directory(folder);
    const std::size_t before = logged().size();
    EXPECT_EQ(Config::load(folder), Config{});
    EXPECT_NE(logged().substr(before).find("cannot read " + folder.string() + " ("), std::string::npos) << logged();
}

TEST(ConfigSave, WritesOnlyWhatIsSetInOrder) {
    EXPECT_EQ(*Config::to_json(Config{}), "{}");

    Config config;
    config.mic = "Mic \"1\"";
    config.auto_listen = false;
    config.account = "b";
    config.accounts = {{"a", "wss://a/desktop", "https://a", std::nullopt}, {"", "", "", "p"}};
    config.lang = "pt-BR";
    config.screen = true;
    EXPECT_EQ(*Config::to_json(config), R"({
  "accounts": [
    {
      "name": "a",
      "server": "wss://a/desktop",
      "web": "https://a"
    },
    {
      "name": "",
      "server": "",
      "web": "",
      "project": "p"
    }
  ],
  "account": "b",
  "lang": "pt-BR",
  "screen": true,
  "autoListen": false,
  "mic": "Mic \"1\""
})");
}

TEST(ConfigSave, ReadsBackEqual) {
    TempDir dir;
    Config config;
    config.accounts = {{"a", "wss://a/desktop", "https://a", "p"}, {"ñ", "ws://localhost/desktop", "http://x", std::nullopt}};
    config.account = "ñ";
    config.server = "s";
    config.web = "w";
    config.project = "p";
    config.lang = "es";
    config.screen = false;
    config.auto_listen = true;
    config.mic = "m\n";
    const fs::path file = dir / "sub" / "config.json";
    ASSERT_TRUE(Config::save(config, file).ok());
    EXPECT_EQ(Config::load(file), config);
    EXPECT_EQ(entries(dir / "sub"), (std::set<std::string>{"config.json", "config.json.lock"}));
    EXPECT_EQ(testing::mode_of(file), 0600u);
    EXPECT_EQ(testing::mode_of(dir / "sub"), 0700u);

    Config empty_accounts;
    empty_accounts.lang = "en";
    ASSERT_TRUE(Config::save(empty_accounts, file).ok());
    EXPECT_EQ(testing::read_file(file), "{\n  \"lang\": \"en\"\n}");
}

TEST(WriteAtomically, CreatesTheFoldersAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path file = dir / "a" / "b" / "tokens.json";
    ASSERT_TRUE(config::write_atomically(file, "one").ok());
    ASSERT_TRUE(config::write_atomically(file, "two").ok());
    EXPECT_EQ(testing::read_file(file), "two");
    EXPECT_EQ(testing::mode_of(file), 0600u);
    EXPECT_EQ(testing::mode_of(dir / "a"), 0700u);
    EXPECT_EQ(testing::mode_of(dir / "a" / "b"), 0700u);
    EXPECT_EQ(entries(dir / "a" / "b"), std::set<std::string>{"tokens.json"});
}

TEST(WriteAtomically, NeverWritesThroughALinkOrAnotherWritersFile) {
    TempDir dir;
    const fs::path file = dir / "config.json";
    // The names that an older version wrote through, left as links to a file of someone else.
    testing::write_file(dir / "victim", "untouched");
    for (const char* name : {"config.tmp", "config.json.tmp"}) fs::create_symlink(dir / "victim", dir / name);
    ASSERT_TRUE(config::write_atomically(file, "new").ok());
    EXPECT_EQ(testing::read_file(file), "new");
    EXPECT_EQ(testing::read_file(dir / "victim"), "untouched");
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"config.json", "config.tmp", "config.json.tmp", "victim"}));
}

TEST(WriteAtomically, FailuresLeaveTheOldFileWhole) {
    TempDir dir;
    const fs::path file = dir / "config.json";
    ASSERT_TRUE(config::write_atomically(file, "old").ok());

    // The temporary file cannot be opened: its name, longer than the file's, is too long.
    const fs::path long_name = dir / (std::string(250, 'n') + ".json");
    testing::write_file(long_name, "old");
    auto failed = config::write_atomically(long_name, "new");
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().message().starts_with("cannot write " + long_name.string() + ".tmp-"))
        << failed.error().message();
    EXPECT_EQ(failed.error().chain().size(), 2u);
    EXPECT_EQ(testing::read_file(long_name), "old");

    // The rename fails: a folder that is not empty stands where the file goes.
    const fs::path blocked = dir / "blocked.json";
    fs::create_directories(blocked / "inside");
    failed = config::write_atomically(blocked, "new");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "cannot replace " + blocked.string());
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));

    // The folder cannot be made: a file stands in its place.
    testing::write_file(dir / "plain", "x");
    failed = config::write_atomically(dir / "plain" / "config.json", "new");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "cannot create " + (dir / "plain").string());

    for (const char* path : {"", "/"}) {
        failed = config::write_atomically(path, "new");
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().text(), "a file needs a folder");
    }
}

TEST(WriteAtomically, AWriteThatStopsHalfWayLeavesTheOldFileWhole) {
    TempDir dir;
    const fs::path file = dir / "config.json";
    ASSERT_TRUE(config::write_atomically(file, "old content").ok());
    // In a child whose files may not grow past 4 bytes, the write of the temporary file fails.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto written = config::write_atomically(file, "a much longer new content");
        ::_exit(written.ok() ? 0 : written.error().chain().size() == 1 ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);  // the system's error itself, with no message of its own
    EXPECT_EQ(testing::read_file(file), "old content");
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"config.json"});  // the temporary file is gone
    ASSERT_TRUE(config::write_atomically(file, "next").ok());
    EXPECT_EQ(testing::read_file(file), "next");
}

TEST(ReadTokens, TakesOnlyAnObjectOfStrings) {
    TempDir dir;
    const fs::path file = dir / "tokens.json";
    using Map = std::map<std::string, std::string>;
    EXPECT_EQ(config::read_tokens(file), Map{});
    const std::pair<const char*, Map> cases[] = {
        {R"({"b": "2", "a": "1"})", {{"a", "1"}, {"b", "2"}}},
        {R"({"a": "1", "a": "3"})", {{"a", "3"}}},
        {"{}", {}},
        {R"({"a": "1", "b": null})", {}},
        {R"({"a": 1})", {}},
        {R"(["a"])", {}},
        {R"({"a": "1"} x)", {}},
        {"not json", {}},
        {"{\"a\": \"\xFF\"}", {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        testing::write_file(file, text);
        EXPECT_EQ(config::read_tokens(file), expected);
    }
}

// Changes environment variables for one test and puts them back.
class Env {
public:
    void set(const char* name, const char* value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~Env() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(PathsFind, FollowsTheXdgFoldersAndTheHome) {
    Env env;
    env.set("HOME", "/home/someone");
    env.set("XDG_CONFIG_HOME", nullptr);
    env.set("XDG_DATA_HOME", nullptr);
    env.set("XDG_CACHE_HOME", nullptr);
    EXPECT_EQ(*Paths::find(), (Paths{"/home/someone/.config/tarvex-desktop", "/home/someone/.local/share/tarvex-desktop",
                                     "/home/someone/.cache/tarvex-desktop"}));
    env.set("XDG_CONFIG_HOME", "/x/config");
    env.set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    env.set("XDG_CACHE_HOME", "/x/cache");
    EXPECT_EQ(*Paths::find(), (Paths{"/x/config/tarvex-desktop", "/home/someone/.local/share/tarvex-desktop",
                                     "/x/cache/tarvex-desktop"}));
    env.set("XDG_DATA_HOME", "/x/data");
    env.set("HOME", "");  // every folder is given: no home is needed
    EXPECT_EQ(*Paths::find(), (Paths{"/x/config/tarvex-desktop", "/x/data/tarvex-desktop", "/x/cache/tarvex-desktop"}));
}

TEST(TokenFile, IsInTheSettingsFolderElseInAPrivateFolder) {
    TempDir dir;
    Env env;
    EXPECT_EQ(*config::token_file(Paths{dir / "c", dir / "d"}), dir / "c" / "tokens.json");

    env.set("XDG_RUNTIME_DIR", dir.path().c_str());
    auto file = config::token_file(std::nullopt);
    ASSERT_TRUE(file.ok()) << file.error().text();
    EXPECT_EQ(*file, dir / "tarvex-desktop" / "tokens.json");
    EXPECT_EQ(testing::mode_of(dir / "tarvex-desktop"), 0700u);

    // A link in its place is not taken, wherever it points.
    TempDir other;
    fs::create_directory(other / "run");
    fs::create_directory_symlink(dir.path(), other / "run" / "tarvex-desktop");
    env.set("XDG_RUNTIME_DIR", (other / "run").c_str());
    file = config::token_file(std::nullopt);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().text(), (other / "run" / "tarvex-desktop").string() + " is not a folder of this user");
}

TEST(TokenFile, ThePrivateFolderIsMadePrivateWhenOursAndRefusedOtherwise) {
    TempDir dir;
    Env env;
    env.set("XDG_RUNTIME_DIR", dir.path().c_str());
    const fs::path folder = dir / "tarvex-desktop";
    fs::create_directory(folder);
    for (const unsigned mode : {0777u, 0755u, 01700u, 0500u}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        const auto file = config::token_file(std::nullopt);
        ASSERT_TRUE(file.ok()) << file.error().text();
        EXPECT_EQ(*file, folder / "tokens.json");
        EXPECT_EQ(testing::mode_of(folder), 0700u);
    }

    // A folder of another user is refused and left as it is.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        const auto file = config::token_file(std::nullopt);
        ASSERT_FALSE(file.ok());
        EXPECT_EQ(file.error().text(), folder.string() + " is not a folder of this user");
        EXPECT_EQ(testing::mode_of(folder), 0777u);
    }

    // So is a file in its place.
    fs::remove_all(folder);
    testing::write_file(folder, "x");
    const auto file = config::token_file(std::nullopt);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().text(), folder.string() + " is not a folder of this user");
}

TEST(AccountFor, MakesTheAccountOfAServer) {
    auto account = start::account_for("team-one", std::nullopt, std::string("p"));
    ASSERT_TRUE(account.ok());
    EXPECT_EQ(*account, (Account{"team-one", "wss://team-one-api.corvale.app/desktop", "https://team-one.corvale.app", "p"}));

    account = start::account_for("localhost:8080", std::string(" localhost:5180/ "), std::nullopt);
    ASSERT_TRUE(account.ok());
    EXPECT_EQ(*account, (Account{"localhost:8080", "ws://localhost:8080/desktop", "http://localhost:5180", std::nullopt}));

    // The built-in server keeps its own address, typed in any of its forms.
    for (const char* typed : {"wss://desktop.corvale.app", "https://desktop.corvale.app/", "wss://desktop.corvale.app/desktop"}) {
        account = start::account_for(typed, std::string("https://app.corvale.app"), std::nullopt);
        ASSERT_TRUE(account.ok()) << typed;
        EXPECT_EQ(account->server, "wss://desktop.corvale.app/desktop") << typed;
        EXPECT_EQ(links::former_sockets(account->server), std::vector<std::string>{"wss://desktop.corvale.tech/desktop"});
    }

    // --server, TARVEX_SERVER and the settings' "server" all come this way.
    account = start::account_for("ws://127.0.0.1:9/x\r\nX-Injected: 1", std::nullopt, std::nullopt);
    ASSERT_FALSE(account.ok());
    EXPECT_EQ(account.error().text(), "a server address cannot hold spaces or control characters");

    account = start::account_for("bad_name", std::nullopt, std::nullopt);
    ASSERT_FALSE(account.ok());
    EXPECT_EQ(account.error().text(),
              "“bad_name” is not the name of a Corvale: only letters, digits and dashes, as in acme.corvale.app.");
}

}  // namespace
}  // namespace tarvex
