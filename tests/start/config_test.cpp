/*
 * Tests loading, saving and locating the settings file, plus a few helpers around it. Loading must
 * fall back to the defaults on any bad input, logging one warning. Saving must write only what is
 * set, keep unknown keys with their original number text, and set aside a file that was changed by
 * hand since it was read. The editing tests pass one std::optional<std::string> seen from load to
 * every later save, which is how a save knows what was on disk when the app last looked. Other
 * tests cover the token map reader, the XDG folder lookup, the private token folder's owner and
 * mode rules, and building an account from a typed server.
 */
#include "config.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <random>
#include <set>
#include <thread>

#include <sys/wait.h>

#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "files.hpp"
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
    // A std::set lets tests compare a folder's contents whatever order directory_iterator yields
    // them in.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Each test gets its own temporary folder; file is declared after dir because members are
// initialized in declaration order, so dir exists when file is built from it.
class ConfigLoad : public Logged {
protected:
    TempDir dir;
    fs::path file = dir / "config.json";
};

TEST_F(ConfigLoad, MissingFileGivesTheDefaultsSilently) {
    // A missing file is not an error: load returns a default Config and logs nothing.
    EXPECT_EQ(Config::load(file), Config{});
    EXPECT_EQ(logged(), "");
}

TEST_F(ConfigLoad, ReadsEveryKeyAndKeepsUnknownOnesAsTheyAre) {
    // Covers every known key, unknown keys at the top level and inside an account, and an empty
    // account object, which reads as empty strings. The duplicate "screen" inside "other" is
    // accepted because unknown values are kept as text, not checked key by key.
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
    // Unknown values compare as compact JSON text, with the file's whitespace removed.
    expected.accounts[0].unknown = {{"extra", R"([1,{"x":2}])"}};
    // A duplicate key inside an unknown value survives as written, unlike duplicate top-level
    // keys, which the invalid-file cases reject.
    expected.unknown = {{"other", R"({"screen":"x","screen":1})"}};
    expected.account = "b";
    expected.server = "myserver";
    expected.web = "https://w";
    // For the comparison to hold, the expected settings must also count as given, because load
    // records each settings key it read.
    expected.keep(Settings{.lang = "es-AR", .screen = false, .auto_listen = true, .mic = "Built-in"});
    EXPECT_EQ(Config::load(file), expected);
    EXPECT_EQ(logged(), "");
}

TEST_F(ConfigLoad, ReadsAFileOfUpTo1MiBAndFollowsALinkToOne) {
    const std::string text = R"({"lang": "es"})";
    // Pads the JSON with spaces to exactly config::largest_file bytes, so a file at the limit must
    // still load. For example, the 14-byte text gets largest_file minus 14 spaces.
    testing::write_file(dir / "elsewhere.json", text + std::string(config::largest_file - text.size(), ' '));
    // config.json is a symlink to the padded file, so load must read through the link.
    fs::create_symlink(dir / "elsewhere.json", file);
    Config expected;
    expected.settings.lang = "es";
    // given records that lang came from the file.
    expected.given.insert("lang");
    EXPECT_EQ(Config::load(file), expected);
    EXPECT_EQ(logged(), "");
}

TEST_F(ConfigLoad, NullLeavesAKeyUnset) {
    testing::write_file(file, R"({"account": null, "screen": null, "autoListen": null, "mic": null})");
    // null for these keys means the same as leaving them out, so the result equals the defaults
    // and nothing is logged.
    EXPECT_EQ(Config::load(file), Config{});
    EXPECT_EQ(logged(), "");
}

TEST_F(ConfigLoad, AnInvalidFileGivesTheDefaultsWithAWarning) {
    // Every case must give the defaults plus a warning naming the file. The cases are empty and
    // blank text, wrong top-level types, wrong value types, accounts that are not objects,
    // duplicate keys even with equal values, trailing content, bytes before the brace, and a wrong
    // type placed after valid keys.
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
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        testing::write_file(file, text);
        // The fixture's log grows across the loop, so only the part written for this case is
        // checked.
        const std::size_t before = logged().size();
        EXPECT_EQ(Config::load(file), Config{});
        const std::string said = logged().substr(before);
        // The two halves of the warning are checked separately because the reason in the
        // parentheses differs from case to case.
        EXPECT_NE(said.find(" WARN tarvex_desktop::config: " + file.string() + " is not valid ("), std::string::npos)
            << said;
        EXPECT_NE(said.find("); using the defaults\n"), std::string::npos) << said;
    }
}

