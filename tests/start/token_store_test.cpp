#include "token_store.hpp"

#include <csignal>
#include <thread>

#include <gio/gio.h>

#include <gtest/gtest.h>

#include "config.hpp"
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

TEST_F(TokenStoreTest, LoadPrefersTheKeychainAndFallsBackToTheFile) {
    ASSERT_TRUE(config::write_atomically(file, R"({"wss://a/desktop": "tok-2"})").ok());
    auto s = store();
    keychain->items["wss://a/desktop"] = "tok-1";
    EXPECT_EQ(s.load(), "tok-1");
    keychain->items["wss://a/desktop"] = "";  // an empty password counts as none
    EXPECT_EQ(s.load(), "tok-2");
    EXPECT_EQ(logged(), "");

    keychain->fail_get = true;
    EXPECT_EQ(s.load(), "tok-2");
    EXPECT_NE(logged().find(" WARN tarvex_desktop::config: the system keychain could not be read (the keychain is "
                            "locked); trying the token file\n"),
              std::string::npos)
        << logged();
    // A load that finds the token in the file leaves it there.
    EXPECT_EQ(file_tokens(), (Map{{"wss://a/desktop", "tok-2"}}));
}

TEST_F(TokenStoreTest, ASaveIntoTheKeychainTakesTheStaleCopyOutOfTheFile) {
    ASSERT_TRUE(config::write_atomically(file, R"({"wss://a/desktop": "tok-old", "wss://b/desktop": "tok-b"})").ok());
    store().save("tok-1");
    EXPECT_EQ(keychain->items, (Map{{"wss://a/desktop", "tok-1"}}));
    EXPECT_EQ(file_tokens(), (Map{{"wss://b/desktop", "tok-b"}}));

    store("wss://b/desktop").save("tok-2");
    EXPECT_FALSE(fs::exists(file));  // its last member went
    EXPECT_EQ(logged(), "");
}

TEST_F(TokenStoreTest, WhenTheKeychainRefusesTheTokenGoesIntoTheFile) {
    ASSERT_TRUE(config::write_atomically(file, R"({"wss://z/desktop": "tok-b"})").ok());
    keychain->fail_set = true;
    auto s = store();
    s.save("tok-1");
    EXPECT_NE(logged().find(" WARN tarvex_desktop::config: the system keychain could not keep the token (no keychain "
                            "to write to); keeping it in a file only you can read\n"),
              std::string::npos)
        << logged();
    EXPECT_EQ(testing::read_file(file), "{\n  \"wss://a/desktop\": \"tok-1\",\n  \"wss://z/desktop\": \"tok-b\"\n}");
    EXPECT_EQ(testing::mode_of(file), 0600u);
    EXPECT_EQ(s.load(), "tok-1");

    // The same token again: the file is not written anew.
    const ino_t before = testing::inode_of(file);
    s.save("tok-1");
    EXPECT_EQ(testing::inode_of(file), before);

    // Once the keychain takes it, the file copy goes.
    keychain->fail_set = false;
    s.save("tok-2");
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
        s.save("tok-1");
        EXPECT_EQ(file_tokens(), (Map{{"wss://a/desktop", "tok-1"}}));
    }
}

TEST_F(TokenStoreTest, ForgetRemovesEveryCopyAndSaysNothingWhenThereIsNone) {
    auto s = store();
    s.forget();
    EXPECT_EQ(logged(), "");
    EXPECT_FALSE(fs::exists(file));

    keychain->items["wss://a/desktop"] = "tok-1";
    ASSERT_TRUE(config::write_atomically(file, R"({"wss://a/desktop": "tok-2", "wss://b/desktop": "tok-b"})").ok());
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

TEST_F(TokenStoreTest, AFileThatCannotBeWrittenIsReported) {
    keychain->fail_set = true;
    testing::write_file(dir / "conf", "a file where the folder should be");
    store().save("tok-1");
    EXPECT_NE(logged().find(" WARN tarvex_desktop::config: cannot write " + file.string() + ": cannot create " +
                            (dir / "conf").string() + "\n"),
              std::string::npos)
        << logged();
}

TEST_F(TokenStoreTest, MembersStayInTheByteOrderOfTheAddresses) {
    keychain->fail_set = true;
    for (const char* address : {"wss://m/desktop", "wss://B/desktop", "ws://z/desktop", "wss://a/desktop"})
        store(address).save("tok-1");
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
            for (int i = 0; i < rounds; ++i) s.save(fmt::format("tok-{}-{}", t, i));
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(file_tokens().size(), 4u);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(file_tokens()[fmt::format("wss://s{}/desktop", t)], fmt::format("tok-{}-{}", t, rounds - 1));
}

// A gnome-keyring-daemon with an unlocked login keyring of its own, on the session bus.
class KeyringDaemon {
public:
    explicit KeyringDaemon(const fs::path& home) {
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> env_text = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                             "XDG_DATA_HOME=" + (home / "data").string(),
                                             std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                             "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        const char* argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock", "--replace", "--components=secrets",
                              nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::execve("/usr/bin/gnome-keyring-daemon", const_cast<char**>(argv), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The login keyring's password: the keyring is made and unlocked with it (an empty
        // password makes none).
        [[maybe_unused]] const ssize_t n = ::write(in[1], "test", 4);
        ::close(in[1]);
        // It names its control folder once it is set up.
        std::string said;
        char buffer[4096];
        pollfd fd{out[0], POLLIN, 0};
        while (said.find("GNOME_KEYRING_CONTROL=") == std::string::npos && ::poll(&fd, 1, 20000) > 0) {
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        started_ = said.find("GNOME_KEYRING_CONTROL=") != std::string::npos && owns_the_name();
    }
    ~KeyringDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return started_; }

private:
    // Waits until the Secret Service's name has an owner on the bus (at most 20 s).
    static bool owns_the_name() {
        struct Wait {
            GMainLoop* loop;
            bool seen = false;
        };
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        Wait wait{g_main_loop_new(context, FALSE)};
        const guint watch = g_bus_watch_name(
            G_BUS_TYPE_SESSION, "org.freedesktop.secrets", G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                static_cast<Wait*>(data)->seen = true;
                g_main_loop_quit(static_cast<Wait*>(data)->loop);
            },
            nullptr, &wait, nullptr);
        GSource* timeout = g_timeout_source_new_seconds(20);
        g_source_set_callback(
            timeout, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
            wait.loop, nullptr);
        g_source_attach(timeout, context);
        g_main_loop_run(wait.loop);
        g_source_destroy(timeout);
        g_source_unref(timeout);
        g_bus_unwatch_name(watch);
        g_main_loop_unref(wait.loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return wait.seen;
    }

    pid_t pid_ = -1;
    bool started_ = false;
};

TEST_F(TokenStoreTest, KeepsTokensInARealSecretService) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no D-Bus session: run it through scripts/test";
    KeyringDaemon daemon(dir / "keyring-home");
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
    s.save("tok-1");
    EXPECT_EQ(TokenStore(address, file, keychain).load(), "tok-1");
    s.save("tok-2");
    EXPECT_EQ(stored(), "tok-2");
    EXPECT_FALSE(fs::exists(file));  // it went into the keychain, not the file

    s.forget();
    EXPECT_EQ(s.load(), std::nullopt);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(logged(), "");
}

}  // namespace
}  // namespace tarvex
