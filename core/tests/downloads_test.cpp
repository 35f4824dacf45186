/*
 * Tests for download handling. download sorts an address into Save, Browser or Refuse by its
 * scheme and by its origin compared with the app's address and the local base. permitted adds
 * whether there was a click and which kind of page asked. file_name turns any given name into one
 * bounded, valid UTF-8 path component, and split_extension cuts a name into stem and extension.
 * Saving tracks address-to-path pairs still being written, Burst limits how many downloads one
 * page may start in a minute, and ended and refused_burst build notification texts.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "downloads.hpp"
#include "text.hpp"
#include "window.hpp"

namespace tarvex {

// This sits in the tarvex namespace so that googletest finds it by argument lookup and prints the
// choice by name when an expectation fails.
void PrintTo(DownloadChoice c, std::ostream* os) {
    *os << (c == DownloadChoice::Save ? "Save" : c == DownloadChoice::Browser ? "Browser" : "Refuse");
}

}  // namespace tarvex

namespace {

using namespace tarvex;

// The app's own origin; the cases pass "" in its place to show what happens when no app is known.
constexpr std::string_view app = "https://acme.corvale.app/";
// The local base is passed to every call, so addresses on the local origin count as the app's own.
constexpr std::string_view base = window::local_base;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// data: is always saved, whatever its case or surrounding space and even with no app. blob: is
// saved only when its inner origin is the app or the local base. Same-origin https is saved even
// with an explicit :443 or an upper-case host, but plain http to the app's host goes to the
// browser. Other http(s) sites go to the browser, and file, ftp, javascript and empty addresses
// are refused.
TEST(Download, DecidedByAddress) {
    const struct {
        std::string_view address, app;
        DownloadChoice want;
    } cases[] = {
        {"data:text/plain,hi", app, DownloadChoice::Save},
        {"DATA:application/pdf;base64,AAAA", app, DownloadChoice::Save},
        {"  data:,x  ", "", DownloadChoice::Save},
        {"blob:https://acme.corvale.app/3f2a", app, DownloadChoice::Save},
        {"BLOB:corvale://localhost/3f2a", app, DownloadChoice::Save},
        {"blob:https://evil.example/3f2a", app, DownloadChoice::Refuse},
        {"blob:https://acme.corvale.app/3f2a", "", DownloadChoice::Refuse},
        {"blob:", app, DownloadChoice::Refuse},
        {"blob:null/3f2a", app, DownloadChoice::Refuse},
        {"https://acme.corvale.app/files/report.pdf", app, DownloadChoice::Save},
        {" https://ACME.corvale.app:443/files/report.pdf\n", app, DownloadChoice::Save},
        {"corvale://localhost/x", app, DownloadChoice::Save},
        {"https://other.example/report.pdf", app, DownloadChoice::Browser},
        {"HTTP://other.example/report.pdf", app, DownloadChoice::Browser},
        {"https://acme.corvale.app/files/report.pdf", "", DownloadChoice::Browser},
        {"http://acme.corvale.app/files/report.pdf", app, DownloadChoice::Browser},
        {"file:///etc/passwd", app, DownloadChoice::Refuse},
        {"ftp://other.example/x", app, DownloadChoice::Refuse},
        {"javascript:alert(1)", app, DownloadChoice::Refuse},
        {"", app, DownloadChoice::Refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(downloads::download(c.address, c.app, base), c.want) << c.address << " / " << c.app;
}

// Names that trim down to nothing, including no-break and ideographic spaces, become "download".
// Leading dots, trailing dots and spaces go. Slashes, backslashes, Windows-reserved signs and
// C0/C1 controls become "_", while an inner no-break space stays. Invalid bytes become U+FFFD.
// Windows device stems (CON, NUL, COM1–9, LPT0–9) get a leading "_", but only as the whole stem.
TEST(FileName, MadeSafe) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"", "download"},
        {". . .", "download"},
        {".", "download"},
        {"..", "download"},
        {"...", "download"},
        {" \xC2\xA0\xE3\x80\x80 ", "download"},  // spaces, no-break space, ideographic space
        {"   report.pdf.", "report.pdf"},
        {"\xE3\x80\x80report.pdf\xC2\xA0", "report.pdf"},
        {".bashrc", "bashrc"},
        {"../", "_"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {"/etc/passwd", "_etc_passwd"},
        {"..\\..\\boot.ini", "_.._boot.ini"},
        {"C:\\Windows\\x.exe", "C__Windows_x.exe"},
        {"a\"*/:<>?\\|b", "a_________b"},
        {std::string("a\0b", 3), "a_b"},
        {"\ta\nb\r\x1B\x7F", "_a_b___"},
        {"x\xC2\x80y\xC2\x85z\xC2\x9F\xC2\xA0w", "x_y_z_\xC2\xA0w"},  // C1 controls go, NBSP inside stays
        {"\xFF\xFE.pdf", "\xEF\xBF\xBD\xEF\xBF\xBD.pdf"},
        {"caf\xC3\xA9 \xE2\x80\x94 r\xC3\xA9sum\xC3\xA9.pdf", "caf\xC3\xA9 \xE2\x80\x94 r\xC3\xA9sum\xC3\xA9.pdf"},
        {"CON.txt", "_CON.txt"},
        {"con", "_con"},
        {"com1", "_com1"},
        {"Com1.tar.gz", "_Com1.tar.gz"},
        {"LPT9", "_LPT9"},
        {"lpt0.log", "_lpt0.log"},
        {"nul ", "_nul"},
        {"AUX .txt", "_AUX .txt"},
        {"prn.", "_prn"},
        {"CONSOLE.txt", "CONSOLE.txt"},
        {"COM10", "COM10"},
        {"LPT", "LPT"},
        {"xcon", "xcon"},
        {"com\xC2\xB9", "com\xC2\xB9"},
        {"archive.tar.gz", "archive.tar.gz"},
    };
    for (const auto& c : cases) EXPECT_EQ(downloads::file_name(c.in), c.out) << testing::PrintToString(c.in);
}

