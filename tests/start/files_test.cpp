#include "files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "config.hpp"
#include "support.hpp"

namespace tarvex {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The names in a folder.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(WriteAtomically, CreatesTheFoldersAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path file = dir / "a" / "b" / "tokens.json";
    ASSERT_TRUE(files::write_atomically(file, "one").ok());
    ASSERT_TRUE(files::write_atomically(file, "two").ok());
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
    ASSERT_TRUE(files::write_atomically(file, "new").ok());
    EXPECT_EQ(testing::read_file(file), "new");
    EXPECT_EQ(testing::read_file(dir / "victim"), "untouched");
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"config.json", "config.tmp", "config.json.tmp", "victim"}));
}

TEST(WriteAtomically, FailuresLeaveTheOldFileWhole) {
    TempDir dir;
    const fs::path file = dir / "config.json";
    ASSERT_TRUE(files::write_atomically(file, "old").ok());

    // The temporary file cannot be opened: its name, longer than the file's, is too long.
    const fs::path long_name = dir / (std::string(250, 'n') + ".json");
    testing::write_file(long_name, "old");
    auto failed = files::write_atomically(long_name, "new");
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().message().starts_with("cannot write " + long_name.string() + ".tmp-"))
        << failed.error().message();
    EXPECT_EQ(failed.error().chain().size(), 2u);
    EXPECT_EQ(testing::read_file(long_name), "old");

    // The rename fails: a folder that is not empty stands where the file goes.
    const fs::path blocked = dir / "blocked.json";
    fs::create_directories(blocked / "inside");
    failed = files::write_atomically(blocked, "new");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "cannot replace " + blocked.string());
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));

    // The folder cannot be made: a file stands in its place.
    testing::write_file(dir / "plain", "x");
    failed = files::write_atomically(dir / "plain" / "config.json", "new");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "cannot create " + (dir / "plain").string());

    for (const char* path : {"", "/"}) {
        failed = files::write_atomically(path, "new");
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().text(), "a file needs a folder");
    }
}

TEST(WriteAtomically, AWriteThatStopsHalfWayLeavesTheOldFileWhole) {
    TempDir dir;
    const fs::path file = dir / "config.json";
    ASSERT_TRUE(files::write_atomically(file, "old content").ok());
    // In a child whose files may not grow past 4 bytes, the write of the temporary file fails.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto written = files::write_atomically(file, "a much longer new content");
        ::_exit(written.ok() ? 0 : written.error().chain().size() == 1 ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);  // the system's error itself, with no message of its own
    EXPECT_EQ(testing::read_file(file), "old content");
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"config.json"});  // the temporary file is gone
    ASSERT_TRUE(files::write_atomically(file, "next").ok());
    EXPECT_EQ(testing::read_file(file), "next");
}

TEST(PrivateFolder, IsMadePrivateAndRefusedWhenNotItsOwn) {
    char temp[] = "/tmp/tarvex-tray-XXXXXX";
    ASSERT_NE(mkdtemp(temp), nullptr);
    const std::filesystem::path top = temp;

    const std::filesystem::path open = top / "open";
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    ASSERT_TRUE(files::private_folder(open).ok());
    struct stat st {};
    ASSERT_EQ(stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const std::filesystem::path link = top / "link";
    std::filesystem::create_directory_symlink(open, link);
    EXPECT_FALSE(files::private_folder(link).ok());

    const std::filesystem::path file = top / "file";
    { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    EXPECT_FALSE(files::private_folder(file).ok());

    EXPECT_FALSE(files::private_folder(top / "missing" / "deeper").ok());
    std::filesystem::remove_all(top);
}

TEST(StaleTemporaries, TheNextWriterUnderTheLockRemovesOnlyTheAppsOwn) {
    TempDir dir;
    const fs::path file = dir / "tokens.json";
    testing::write_file(dir / "victim", "untouched");
    // Left by writers killed halfway: whole tokens that must not outlive a sign-out.
    for (const char* name : {"tokens.json.tmp-0123abcd", "tokens.json.tmp-ffffffff"})
        testing::write_file(dir / name, R"({"wss://a/desktop": "secret"})");
    // Not the app's: another file's, other shapes of name, a link, a folder.
    testing::write_file(dir / "config.json.tmp-0123abcd", "{}");
    testing::write_file(dir / "tokens.json.tmp-0123abc", "x");
    testing::write_file(dir / "tokens.json.tmp-0123ABCD", "x");
    testing::write_file(dir / "tokens.json.tmp-0123abcd.bak", "x");
    fs::create_symlink(dir / "victim", dir / "tokens.json.tmp-00000000");
    fs::create_directory(dir / "tokens.json.tmp-11111111");
    const std::set<std::string> others = {"victim", "config.json.tmp-0123abcd", "tokens.json.tmp-0123abc",
                                          "tokens.json.tmp-0123ABCD", "tokens.json.tmp-0123abcd.bak",
                                          "tokens.json.tmp-00000000", "tokens.json.tmp-11111111"};
    {
        auto lock = config::FileLock::take(file);
        ASSERT_TRUE(lock.ok()) << lock.error().text();
        std::set<std::string> want = others;
        want.insert("tokens.json.lock");
        EXPECT_EQ(entries(dir.path()), want);
    }
    EXPECT_EQ(testing::read_file(dir / "victim"), "untouched");

    // The settings' writer does the same for its own file, at its next save.
    testing::write_file(dir / "config.json.tmp-9abcdef0", "{}");
    std::optional<std::string> seen;
    ASSERT_TRUE(Config::save(Config{}, dir / "config.json", seen).ok());
    std::set<std::string> want = others;
    want.erase("config.json.tmp-0123abcd");
    want.insert({"tokens.json.lock", "config.json", "config.json.lock"});
    EXPECT_EQ(entries(dir.path()), want);
}

}  // namespace
}  // namespace tarvex
