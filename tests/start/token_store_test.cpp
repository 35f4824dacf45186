#include "token_store.hpp"

#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <thread>


#include <gtest/gtest.h>

#include "config.hpp"
#include "files.hpp"
#include "helper_process.hpp"
#include "keyring.hpp"
#include "links.hpp"
#include "log.hpp"
#include "support.hpp"

namespace tarvex {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// A keychain in memory that can be told to fail each kind of step.
class FakeKeychain final : public Keychain {
public:
    std::map<std::string, std::string> items;
    bool fail_get = false, fail_set = false, fail_remove = false;

    Result<std::optional<std::string>> get(std::string_view account) override {
        if (fail_get) return Error("the keychain is locked");
        auto found = items.find(std::string(account));
        if (found == items.end()) return std::optional<std::string>();
        return std::optional<std::string>(found->second);
    }
    Result<void> set(std::string_view account, std::string_view password) override {
        if (fail_set) return Error("no keychain to write to");
        items[std::string(account)] = std::string(password);
        return {};
    }
    Result<bool> remove(std::string_view account) override {
        if (fail_remove) return Error("no keychain to delete from");
        return items.erase(std::string(account)) > 0;
    }
};

class TokenStoreTest : public testing::Logged {
protected:
    void TearDown() override {
        // Whatever a test did, no token may reach the log.
        const std::string said = logged();
        for (const char* token : {"tok-1", "tok-2", "tok-old", "tok-a", "tok-b"})
            EXPECT_EQ(said.find(token), std::string::npos) << said;
    }
    std::map<std::string, std::string> file_tokens() const { return config::read_tokens(file); }
    TokenStore store(std::string address = "wss://a/desktop") { return TokenStore(std::move(address), file, keychain); }