TEST_F(ConfigLoad, UnreadableFilesWarnThatTheyCannotBeRead) {
    // Text that cannot be decoded gives a "cannot read" warning rather than "is not valid", so the
    // two kinds of failure are logged differently.
    testing::write_file(file, "{\"lang\": \"\xFF\"}");
    EXPECT_EQ(Config::load(file), Config{});
    EXPECT_NE(logged().find(" WARN tarvex_desktop::config: cannot read " + file.string() + " ("), std::string::npos)
        << logged();
    EXPECT_EQ(logged().find("is not valid"), std::string::npos);

    // A folder at the path cannot be read either, and it also falls back to the defaults.
    const fs::path folder = dir / "folder.json";
    fs::create_directory(folder);
    const std::size_t before = logged().size();
    EXPECT_EQ(Config::load(folder), Config{});
    EXPECT_NE(logged().substr(before).find("cannot read " + folder.string() + " ("), std::string::npos) << logged();
}

TEST(ConfigSave, WritesOnlyWhatIsSetInOrder) {
    // A Config with nothing set serializes to an empty object.
    EXPECT_EQ(*Config::to_json(Config{}), "{}");

    // Fields are set in a different order from the output below, which shows that to_json uses its
    // own key order: accounts, account, lang, screen, autoListen, mic.
    Config config;
    config.settings.mic = "Mic \"1\"";
    config.given.insert("mic");
    config.settings.auto_listen = false;
    config.given.insert("autoListen");
    config.account = "b";
    config.accounts = {{"a", "wss://a/desktop", "https://a", std::nullopt}, {"", "", "", "p"}};
    config.settings.lang = "pt-BR";
    config.given.insert("lang");
    config.settings.screen = true;
    config.given.insert("screen");
    // name, server and web are written even when they are empty, project only when it has a value,
    // and the quotes in mic come out escaped.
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
    // A non-ASCII name and a newline inside a setting must both survive the round trip.
    config.accounts = {{"a", "wss://a/desktop", "https://a", "p"}, {"ñ", "ws://localhost/desktop", "http://x", std::nullopt}};
    config.account = "ñ";
    config.server = "s";
    config.web = "w";
    config.project = "p";
    config.keep(Settings{.lang = "es", .screen = false, .auto_listen = true, .mic = "m\n"});
    const fs::path file = dir / "sub" / "config.json";
    std::optional<std::string> seen;
    // seen starts empty, as if the file had never been read, and save creates the missing sub
    // folder.
    ASSERT_TRUE(Config::save(config, file, seen).ok());
    EXPECT_EQ(Config::load(file), config);
    // Save leaves only the file and a config.json.lock beside it, with no temporary files.
    EXPECT_EQ(entries(dir / "sub"), (std::set<std::string>{"config.json", "config.json.lock"}));
    // The file is read-write for its owner only, and the folder save made is owner-only.
    EXPECT_EQ(testing::mode_of(file), 0600u);
    EXPECT_EQ(testing::mode_of(dir / "sub"), 0700u);

    Config empty_accounts;
    empty_accounts.settings.lang = "en";
    empty_accounts.given.insert("lang");
    // A second save over the app's own file: an empty account list writes no accounts key, and the
    // text has no trailing newline.
    ASSERT_TRUE(Config::save(empty_accounts, file, seen).ok());
    EXPECT_EQ(testing::read_file(file), "{\n  \"lang\": \"en\"\n}");
}

class ConfigSaveAfterEdits : public Logged {
protected:
    // The names of the kept copies that a save set aside since the test began.
    std::vector<fs::path> kept() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("config.json.changed-")) out.push_back(entry.path());
        return out;
    }
    TempDir dir;
    fs::path file = dir / "config.json";
};