// The cap is 200 bytes, and a known extension is kept whole. 300 a's plus ".pdf" keep 196+4 bytes,
// and with ".tar.gz" they keep 193+7. 196 bytes hold 65 three-byte characters with 1 byte spare.
// After "a", 195 bytes hold 48 four-byte ones with 3 bytes spare. In the last row, "_" costs one
// byte: 1+4+191+4 = 200.
TEST(FileName, CutTo200BytesAtACharacterBoundary) {
    const struct {
        std::string in, out;
    } cases[] = {
        {repeat("a", 300) + ".pdf", repeat("a", 196) + ".pdf"},
        {repeat("a", 200), repeat("a", 200)},
        {repeat("a", 201), repeat("a", 200)},
        {repeat("x", 300) + ".tar.gz", repeat("x", 193) + ".tar.gz"},
        // "€" is 3 bytes: 196 bytes of room hold 65 of them.
        {repeat("\xE2\x82\xAC", 100) + ".pdf", repeat("\xE2\x82\xAC", 65) + ".pdf"},
        // a 4-byte character across the cut is left out whole.
        {"a" + repeat("\xF0\x9F\x98\x80", 80) + ".txt", "a" + repeat("\xF0\x9F\x98\x80", 48) + ".txt"},
        {repeat("\xC3\xA9", 150), repeat("\xC3\xA9", 100)},
        // What the cut leaves at the end is trimmed again.
        {repeat("a", 199) + " " + repeat("b", 50), repeat("a", 199)},
        {repeat("a", 198) + ". " + repeat("b", 50), repeat("a", 198)},
        // Too long an extension is part of the name.
        {repeat("a", 300) + ".abcdefghijklm", repeat("a", 200)},
        // A device name left by the cut and the last trim is caught in the final name...
        {"NUL" + repeat(" ", 300) + "x", "_NUL"},
        {"lpt1" + repeat("\xC2\xA0", 120) + "x", "_lpt1"},
        // ...and its "_" still fits.
        {"CON." + repeat("a", 300) + ".pdf", "_CON." + repeat("a", 191) + ".pdf"},
    };
    for (const auto& c : cases) {
        const std::string got = downloads::file_name(c.in);
        EXPECT_EQ(got, c.out) << c.in.size() << " bytes in";
        EXPECT_LE(got.size(), downloads::max_name_bytes);
        EXPECT_TRUE(text::valid_utf8(got));
    }
}

// Whatever the input, the name must be non-empty, capped and valid UTF-8. It must hold no
// separator or control byte and must not start or end with a dot, or end with a space.
TEST(FileName, HostileNamesStayOneVisibleComponent) {
    const std::string hostile[] = {
        "../",
        "..",
        "./..",
        ". ./. .",
        "/",
        "//",
        "/etc/passwd",
        "../../../../etc/shadow",
        "..\\..\\x",
        "\x01\x02",
        std::string("\0..\0", 4),
        "\xC2\x85.",
        ".\xC2\xA0.",
        "\xE2\x80\xA8..\xE2\x80\xA9",
        "\xC0\xAF..",  // an overlong "/" is not UTF-8
        repeat(".", 500),
        repeat("../", 300),
        repeat("\xE2\x82\xAC", 300),
        repeat(" ", 300) + "." + repeat("a", 300),
        "con.tar.gz",
    };
    for (const auto& in : hostile) {
        const std::string name = downloads::file_name(in);
        SCOPED_TRACE(testing::PrintToString(in) + " -> " + testing::PrintToString(name));
        EXPECT_FALSE(name.empty());
        EXPECT_LE(name.size(), downloads::max_name_bytes);
        EXPECT_TRUE(text::valid_utf8(name));
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
        EXPECT_NE(name.front(), '.');
        EXPECT_NE(name.back(), '.');
        EXPECT_NE(name.back(), ' ');
        for (char c : name) {
            EXPECT_NE(c, '/');
            EXPECT_NE(c, '\\');
            EXPECT_GE(static_cast<unsigned char>(c), 0x20);
            EXPECT_NE(c, 0x7F);
        }
        // A made name is already safe: making it again changes nothing.
        EXPECT_EQ(downloads::file_name(name), name);
    }
}