    TempDir dir;
    fs::path file = dir / "conf" / "tokens.json";
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
};

using Map = std::map<std::string, std::string>;

TEST_F(TokenStoreTest, NothingAnywhereLoadsNoneAndSaysNothing) {
    auto s = store();
    EXPECT_EQ(s.load(), std::nullopt);
    EXPECT_EQ(logged(), "");
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(TokenStoreTest, LoadPrefersTheFileMemberKeptWhenTheKeychainRefusedAndElseTheKeychain) {
    auto s = store();
    keychain->items["wss://a/desktop"] = "tok-1";
    EXPECT_EQ(s.load(), "tok-1");
    keychain->items["wss://a/desktop"] = "";  // an empty password counts as none
    EXPECT_EQ(s.load(), std::nullopt);
    EXPECT_EQ(logged(), "");

    // The file holds a token only when the keychain refused it: newer than any item there.
    ASSERT_TRUE(files::write_atomically(file, R"({"wss://a/desktop": "tok-2"})").ok());
    keychain->items["wss://a/desktop"] = "tok-1";
    EXPECT_EQ(s.load(), "tok-2");
    keychain->fail_get = true;
    EXPECT_EQ(s.load(), "tok-2");
    EXPECT_EQ(logged(), "");  // the keychain was not asked
    // A load that finds the token in the file leaves it there.
    EXPECT_EQ(file_tokens(), (Map{{"wss://a/desktop", "tok-2"}}));

    ASSERT_TRUE(files::write_atomically(file, R"({"wss://b/desktop": "tok-b"})").ok());
    EXPECT_EQ(s.load(), std::nullopt);
    EXPECT_NE(logged().find(" WARN tarvex_desktop::config: the system keychain could not be read (the keychain is "
                            "locked); trying the token file\n"),
              std::string::npos)
        << logged();
}

TEST_F(TokenStoreTest, ATokenKeptWhileTheKeychainIsLockedWinsOverTheOlderItem) {
    auto s = store();
    keychain->items["wss://a/desktop"] = "tok-old";
    keychain->fail_set = true;
    EXPECT_TRUE(s.save("tok-1").ok());
    EXPECT_TRUE(keychain->items.empty());  // the older item went
    EXPECT_EQ(s.load(), "tok-1");

    // A keychain that refuses to forget it as well: the file's token is still the one used.
    keychain->items["wss://a/desktop"] = "tok-old";
    keychain->fail_remove = true;
    EXPECT_TRUE(s.save("tok-2").ok());
    EXPECT_EQ(keychain->items, (Map{{"wss://a/desktop", "tok-old"}}));
    EXPECT_EQ(s.load(), "tok-2");
    EXPECT_EQ(store().load(), "tok-2");

    // Open again: the next save puts the token into the keychain and out of the file.
    keychain->fail_set = keychain->fail_remove = false;
    EXPECT_TRUE(s.save("tok-3").ok());
    EXPECT_EQ(keychain->items, (Map{{"wss://a/desktop", "tok-3"}}));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(s.load(), "tok-3");
}

TEST_F(TokenStoreTest, ASaveIntoTheKeychainTakesTheStaleCopyOutOfTheFile) {
    ASSERT_TRUE(files::write_atomically(file, R"({"wss://a/desktop": "tok-old", "wss://b/desktop": "tok-b"})").ok());
    EXPECT_TRUE(store().save("tok-1").ok());
    EXPECT_EQ(keychain->items, (Map{{"wss://a/desktop", "tok-1"}}));
    EXPECT_EQ(file_tokens(), (Map{{"wss://b/desktop", "tok-b"}}));

    EXPECT_TRUE(store("wss://b/desktop").save("tok-2").ok());
    EXPECT_FALSE(fs::exists(file));  // its last member went
    EXPECT_EQ(logged(), "");
}

TEST_F(TokenStoreTest, WhenTheKeychainRefusesTheTokenGoesIntoTheFile) {
    ASSERT_TRUE(files::write_atomically(file, R"({"wss://z/desktop": "tok-b"})").ok());
    keychain->fail_set = true;
    auto s = store();
    EXPECT_TRUE(s.save("tok-1").ok());
    EXPECT_NE(logged().find(" WARN tarvex_desktop::config: the system keychain could not keep the token (no keychain "
                            "to write to); keeping it in a file only you can read\n"),
              std::string::npos)
        << logged();
    EXPECT_EQ(testing::read_file(file), "{\n  \"wss://a/desktop\": \"tok-1\",\n  \"wss://z/desktop\": \"tok-b\"\n}");
    EXPECT_EQ(testing::mode_of(file), 0600u);
    EXPECT_EQ(s.load(), "tok-1");

    // The same token again: the file is not written anew.
    const ino_t before = testing::inode_of(file);
    EXPECT_TRUE(s.save("tok-1").ok());
    EXPECT_EQ(testing::inode_of(file), before);

    // Once the keychain takes it, the file copy goes.
    keychain->fail_set = false;
    EXPECT_TRUE(s.save("tok-2").ok());
    EXPECT_EQ(file_tokens(), (Map{{"wss://z/desktop", "tok-b"}}));
}

TEST_F(TokenStoreTest, AnInvalidTokenFileCountsAsEmpty) {
    for (const char* text : {R"({"wss://a/desktop": 5, "wss://b/desktop": "tok-b"})", "not json"}) {
        SCOPED_TRACE(text);
        testing::write_file(file, text);
        keychain->fail_set = false;
        auto s = store();
        EXPECT_EQ(s.load(), std::nullopt);
        // A removal changes nothing, so the file is left as it is.
        const ino_t before = testing::inode_of(file);
        s.forget();
        EXPECT_EQ(testing::inode_of(file), before);
        EXPECT_EQ(testing::read_file(file), text);
        // A keep into it replaces it by a file with the one new member.
        keychain->fail_set = true;
        EXPECT_TRUE(s.save("tok-1").ok());
        EXPECT_EQ(file_tokens(), (Map{{"wss://a/desktop", "tok-1"}}));
    }
}

TEST_F(TokenStoreTest, ForgetRemovesEveryCopyAndSaysNothingWhenThereIsNone) {
    auto s = store();
    s.forget();
    EXPECT_EQ(logged(), "");
    EXPECT_FALSE(fs::exists(file));

    keychain->items["wss://a/desktop"] = "tok-1";
    ASSERT_TRUE(files::write_atomically(file, R"({"wss://a/desktop": "tok-2", "wss://b/desktop": "tok-b"})").ok());
    s.forget();
    EXPECT_TRUE(keychain->items.empty());
    EXPECT_EQ(file_tokens(), (Map{{"wss://b/desktop", "tok-b"}}));
    EXPECT_EQ(logged(), "");

    // A keychain that cannot delete is reported; the file member goes all the same.
    keychain->fail_remove = true;
    store("wss://b/desktop").forget();
    EXPECT_NE(logged().find(" WARN tarvex_desktop::config: the system keychain could not forget the token (no "
                            "keychain to delete from)\n"),
              std::string::npos)
        << logged();
    EXPECT_FALSE(fs::exists(file));
}

// The keychain item and the file member each hold a token for one address (one kept while the
// keychain was locked, or by another run): the server refused one of them, and only that one goes.
TEST_F(TokenStoreTest, ARefusedTokenIsForgottenWhereverItIsAndNowhereElse) {
    struct Case {
        const char* what;
        std::optional<std::string> item, member;  // before
        const char* refused;
        std::optional<std::string> item_after, member_after;
        std::optional<std::string> loaded;  // what the next run uses
    } cases[] = {
        {"the keychain's older token refused, the file's newer one kept", "tok-old", "tok-1", "tok-old", std::nullopt,
         "tok-1", "tok-1"},
        {"the file's older token refused, the keychain's newer one kept", "tok-1", "tok-old", "tok-old", "tok-1",
         std::nullopt, "tok-1"},
        {"the same token in both places", "tok-1", "tok-1", "tok-1", std::nullopt, std::nullopt, std::nullopt},
        {"the keychain's only token", "tok-1", std::nullopt, "tok-1", std::nullopt, std::nullopt, std::nullopt},
        {"a token kept in neither place", "tok-1", "tok-2", "tok-old", "tok-1", "tok-2", "tok-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keychain->items.clear();
        fs::remove(file);
        if (c.item) keychain->items["wss://a/desktop"] = *c.item;
        std::string members = R"("wss://b/desktop": "tok-b")";
        if (c.member) members += R"(, "wss://a/desktop": ")" + *c.member + "\"";
        ASSERT_TRUE(files::write_atomically(file, "{" + members + "}").ok());

        store().forget(std::string_view(c.refused));
        const auto item = keychain->items.find("wss://a/desktop");
        EXPECT_EQ(item == keychain->items.end() ? std::nullopt : std::optional<std::string>(item->second), c.item_after);
        Map expected{{"wss://b/desktop", "tok-b"}};
        if (c.member_after) expected["wss://a/desktop"] = *c.member_after;
        EXPECT_EQ(file_tokens(), expected);  // other servers' tokens stay too
        EXPECT_EQ(store().load(), c.loaded);
    }
    EXPECT_EQ(logged(), "");
}

TEST_F(TokenStoreTest, ALockedKeychainKeepsItsItemWhenARefusedTokenIsForgotten) {
    keychain->items["wss://a/desktop"] = "tok-1";
    ASSERT_TRUE(files::write_atomically(file, R"({"wss://a/desktop": "tok-old"})").ok());
    keychain->fail_get = true;
    store().forget(std::string_view("tok-old"));
    // Which token it holds cannot be told: it may be the newer one, so it stays.
    EXPECT_EQ(keychain->items, (Map{{"wss://a/desktop", "tok-1"}}));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_NE(logged().find(" WARN tarvex_desktop::config: the system keychain could not be read (the keychain is "
                            "locked); its token is kept\n"),
              std::string::npos)
        << logged();
}

TEST_F(TokenStoreTest, ASaveThatKeepsTheTokenNowhereSaysWhyOfBoth) {
    keychain->fail_set = true;
    testing::write_file(dir / "conf", "a file where the folder should be");
    const auto saved = store().save("tok-1");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text(), "the system keychain could not keep it (no keychain to write to), and cannot write " +
                                        file.string() + ": cannot create " + (dir / "conf").string() + ": " +
                                        files::describe(ENOTDIR));
    // Kept in one place or the other, it is kept.
    fs::remove(dir / "conf");
    EXPECT_TRUE(store().save("tok-1").ok());
    keychain->fail_set = false;
    EXPECT_TRUE(store().save("tok-2").ok());
}

TEST_F(TokenStoreTest, ATokenOfTheFormerDefaultAddressMovesToTheCurrentOne) {
    const std::string current(links::default_socket), former(links::former_socket);
    keychain->items[former] = "tok-old";
    auto s = store(current);
    EXPECT_EQ(s.load(), "tok-old");
    ASSERT_GT(logged().size(), 27u);
    EXPECT_EQ(logged().substr(27), "  INFO tarvex_desktop::config: using the token kept for " + former + ", the address " +
                                       current + " had before\n");
    EXPECT_EQ(keychain->items, (Map{{current, "tok-old"}, {former, "tok-old"}}));

    const std::size_t said = logged().size();
    EXPECT_EQ(s.load(), "tok-old");
    EXPECT_EQ(logged().size(), said);  // found under the current address: no second line

    // Forgetting the default account forgets the former address too.
    s.forget();
    EXPECT_TRUE(keychain->items.empty());

    // Other servers have no former address.
    keychain->items[former] = "tok-old";
    EXPECT_EQ(store("wss://other/desktop").load(), std::nullopt);
}

TEST_F(TokenStoreTest, AFileThatCannotBeWrittenIsReportedWithItsCause) {
    keychain->fail_set = true;
    testing::write_file(dir / "conf", "a file where the folder should be");
    EXPECT_FALSE(store().save("tok-1").ok());
    EXPECT_NE(logged().find(" WARN tarvex_desktop::config: cannot write " + file.string() + ": cannot create " +
                            (dir / "conf").string() + ": " + files::describe(ENOTDIR) + "\n"),
              std::string::npos)
        << logged();
}

TEST_F(TokenStoreTest, MembersStayInTheByteOrderOfTheAddresses) {
    keychain->fail_set = true;
    for (const char* address : {"wss://m/desktop", "wss://B/desktop", "ws://z/desktop", "wss://a/desktop"})
        EXPECT_TRUE(store(address).save("tok-1").ok());
    EXPECT_EQ(testing::read_file(file),
              "{\n  \"ws://z/desktop\": \"tok-1\",\n  \"wss://B/desktop\": \"tok-1\",\n  \"wss://a/desktop\": \"tok-1\",\n"
              "  \"wss://m/desktop\": \"tok-1\"\n}");
}

TEST_F(TokenStoreTest, StoresOfDifferentAddressesDoNotLoseEachOthersTokens) {
    keychain->fail_set = true;  // every save goes through the shared file
    constexpr int rounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            TokenStore s(fmt::format("wss://s{}/desktop", t), file, keychain);
            for (int i = 0; i < rounds; ++i) EXPECT_TRUE(s.save(fmt::format("tok-{}-{}", t, i)).ok());
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(file_tokens().size(), 4u);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(file_tokens()[fmt::format("wss://s{}/desktop", t)], fmt::format("tok-{}-{}", t, rounds - 1));
}

// The keychain's copy and the file's are kept apart. Where the file cannot be changed (here its
// lock cannot be taken), an older token left there must not hide a newer one in the keychain:
// a save says so, and once the server refused the older one, the newer is given.
TEST_F(TokenStoreTest, AnOlderTokenLeftInTheFileNeverHidesTheKeychainsNewerOne) {
    ASSERT_TRUE(files::write_atomically(file, R"({"wss://a/desktop": "tok-old"})").ok());
    fs::create_directories(dir / "conf" / "tokens.json.lock");
    auto s = store();
    const auto saved = s.save("tok-2");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text(), "it is in the system keychain, but an older token in " + file.string() +
                                        " could not be removed (Is a directory)");
    EXPECT_EQ(keychain->items["wss://a/desktop"], "tok-2");

    EXPECT_EQ(s.load(), "tok-old");  // the file is read first
    s.forget("tok-old");
    EXPECT_EQ(file_tokens(), (Map{{"wss://a/desktop", "tok-old"}}));  // it could not go
    EXPECT_EQ(s.load(), "tok-2");
    // The stores that follow in the run never give it again either.
    TokenStore next("wss://a/desktop", file, keychain, s.refused());
    EXPECT_EQ(next.load(), "tok-2");
    next.forget("tok-2");
    EXPECT_EQ(next.load(), std::nullopt);
    EXPECT_EQ(store().load(), "tok-old");  // another run's store knows nothing of them
}

// A save whose older copy goes, or is the same token, is kept as before.
TEST_F(TokenStoreTest, ASaveOverTheSameTokenLeftInTheFileIsNoFailure) {
    ASSERT_TRUE(files::write_atomically(file, R"({"wss://a/desktop": "tok-2"})").ok());
    fs::create_directories(dir / "conf" / "tokens.json.lock");
    EXPECT_TRUE(store().save("tok-2").ok());
}

// ---- Settings and token files that cannot be used ----

// Something other than a usable file where config.json or tokens.json goes, what reading it
// says, and how to tell that it was kept whole.
struct BadFile {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string why;  // "cannot read" with this description; empty: "is not valid"
    std::function<void(const fs::path& kept)> check_kept;
};

std::vector<BadFile> bad_files() {
    const auto text = [](std::string content) {
        return BadFile{"", [content](const fs::path& p) { testing::write_file(p, content); }, "",
                       [content](const fs::path& kept) {
                           EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kept)));
                           EXPECT_EQ(testing::read_file(kept), content);
                       }};
    };
    const auto link_to = [](fs::path target) {
        return [target](const fs::path& kept) {
            ASSERT_TRUE(fs::is_symlink(kept));
            EXPECT_EQ(fs::read_symlink(kept), target);
        };
    };
    std::vector<BadFile> cases;
    cases.push_back(text(R"({"screen": "yes", "wss://b/desktop": "tok-b",})"));
    cases.back().what = "a stray comma";
    cases.push_back(text(R"({"screen": 5, "wss://b/desktop": 5})"));
    cases.back().what = "a number where a text or a boolean goes";
    cases.push_back(text("{\"mic\": \"\xFF\"}"));
    cases.back().what = "not UTF-8";
    cases.back().why = "the file is not UTF-8 text";
    cases.push_back(text("{}" + std::string(config::largest_file - 1, ' ')));
    cases.back().what = "larger than 1 MiB";
    cases.back().why = "larger than 1048576 bytes";
    cases.push_back({"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file",
                     [](const fs::path& kept) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(kept))); }});
    cases.push_back({"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
                     "not a regular file", link_to("/dev/zero")});
    cases.push_back({"a link to nothing", [](const fs::path& p) { fs::create_symlink("/nonexistent/gone", p); },
                     "a link to nothing", link_to("/nonexistent/gone")});
    cases.push_back({"a folder",
                     [](const fs::path& p) {
                         fs::create_directories(p);
                         testing::write_file(p / "inside", "x");
                     },
                     "not a regular file", [](const fs::path& kept) { EXPECT_EQ(testing::read_file(kept / "inside"), "x"); }});
    return cases;
}

// The one entry of the folder set aside from `file`, checked by the WARN that names it.
fs::path set_aside_from(const fs::path& file, const std::string& logged) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        if (entry.path().filename().string().starts_with(file.filename().string() + ".invalid-")) found.push_back(entry.path());
    EXPECT_EQ(found.size(), 1u);
    if (found.size() != 1) return {};
    const std::string warning = " WARN tarvex_desktop::config: " + file.string() + " could not be used, so it is kept as " +
                                found.front().string() + "\n";
    EXPECT_NE(logged.find(warning), std::string::npos) << logged;
    EXPECT_EQ(logged.find("could not be used"), logged.rfind("could not be used")) << "one warning only: " << logged;
    return found.front();
}

class BadFiles : public testing::Logged {};

TEST_F(BadFiles, ASettingsFileThatCannotBeUsedIsSetAsideBeforeItIsReplaced) {
    for (const BadFile& bad : bad_files()) {
        SCOPED_TRACE(bad.what);
        TempDir dir;
        const fs::path file = dir / "config.json";
        const std::size_t start = logged().size();
        bad.make(file);
        std::optional<std::string> seen;
        EXPECT_EQ(Config::load(file, &seen), Config{});  // ends, whatever stands there
        const std::string warned = logged().substr(start);
        if (bad.why.empty())
            EXPECT_NE(warned.find(" WARN tarvex_desktop::config: " + file.string() + " is not valid ("), std::string::npos)
                << warned;
        else
            EXPECT_NE(warned.find(" WARN tarvex_desktop::config: cannot read " + file.string() + " (" + bad.why +
                                  "); using the defaults\n"),
                      std::string::npos)
                << warned;

        Config saved;
        saved.settings.lang = "es";
        saved.given = {"lang"};
        ASSERT_TRUE(Config::save(saved, file, seen).ok());
        EXPECT_EQ(Config::load(file), saved);
        EXPECT_EQ(testing::mode_of(file), 0600u);
        const fs::path kept = set_aside_from(file, logged().substr(start));
        if (!kept.empty()) bad.check_kept(kept);
        // The next save finds its own file there: nothing more is set aside.
        ASSERT_TRUE(Config::save(saved, file, seen).ok());
        set_aside_from(file, logged().substr(start));
    }
}

TEST_F(BadFiles, ATokenFileThatCannotBeUsedIsSetAsideBeforeItIsReplaced) {
    for (const BadFile& bad : bad_files()) {
        SCOPED_TRACE(bad.what);
        TempDir dir;
        const fs::path file = dir / "tokens.json";
        const std::size_t start = logged().size();
        bad.make(file);
        auto keychain = std::make_shared<FakeKeychain>();
        keychain->fail_set = true;
        TokenStore store("wss://a/desktop", file, keychain);
        EXPECT_EQ(store.load(), std::nullopt);
        // A removal changes nothing, so nothing is written and the file stays as it is.
        store.forget();
        bad.check_kept(file);
        EXPECT_EQ(logged().find("could not be used", start), std::string::npos);

        EXPECT_TRUE(store.save("tok-1").ok());
        EXPECT_EQ(config::read_tokens(file), (Map{{"wss://a/desktop", "tok-1"}}));
        EXPECT_EQ(testing::mode_of(file), 0600u);
        const fs::path kept = set_aside_from(file, logged().substr(start));
        if (!kept.empty()) bad.check_kept(kept);
    }
}

// Two runs of the app without a keychain keep tokens in the same file at once (as two
// pairings do): every token of both is kept, each time.
TEST(TokenFileAcrossRuns, TwoRunsSavingAtOnceKeepEveryToken) {
    constexpr int per_run = 5, rounds = 20;
    TempDir dir;
    testing::HelperProcess one("token_saver", {dir.path().string(), "one", std::to_string(per_run), std::to_string(rounds)});
    testing::HelperProcess two("token_saver", {dir.path().string(), "two", std::to_string(per_run), std::to_string(rounds)});
    ASSERT_TRUE(one.ok()) << one.line();
    ASSERT_TRUE(two.ok()) << two.line();
    Map expected;
    for (const char* name : {"one", "two"})
        for (int i = 0; i < per_run; ++i) expected[fmt::format("wss://{}-{}/desktop", name, i)] = fmt::format("tok-{}-{}", name, i);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        one.say("go\n");
        two.say("go\n");
        // Both are done when both have said so (a generous bound: it only says that they end).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(fs::exists(dir / fmt::format("done-{}-one", round)) && fs::exists(dir / fmt::format("done-{}-two", round))) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const fs::path file = dir / std::to_string(round) / "tokens.json";
        ASSERT_EQ(config::read_tokens(file), expected);
        // Nothing is left behind but the file and its lock.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(file.parent_path())) names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"tokens.json", "tokens.json.lock"}));
    }
}

// A keyring that takes calls and never answers: each step ends at its limit, every later step
// at once, the store goes on with the token file, and one thread watches them all.
TEST_F(TokenStoreTest, AKeyringThatNeverAnswersIsGivenUpAtItsLimit) {
    // A bus of its own: the keyring stopped there holds up no other test.
    testing::PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    testing::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    testing::KeyringDaemon daemon(dir / "keyring-home", bus.address());
    if (!daemon.started()) GTEST_SKIP() << "gnome-keyring-daemon could not be started";
    const std::string address = fmt::format("wss://frozen-{}/desktop", ::getpid());
    const auto keychain = secret_service(std::chrono::milliseconds(500));
    ASSERT_TRUE(keychain->get(address).ok());  // it answers before it is stopped
    const std::size_t threads = testing::thread_count();
    daemon.freeze(true);
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    const auto first = keychain->get(address);
    // At its limit of half a second, not after D-Bus's own 25 s.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().text(), "the Secret Service did not answer within 1 s");
    const auto at_once = Clock::now();
    for (int i = 0; i < 40; ++i) EXPECT_FALSE(keychain->set(address, "tok-1").ok());
    EXPECT_LT(Clock::now() - at_once, std::chrono::seconds(5));  // 40 waits would take 20 s
    EXPECT_LE(testing::thread_count(), threads + 1);

    TokenStore s(address, file, keychain);
    EXPECT_TRUE(s.save("tok-2").ok());
    EXPECT_EQ(file_tokens(), (Map{{address, "tok-2"}}));
    EXPECT_EQ(s.load(), "tok-2");
    EXPECT_NE(logged().find("the system keychain could not keep the token (the Secret Service did not answer within 1 "
                            "s); keeping it in a file only you can read"),
              std::string::npos)
        << logged();
    daemon.freeze(false);
}

TEST_F(TokenStoreTest, KeepsTokensInARealSecretService) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no D-Bus session: run it through scripts/test";
    testing::KeyringDaemon daemon(dir / "keyring-home");
    if (!daemon.started()) GTEST_SKIP() << "gnome-keyring-daemon could not be started";

    const std::string address = fmt::format("wss://secret-service-{}/desktop", ::getpid());
    const auto keychain = system_keychain();
    const auto stored = [&]() -> std::optional<std::string> {
        auto got = keychain->get(address);
        EXPECT_TRUE(got.ok()) << got.error().text();
        return got.ok() ? *got : std::nullopt;
    };
    EXPECT_EQ(stored(), std::nullopt);
    auto removed = keychain->remove(address);
    ASSERT_TRUE(removed.ok()) << removed.error().text();
    EXPECT_FALSE(*removed);

    TokenStore s(address, file, keychain);
    EXPECT_EQ(s.load(), std::nullopt);
    EXPECT_TRUE(s.save("tok-1").ok());
    EXPECT_EQ(TokenStore(address, file, keychain).load(), "tok-1");
    EXPECT_TRUE(s.save("tok-2").ok());
    EXPECT_EQ(stored(), "tok-2");
    EXPECT_FALSE(fs::exists(file));  // it went into the keychain, not the file

    s.forget();
    EXPECT_EQ(s.load(), std::nullopt);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(logged(), "");
}

}  // namespace
}  // namespace tarvex