TEST_F(ConfigSaveAfterEdits, KeysTheAppDoesNotKnowAreWrittenBack) {
    // Unknown keys at the top level and inside an account, with a nested array that mixes numbers
    // and null.
    testing::write_file(file, R"({"accounts": [{"name": "a", "server": "s", "web": "w", "colour": "red"}],
                                  "theme": {"dark": true, "size": [1, 2.5, -3, null]}, "lang": "es"})");
    std::optional<std::string> seen;
    // Passing &seen records what was on disk, so the save below can tell the file has not changed
    // since.
    Config config = Config::load(file, &seen);
    config.settings.lang = "pt";
    config.given.insert("lang");
    ASSERT_TRUE(Config::save(config, file, seen).ok());
    // Unknown keys come after the known ones, re-indented in the same two-space style; "colour"
    // stays in its account, after the account's known keys.
    EXPECT_EQ(testing::read_file(file), R"({
  "accounts": [
    {
      "name": "a",
      "server": "s",
      "web": "w",
      "colour": "red"
    }
  ],
  "lang": "pt",
  "theme": {
    "dark": true,
    "size": [
      1,
      2.5,
      -3,
      null
    ]
  }
})");
    EXPECT_EQ(Config::load(file), config);
    // The file was unchanged since load, so nothing is set aside.
    EXPECT_TRUE(kept().empty());
    EXPECT_EQ(logged(), "");
}

TEST_F(ConfigSaveAfterEdits, NumbersTheAppDoesNotKnowAreWrittenBackAsTheyCame) {
    // Numbers that a double cannot hold exactly: a huge integer, out-of-range exponents and a
    // trailing zero.
    testing::write_file(file, R"({"big": 12345678901234567890123, "huge": 1e400, "list": [0.1, -1E+999, 2.50]})");
    std::optional<std::string> seen;
    Config config = Config::load(file, &seen);
    config.settings.lang = "pt";
    config.given.insert("lang");
    ASSERT_TRUE(Config::save(config, file, seen).ok());
    // Each number's text is copied as it was read, so 2.50 keeps its zero and 1e400 and -1E+999
    // stay as written.
    EXPECT_EQ(testing::read_file(file), R"({
  "lang": "pt",
  "big": 12345678901234567890123,
  "huge": 1e400,
  "list": [
    0.1,
    -1E+999,
    2.50
  ]
})");
}

TEST_F(ConfigSaveAfterEdits, AFileChangedSinceTheAppReadItIsKeptAside) {
    const std::string first = R"({"lang": "es"})";
    const std::string by_hand = R"({"lang": "es", "accounts": [{"name": "added", "server": "s", "web": "w"}]})";
    // Read at the start, or missing then and made by someone since: either way the user's
    // version is kept, once, and the app's own next saves set nothing aside.
    for (const bool missing_at_start : {false, true}) {
        SCOPED_TRACE(missing_at_start);
        // Each pass starts from an empty folder, so the count of kept copies applies to that pass
        // alone.
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        if (!missing_at_start) testing::write_file(file, first);
        std::optional<std::string> seen;
        // When the file is missing, seen records that, so the hand-written file that appears later
        // counts as a change.
        Config config = Config::load(file, &seen);
        const std::size_t start = logged().size();
        // Writes the hand edit after load, so the file no longer matches seen.
        testing::write_file(file, by_hand);
        config.settings.screen = false;
        config.given.insert("screen");
        ASSERT_TRUE(Config::save(config, file, seen).ok());
        // The app's settings win in config.json, and the hand edit survives only in the copy set
        // aside.
        EXPECT_EQ(Config::load(file), config);
        const auto aside = kept();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(testing::read_file(aside.front()), by_hand);
        const std::string warned = logged().substr(start);
        EXPECT_NE(warned.find(" WARN tarvex_desktop::config: " + file.string() +
                              " was changed while the app ran, so it is kept as " + aside.front().string() + "\n"),
                  std::string::npos)
            << warned;
        // The second save finds the text the first save wrote, so the first save must have updated
        // seen; no new copy is made.
        ASSERT_TRUE(Config::save(config, file, seen).ok());
        EXPECT_EQ(kept().size(), 1u);
    }
    // A save after the file was removed by hand just writes it.
    std::optional<std::string> seen;
    // The file is read, then removed; with nothing on disk there is nothing to set aside, so only
    // the last pass's copy remains.
    const Config config = Config::load(file, &seen);
    fs::remove(file);
    ASSERT_TRUE(Config::save(config, file, seen).ok());
    EXPECT_EQ(kept().size(), 1u);
}