// An extension is a dot and up to 12 ASCII letters or digits; 13 letters, é, a hyphen or a space
// make it part of the stem. ".tar" joins the next extension only when a stem stays before it. A
// leading or trailing dot alone is no extension.
TEST(SplitExtension, StemAndExtension) {
    const struct {
        std::string_view name, stem, extension;
    } cases[] = {
        {"report.pdf", "report", ".pdf"},
        {"Report.PDF", "Report", ".PDF"},
        {"archive.tar.gz", "archive", ".tar.gz"},
        {"archive.TAR.Bz2", "archive", ".TAR.Bz2"},
        {"x.tar", "x", ".tar"},
        {".tar.gz", ".tar", ".gz"},
        {"a.tar.gz", "a", ".tar.gz"},
        {"my.tar.tar.gz", "my.tar", ".tar.gz"},
        {"notes.v2.txt", "notes.v2", ".txt"},
        {".bashrc", ".bashrc", ""},
        {"name.", "name.", ""},
        {"name", "name", ""},
        {"", "", ""},
        {"notes.final version", "notes.final version", ""},
        {"a.abcdefghijkl", "a", ".abcdefghijkl"},
        {"a.abcdefghijklm", "a.abcdefghijklm", ""},
        {"a.t\xC3\xA9", "a.t\xC3\xA9", ""},
        {"a.b-c", "a.b-c", ""},
        {"photo (1).jpeg", "photo (1)", ".jpeg"},
    };
    for (const auto& c : cases) {
        const auto split = downloads::split_extension(c.name);
        EXPECT_EQ(split.stem, c.stem) << c.name;
        EXPECT_EQ(split.extension, c.extension) << c.name;
        // Two slices of the name, in order.
        EXPECT_EQ(split.stem.data(), c.name.data()) << c.name;
        EXPECT_EQ(split.stem.size() + split.extension.size(), c.name.size()) << c.name;
    }
}

// A missing or empty name reads as "a file". Braces in the name and folder come out unchanged.
TEST(Ended, NotificationTexts) {
    const struct {
        std::optional<std::string_view> name;
        std::string_view folder;
        bool ok;
        std::string_view title, body;
    } cases[] = {
        {"report.pdf", "Downloads", true, "Downloaded report.pdf", "In Downloads"},
        {"report.pdf", "Downloads", false, "Could not download report.pdf", "It was not saved in Downloads. Try again."},
        {std::nullopt, "Downloads", false, "Could not download a file", "It was not saved in Downloads. Try again."},
        {"", "tmp", false, "Could not download a file", "It was not saved in tmp. Try again."},
        {std::nullopt, "Downloads", true, "Downloaded a file", "In Downloads"},
        {"{}.txt", "{}", true, "Downloaded {}.txt", "In {}"},
    };
    for (const auto& c : cases) {
        const auto notice = downloads::ended(c.name, c.folder, c.ok);
        EXPECT_EQ(notice.title, c.title);
        EXPECT_EQ(notice.body, c.body);
    }
}

