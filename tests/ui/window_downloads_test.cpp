// Where downloads go and under which name; what is said when they end.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glib.h>

#include "support.hpp"
#include "window_parts.hpp"

namespace tarvex::ui::window_parts {
namespace {

// Checks how a download's folder and free file name are chosen, when a finished transfer counts as
// whole, and what the Downloads handler reports when a download ends. The free functions
// unique_path, folder_for, folders_of and whole are driven by tables of cases. The fixture builds
// one Downloads whose notice, open and folder callbacks record into its own vectors. A call to
// started returns the chosen path or nothing, and keeps the address with its path in saving()
// until an ended call for that address removes the entry. A name in progress therefore stays taken
// even before any file exists.
TEST(WindowDownloads, UniquePathAgainstTakenNames) {
    struct Case {
        std::string name;
        std::set<std::string> taken;
        std::string chosen;
    };
    // The first free candidate wins, not the one after the highest taken: with only "report
    // (1).pdf" taken, the plain name is chosen. The counter goes before the whole ".tar.gz", and a
    // name that merely starts with a dot, like ".profile", takes the counter at its end.
    const Case cases[] = {
        {"report.pdf", {}, "/d/report.pdf"},
        {"report.pdf", {"/d/report.pdf"}, "/d/report (1).pdf"},
        {"report.pdf", {"/d/report.pdf", "/d/report (1).pdf"}, "/d/report (2).pdf"},
        {"report.pdf", {"/d/report (1).pdf"}, "/d/report.pdf"},
        {"archive.tar.gz", {"/d/archive.tar.gz"}, "/d/archive (1).tar.gz"},
        {"notes", {"/d/notes"}, "/d/notes (1)"},
        {".profile", {"/d/.profile"}, "/d/.profile (1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The predicate is unique_path's only view of the folder, so each case's taken set alone
        // decides which candidates are occupied.
        EXPECT_EQ(unique_path("/d", c.name, [&](const std::string& p) { return c.taken.count(p) > 0; }), c.chosen);
    }
}

TEST(WindowDownloads, FolderInOrderOfChoice) {
    struct Case {
        Folders folders;
        std::string proposed;
        std::string folder;
    };
    // Folders are given as downloads, home and a last folder. A configured downloads folder wins
    // over the proposed path. Without one, an absolute proposed path keeps its own folder, while a
    // relative one falls to home, and without home to the last folder.
    const Case cases[] = {
        {{"/home/u/Downloads", "/home/u", "/tmp"}, "/var/x/report.pdf", "/home/u/Downloads"},
        {{std::nullopt, "/home/u", "/tmp"}, "/var/x/report.pdf", "/var/x"},
        {{std::nullopt, "/home/u", "/tmp"}, "x/report.pdf", "/home/u"},
        {{std::nullopt, "/home/u", "/tmp"}, "report.pdf", "/home/u"},
        {{std::nullopt, std::nullopt, "/tmp"}, "report.pdf", "/tmp"},
    };
    for (const Case& c : cases) EXPECT_EQ(folder_for(c.folders, c.proposed), c.folder) << c.proposed;
}

TEST(WindowDownloads, WithoutAConfiguredFolderTheHomesDownloads) {
    // A given downloads folder is kept as is, a missing one becomes home joined with "Downloads",
    // and without home as well there is none.
    EXPECT_EQ(folders_of("/home/u/Fichiers", "/home/u", "/tmp").downloads, "/home/u/Fichiers");
    EXPECT_EQ(folders_of(std::nullopt, "/home/u", "/tmp").downloads, "/home/u/Downloads");
    EXPECT_EQ(folders_of(std::nullopt, std::nullopt, "/tmp").downloads, std::nullopt);

    // As the system says it: a configuration without a Downloads folder names none.
    testing::TempDir config;
    testing::write_file(config / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
    const testing::ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
    // GLib caches the special folders, so the cache is reloaded to read user-dirs.dirs under the
    // XDG_CONFIG_HOME just set.
    g_reload_user_special_dirs_cache();
    const Folders folders = system_folders();
    g_reload_user_special_dirs_cache();
    ASSERT_TRUE(folders.home);
    EXPECT_EQ(folders.downloads, (std::filesystem::path(*folders.home) / "Downloads").string());
}

TEST(WindowDownloads, WholeUnlessFewerBytesThanStated) {
    struct Case {
        std::uint64_t received;
        std::optional<std::uint64_t> stated;
        std::string_view coding;
        bool whole;
    };
    // Only a stated length under no coding or identity can mark a download short: 500 of 1000
    // fails there but passes under gzip, and 0 of 0 is whole.
    const Case cases[] = {
        {1000, 1000, "", true},     {500, 1000, "", false},      {500, 1000, "identity", false},
        {500, std::nullopt, "", true},  // no length stated: nothing to tell
        {500, 1000, "gzip", true},  // the stated length is the coded one
        {0, 0, "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(whole(c.received, c.stated, c.coding), c.whole) << c.received << " " << c.coding;
}

// The two handlers over a real folder named "Downloads".
class DownloadsTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::filesystem::path folder = dir / "Downloads";
    SharedStatus shared = std::make_shared<Shared>();
    std::vector<std::pair<std::string, std::string>> notices;
    std::vector<std::string> opened;
    // The folders callback names the fixture's folder as the downloads folder, so every save lands
    // under dir/Downloads.
    Downloads downloads{shared, [this](std::string t, std::string b) { notices.emplace_back(t, b); },
                        [this](std::string a) { opened.push_back(a); },
                        [this] { return Folders{folder.string(), dir.path().string(), "/tmp"}; }};

    std::string in_folder(const std::string& name) { return (folder / name).string(); }
};

TEST_F(DownloadsTest, SavedUnderAFreeNameWhileOthersAreWritten) {
    const auto first = downloads.started("data:application/pdf,1", "report.pdf");
    EXPECT_TRUE(std::filesystem::is_directory(folder));  // made on the way
    EXPECT_EQ(first, in_folder("report.pdf"));
    // The first is still being written: its name is taken although no file exists yet.
    EXPECT_EQ(downloads.started("data:application/pdf,2", "/somewhere/report.pdf"), in_folder("report (1).pdf"));
    // Files already on disk count as taken along with names in progress: with notes.txt and notes
    // (1).txt present, the next free name is notes (2).txt.
    testing::write_file(folder / "notes.txt", "x");
    testing::write_file(folder / "notes (1).txt", "x");
    EXPECT_EQ(downloads.started("data:text/plain,3", "notes.txt"), in_folder("notes (2).txt"));
    // Unsafe names are made safe before they are made unique.
    EXPECT_EQ(downloads.started("data:text/plain,4", "../a:b.txt"), in_folder("a_b.txt"));
    // An empty suggested name falls back to "download", with no extension added.
    EXPECT_EQ(downloads.started("data:text/plain,5", ""), in_folder("download"));
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(notices.empty());
}

// Names in progress are compared regardless of case, so report.pdf clashes with Report.PDF, yet
// each returned name keeps the case it was asked with.
TEST_F(DownloadsTest, NamesBeingWrittenCompareInAnyCase) {
    ASSERT_EQ(downloads.started("data:,1", "Report.PDF"), in_folder("Report.PDF"));
    EXPECT_EQ(downloads.started("data:,2", "report.pdf"), in_folder("report (1).pdf"));
}

TEST_F(DownloadsTest, OriginsDecide) {
    shared->status.app = "https://app.example.com/";
    EXPECT_TRUE(downloads.started("https://app.example.com/files/r.pdf", "r.pdf"));
    // A blob address is judged by the origin inside it: the local page and the app are accepted,
    // and another site is refused.
    EXPECT_TRUE(downloads.started("blob:corvale://localhost/5e1f", "s.pdf"));
    EXPECT_TRUE(downloads.started("blob:https://app.example.com/5e1f", "t.pdf"));
    EXPECT_FALSE(downloads.started("blob:https://evil.example.net/5e1f", "u.pdf"));
    // An ftp address is refused and, unlike another https site below, is not opened outside
    // either.
    EXPECT_FALSE(downloads.started("ftp://files.example.com/v.pdf", "v.pdf"));
    EXPECT_TRUE(opened.empty());
    // Another site's file is handed to the browser; its end says nothing.
    EXPECT_FALSE(downloads.started("https://cdn.example.org/w.pdf", "w.pdf"));
    EXPECT_EQ(opened, std::vector<std::string>{"https://cdn.example.org/w.pdf"});
    // Ends for addresses that were refused or handed outside post no notice, and the three
    // accepted saves stay listed.
    downloads.ended("https://cdn.example.org/w.pdf", std::nullopt, false);
    downloads.ended("ftp://files.example.com/v.pdf", std::nullopt, false);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(downloads.saving().pairs().size(), 3u);
}

TEST_F(DownloadsTest, EndsAreNotified) {
    const auto path = downloads.started("data:,ok", "report.pdf");
    ASSERT_TRUE(path);
    downloads.ended("data:,ok", *path, true);
    const auto failed = downloads.started("data:,bad", "report.pdf");
    ASSERT_TRUE(failed);
    testing::write_file(*failed, "half of it");
    downloads.ended("data:,bad", std::nullopt, false);  // no path from the view: the one noted
    EXPECT_FALSE(std::filesystem::exists(*failed));      // what was written of it is gone
    // An address that was never started still gets a success notice, worded without a file name.
    downloads.ended("data:,unknown", std::nullopt, true);
    using Notice = std::pair<std::string, std::string>;
    EXPECT_EQ(notices, (std::vector<Notice>{{"Downloaded report.pdf", "In Downloads"},
                                            {"Could not download report.pdf", "It was not saved in Downloads. Try again."},
                                            {"Downloaded a file", "In Downloads"}}));
    EXPECT_TRUE(downloads.saving().pairs().empty());
    // With the first one gone, its name is free again.
    EXPECT_EQ(failed, in_folder("report.pdf"));
}

// Two saves of one address get a.txt and a (1).txt. One end removes the older entry, so the notice
// names a.txt and b stays listed.
TEST_F(DownloadsTest, TheEndOfOneOfTwoAlikeRemovesTheOlder) {
    const auto a = downloads.started("data:,same", "a.txt");
    const auto b = downloads.started("data:,same", "a.txt");
    ASSERT_TRUE(a && b);
    downloads.ended("data:,same", std::nullopt, true);
    ASSERT_EQ(downloads.saving().pairs().size(), 1u);
    EXPECT_EQ(downloads.saving().pairs()[0].second, *b);
    EXPECT_EQ(notices.back().first, "Downloaded a.txt");
}

// The folder cannot be made, yet started still answers with the path and leaves the failure to the
// write itself.
TEST_F(DownloadsTest, AFolderThatCannotBeMadeLeavesTheWriteToFail) {
    testing::write_file(folder, "a file where the folder should be");
    const auto path = downloads.started("data:,x", "x.txt");
    EXPECT_EQ(path, in_folder("x.txt"));
}

}  // namespace
}  // namespace tarvex::ui::window_parts