// What the user wrote, put in place as most editors do: a whole new file renamed over the old.
void edit_by_hand(const fs::path& file, const std::string& text) {
    // Renaming within a folder swaps the whole new file in at once, so a reader sees either the
    // old text or the new, never half of each.
    const fs::path next = file.parent_path() / "edited-by-hand";
    testing::write_file(next, text);
    fs::rename(next, file);
}

// The settings file's text and every version set aside beside it.
std::vector<std::string> versions_kept(const fs::path& file) {
    // The live file comes first and the copies follow in directory order, so callers search the
    // list rather than index it.
    std::vector<std::string> out{testing::read_file(file)};
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        if (entry.path().filename().string().starts_with("config.json.changed-") ||
            entry.path().filename().string().starts_with("config.json.invalid-"))
            out.push_back(testing::read_file(entry.path()));
    return out;
}

TEST_F(ConfigSaveAfterEdits, ASaveThatCannotWriteLeavesTheEditedFileWhereItIs) {
    std::optional<std::string> seen;
    testing::write_file(file, R"({"lang": "es"})");
    Config config = Config::load(file, &seen);
    const std::string by_hand = R"({"lang": "es", "mic": "added by hand"})";
    edit_by_hand(file, by_hand);
    config.settings.screen = false;
    config.given.insert("screen");
    // In a child whose files may not grow past 4 bytes, as on a full disk.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(Config::save(config, file, seen).ok() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // The failed save must not have replaced or moved the hand edit, nor left temporary or kept
    // files behind.
    EXPECT_EQ(testing::read_file(file), by_hand);
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"config.json", "config.json.lock"}));
    // The next save that can write keeps the edit aside and writes its own.
    ASSERT_TRUE(Config::save(config, file, seen).ok());
    EXPECT_EQ(Config::load(file), config);
    ASSERT_EQ(kept().size(), 1u);
    EXPECT_EQ(testing::read_file(kept().front()), by_hand);
}