// writes compares whole paths with ASCII case folding only. end takes the oldest pair for an
// address, compared exactly, and returns its path, or nullopt when there is none. The remaining
// pairs keep the order they began in.
TEST(Saving, RecordsDownloadsBeingWritten) {
    Saving saving;
    EXPECT_FALSE(saving.writes("/home/u/Downloads/report.pdf"));
    EXPECT_EQ(saving.end("https://x/a"), std::nullopt);

    saving.begin("https://x/a", "/home/u/Downloads/Report.PDF");
    saving.begin("https://x/b", "/home/u/Downloads/b.txt");
    saving.begin("https://x/a", "/home/u/Downloads/Report (1).PDF");
    saving.begin("https://x/c", "/d/\xC3\x89t\xC3\xA9.txt");

    EXPECT_TRUE(saving.writes("/home/u/Downloads/report.pdf"));
    EXPECT_TRUE(saving.writes("/HOME/U/downloads/REPORT (1).pdf"));
    EXPECT_FALSE(saving.writes("/home/u/Downloads/report.pdf "));
    EXPECT_FALSE(saving.writes("/home/u/Downloads/report.pd"));
    EXPECT_TRUE(saving.writes("/D/\xC3\x89T\xC3\xA9.TXT"));
    EXPECT_FALSE(saving.writes("/d/\xC3\xA9t\xC3\xA9.txt"));  // only ASCII letters fold

    // The older of two pairs of one address goes first; the rest keep their order.
    EXPECT_EQ(saving.end("https://x/a"), "/home/u/Downloads/Report.PDF");
    EXPECT_FALSE(saving.writes("/home/u/Downloads/report.pdf"));
    EXPECT_TRUE(saving.writes("/home/u/Downloads/report (1).pdf"));
    ASSERT_EQ(saving.pairs().size(), 3u);
    EXPECT_EQ(saving.pairs()[0].first, "https://x/b");
    EXPECT_EQ(saving.pairs()[1].first, "https://x/a");
    EXPECT_EQ(saving.pairs()[2].first, "https://x/c");

    EXPECT_EQ(saving.end("HTTPS://x/a"), std::nullopt);  // addresses compare exactly
    EXPECT_EQ(saving.end("https://x/a"), "/home/u/Downloads/Report (1).PDF");
    EXPECT_EQ(saving.end("https://x/a"), std::nullopt);
    EXPECT_EQ(saving.end("https://x/b"), "/home/u/Downloads/b.txt");
    EXPECT_EQ(saving.end("https://x/c"), "/d/\xC3\x89t\xC3\xA9.txt");
    EXPECT_TRUE(saving.pairs().empty());
}

// The app's own addresses, and blobs from the app or the local base, are always permitted. data:
// needs the App or Local page as asker, or a click. Another site needs a click or the App page
// asking.
TEST(Download, PermittedForTheAppsOwnTheirAskingOrAClick) {
    constexpr auto A = PageSource::App, L = PageSource::Local, O = PageSource::Other;
    const struct {
        std::string_view address;
        bool gesture;
        PageSource asker;
        bool permitted;
    } cases[] = {
        {"data:text/plain,x", false, A, true},
        {"data:text/plain,x", false, L, true},
        {"data:text/plain,x", false, O, false},
        {"data:text/plain,x", true, O, true},
        {"https://acme.corvale.app/files/r.pdf", false, O, true},
        {" BLOB:https://acme.corvale.app/3f2a", false, O, true},
        {"blob:corvale://localhost/3f2a", false, O, true},
        {"blob:https://evil.example/3f2a", false, O, false},
        {"https://other.example/r.pdf", false, O, false},
        {"https://other.example/r.pdf", true, O, true},
        {"https://other.example/r.pdf", false, A, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(downloads::permitted(c.address, c.gesture, c.asker, app, base), c.permitted)
            << c.address << " " << c.gesture << " " << int(c.asker);
}

// Each page may take 3 downloads in a window of 60,000 time units. The first refusal of a burst
// says RefuseAndTell and the later ones plain Refuse. At 61,000 the take at 1,000 is exactly
// 60,000 old, so its slot frees up. The refusals at 30,000 and 60,999 did not count against the
// next burst. Each page is counted on its own, and after a quiet stretch the next burst is told of
// again.
TEST(Burst, AFewAMinuteFromOnePageAndOneWordOfTheRest) {
    using V = Burst::Verdict;
    Burst burst;
    const std::string_view page = "https://acme.corvale.app/";
    const struct {
        std::string_view page;
        std::uint64_t at;
        V verdict;
    } steps[] = {
        {page, 1'000, V::Take},
        {page, 1'001, V::Take},
        {page, 1'002, V::Take},
        {page, 1'003, V::RefuseAndTell},
        {page, 30'000, V::Refuse},
        {page, 60'999, V::Refuse},
        {page, 61'000, V::Take},  // the first of the three is a minute old
        {page, 61'001, V::Take},
        {page, 61'002, V::Take},
        {page, 61'003, V::Refuse},  // the same burst: told of already
        {"https://acme.corvale.app/other", 61'004, V::Take},  // another page starts afresh
        {"https://acme.corvale.app/other", 61'005, V::Take},
        {"https://acme.corvale.app/other", 61'006, V::Take},
        {"https://acme.corvale.app/other", 61'007, V::RefuseAndTell},
        {"https://acme.corvale.app/other", 200'000, V::Take},  // after a quiet minute, a new burst
        {"https://acme.corvale.app/other", 200'001, V::Take},
        {"https://acme.corvale.app/other", 200'002, V::Take},
        {"https://acme.corvale.app/other", 200'003, V::RefuseAndTell},
    };
    for (const auto& s : steps) EXPECT_EQ(burst.admit(s.page, s.at), s.verdict) << s.page << " at " << s.at;
    EXPECT_EQ(downloads::refused_burst().body,
              "A page tried to save more than 3 files in a minute; the others were not saved.");
}

}  // namespace