TEST_F(ConfigSaveAfterEdits, OnlyTheNewestFewVersionsSetAsideStay) {
    // Older copies of both kinds, and names that only look like them.
    std::set<std::string> others = {"config.json.changed-notes", "config.json.changed-20200101T000000Z-x",
                                    "config.json.invalid-20200101T000000Z"};
    for (const std::string& name : others) testing::write_file(dir / name, "{}");
    // Seven dated changed- copies, the 1st to the 7th of the month.
    for (int i = 0; i < 7; ++i) testing::write_file(dir / fmt::format("config.json.changed-2020010{}T000000Z", i + 1), "{}");
    testing::write_file(dir / "config.json.changed-20200108T000000Z-2", "{}");
    // Two copies with the same timestamp and suffixes 2 and 10: the order must treat 10 as coming
    // after 2, as numbers rather than as text.
    testing::write_file(dir / "config.json.changed-20200108T000000Z-10", "{}");
    std::optional<std::string> seen;
    Config config = Config::load(file, &seen);
    // Each pass is a hand edit followed by a save, so each save sets one copy aside, three in all.
    for (int i = 0; i < 3; ++i) {
        edit_by_hand(file, fmt::format(R"({{"mic": "edit {}"}})", i));
        ASSERT_TRUE(Config::save(config, file, seen).ok());
    }
    std::set<std::string> changed;
    for (const fs::path& path : kept())
        if (!others.count(path.filename().string())) changed.insert(path.filename().string());
    // After pruning, exactly config::kept_copies real changed- copies remain.
    ASSERT_EQ(changed.size(), config::kept_copies) << fmt::format("{}", fmt::join(changed, " "));
    // The three just kept, then the newest older ones: "-10" comes after "-2".
    EXPECT_TRUE(changed.count("config.json.changed-20200108T000000Z-10"));
    EXPECT_TRUE(changed.count("config.json.changed-20200108T000000Z-2"));
    for (const std::string& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
    // Each of the three edits can still be found, either as the live file or in a copy of either
    // kind.
    const auto all = versions_kept(file);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(std::find(all.begin(), all.end(), fmt::format(R"({{"mic": "edit {}"}})", i)), all.end()) << i;
}

// Edits that land while a save runs, at every moment of it: each ends up in the file or
// beside it.
TEST_F(ConfigSaveAfterEdits, AnEditMadeDuringASaveIsNeverLost) {
    std::optional<std::string> seen;
    Config config = Config::load(file, &seen);
    config.settings.lang = "pt";
    config.given.insert("lang");
    // How long a save takes here, so that the edits are spread over all of it.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Config::save(config, file, seen).ok());
    const auto save_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count() / 5;
    // A fixed seed makes the delays the same on every run.
    std::mt19937 random(12345);
    int lost = 0;
    for (int round = 0; round < 200; ++round) {
        const std::string edit = fmt::format(R"({{"mic": "edit {}"}})", round);
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(0, 2 * save_us + 10)(random));
        // The editor renames its text in at a random moment before, during or after the save
        // below.
        std::thread editor([&] {
            std::this_thread::sleep_for(delay);
            edit_by_hand(file, edit);
        });
        config.settings.mic = fmt::format("saved {}", round);
        config.given.insert("mic");
        // Saves while the editor may still be running; the result is checked only after join, so a
        // failed assert never leaves a running thread behind.
        const bool saved = Config::save(config, file, seen).ok();
        editor.join();
        ASSERT_TRUE(saved) << round;
        const auto all = versions_kept(file);
        // An edit is lost if its text is neither the live file nor any copy beside it.
        if (std::find(all.begin(), all.end(), edit) == all.end()) ++lost;
        // Whichever side won, the live file must always parse.
        EXPECT_TRUE(Config::from_json(testing::read_file(file)).ok()) << round;
    }
    EXPECT_EQ(lost, 0);
}

// A run killed at any moment of a save after a hand edit: the settings file is there and
// whole every time.
TEST_F(ConfigSaveAfterEdits, AKillAtAnyMomentOfASaveLeavesTheFileWhole) {
    std::mt19937 random(54321);
    int broken = 0;
    testing::write_file(file, "{}");
    for (int run = 0; run < 100; ++run) {
        // The pipe tells the parent when the child has started saving.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        // The child loops until it is killed, each time editing by hand and then saving, so the
        // kill can land anywhere in a save.
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::optional<std::string> seen;
            Config config = Config::load(file, &seen);
            for (int i = 0;; ++i) {
                edit_by_hand(file, fmt::format(R"({{"mic": "edit {} {}"}})", run, i));
                config.settings.lang = fmt::format("l{}", i);
                config.given.insert("lang");
                (void)Config::save(config, file, seen);
                // One byte after the first save signals that the loop is running; (void)! discards
                // write's result without a warning.
                if (i == 0) (void)!::write(ready[1], "r", 1);  // saving: the kill may come at any moment now
            }
        }
        ::close(ready[1]);
        char saving = 0;
        // Blocks until the child has finished its first save, so the kill never lands before the
        // saving starts.
        ASSERT_EQ(::read(ready[0], &saving, 1), 1);
        ::close(ready[0]);
        // Kills after a random delay of up to 30 ms.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, 30000)(random)));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // A file that read_file cannot read, or whose text does not parse, counts as broken.
        const config::FileText left = config::read_file(file);
        if (left.state != config::FileText::State::Read || !Config::from_json(left.text).ok()) ++broken;
    }
    EXPECT_EQ(broken, 0);
}

TEST(ReadTokens, TakesOnlyAnObjectOfStrings) {
    TempDir dir;
    const fs::path file = dir / "tokens.json";
    using Map = std::map<std::string, std::string>;
    // A missing tokens file gives an empty map.
    EXPECT_EQ(config::read_tokens(file), Map{});
    // With duplicate keys the last one wins, unlike the settings file. A non-string value, a
    // non-object, trailing text or an undecodable byte gives an empty map, not a partial one.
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
        // Only the first set of a name saves its value, so the destructor restores what was there
        // before the test, not some value in between.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            // nullopt records that the variable was unset, so the destructor unsets it again.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        // A null value unsets the variable.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~Env() {
        // Restores every name this object changed, setting or unsetting each as it was.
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
    // With the XDG variables cleared, find falls back to .config, .local/share and .cache under
    // HOME.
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
    // When Paths are known, the tokens file lives in their first folder.
    EXPECT_EQ(*config::token_file(Paths{dir / "c", dir / "d"}), dir / "c" / "tokens.json");

    env.set("XDG_RUNTIME_DIR", dir.path().c_str());
    // Without Paths, the file goes in an app folder under XDG_RUNTIME_DIR, which is created
    // owner-only.
    auto file = config::token_file(std::nullopt);
    ASSERT_TRUE(file.ok()) << file.error().text();
    EXPECT_EQ(*file, dir / "tarvex-desktop" / "tokens.json");
    EXPECT_EQ(testing::mode_of(dir / "tarvex-desktop"), 0700u);

    // A link in its place is not taken, wherever it points.
    TempDir other;
    fs::create_directory(other / "run");
    // The symlink points to a real folder owned by this user, and it is still refused.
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
    // Modes that are too open, that carry the sticky bit or that lack write access are all reset
    // to 0700 when the folder is ours.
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
    // A regular file at the folder's path gets the same error.
    testing::write_file(folder, "x");
    const auto file = config::token_file(std::nullopt);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().text(), folder.string() + " is not a folder of this user");
}

TEST(AccountFor, MakesTheAccountOfAServer) {
    // A bare name expands into a secure socket address and a web address built from the name, and
    // the project is passed through.
    auto account = start::account_for("team-one", std::nullopt, std::string("p"));
    ASSERT_TRUE(account.ok());
    EXPECT_EQ(*account, (Account{"team-one", "wss://team-one-api.corvale.app/desktop", "https://team-one.corvale.app", "p"}));

    // A host:port gives a plain ws address with /desktop appended, and the given web address is
    // trimmed of its spaces and trailing slash.
    account = start::account_for("localhost:8080", std::string(" localhost:5180/ "), std::nullopt);
    ASSERT_TRUE(account.ok());
    EXPECT_EQ(*account, (Account{"localhost:8080", "ws://localhost:8080/desktop", "http://localhost:5180", std::nullopt}));

    // The built-in server keeps its own address, typed in any of its forms.
    for (const char* typed : {"wss://desktop.corvale.app", "https://desktop.corvale.app/", "wss://desktop.corvale.app/desktop"}) {
        // Whatever web address is given, the built-in server keeps its fixed socket address, and
        // former_sockets lists one older address for it.
        account = start::account_for(typed, std::string("https://app.corvale.app"), std::nullopt);
        ASSERT_TRUE(account.ok()) << typed;
        EXPECT_EQ(account->server, "wss://desktop.corvale.app/desktop") << typed;
        EXPECT_EQ(links::former_sockets(account->server), std::vector<std::string>{"wss://desktop.corvale.tech/desktop"});
    }

    // --server, TARVEX_SERVER and the settings' "server" all come this way.
    account = start::account_for("ws://127.0.0.1:9/x\r\nX-Injected: 1", std::nullopt, std::nullopt);
    ASSERT_FALSE(account.ok());
    EXPECT_EQ(account.error().text(), "a server address cannot hold spaces or control characters");

    // The underscore is not a letter, digit or dash, so the name is refused.
    account = start::account_for("bad_name", std::nullopt, std::nullopt);
    ASSERT_FALSE(account.ok());
    EXPECT_EQ(account.error().text(),
              "“bad_name” is not the name of a Corvale: only letters, digits and dashes, as in acme.corvale.app.");
}

}  // namespace
}  // namespace tarvex
