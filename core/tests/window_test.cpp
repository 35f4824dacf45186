/*
 * Tests the window helpers that build the local pages and the scripts run in them, classify
 * addresses by origin, parse and gate messages from pages, and read byte ranges. Pages are checked
 * by text search: markers tell the page kind, and the status JSON embedded in a page is cut out
 * and parsed back to compare with the Status it came from. The origin helpers are each run over
 * tables of addresses against one fixed app address and the local base. The PrintTo overloads make
 * gtest failures readable for Span and PageSource.
 */
#include <gtest/gtest.h>

#include <limits>
#include <ostream>

#include "json.hpp"
#include "window.hpp"

namespace tarvex {

// gtest finds PrintTo by argument-dependent lookup, so it must live in the namespace of Span.
// Range prints its start and its inclusive end.
void PrintTo(const Span& s, std::ostream* os) {
    switch (s.kind) {
        case Span::Kind::Whole: *os << "Whole"; break;
        case Span::Kind::Range: *os << "Range(" << s.start << ", " << s.end << ")"; break;
        case Span::Kind::Unsatisfiable: *os << "Unsatisfiable"; break;
    }
}

// Any value that is neither App nor Local prints as "Other".
void PrintTo(PageSource s, std::ostream* os) {
    *os << (s == PageSource::App ? "App" : s == PageSource::Local ? "Local" : "Other");
}

}  // namespace tarvex

namespace {

using namespace tarvex;

// The one app address every origin, source and gate test compares against. Its origin is its https
// scheme and host, with no port.
constexpr std::string_view app = "https://acme.corvale.app/";
// The local base passed to every classifier; local-scheme addresses in the tables are expected to
// class as Local against it.
constexpr std::string_view base = window::local_base;

// Each search restarts one past the previous match, so overlapping matches count: "aa" in "aaa"
// gives 2. No match gives 0.
std::size_t count(std::string_view haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string_view::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

// The text between `before` (its first occurrence) and the next `after`.
std::string between(std::string_view text, std::string_view before, std::string_view after) {
    // A missing marker yields the "<missing>" text, so the caller's comparison fails visibly
    // instead of reading garbage.
    const auto start = text.find(before);
    if (start == std::string_view::npos) return "<missing>";
    const auto from = start + before.size();
    const auto end = text.find(after, from);
    if (end == std::string_view::npos) return "<missing>";
    return std::string(text.substr(from, end - from));
}

// The inverse of status_json, so tests can compare round trips. A parse failure is recorded as a
// test failure and gives a default Status. The text must hold signedIn, pairing and accounts,
// since those reads assume the keys exist. code, account and app may be absent or null, and both
// read as nullopt.
Status read_status(std::string_view json_text) {
    auto parsed = json::parse(json_text);
    EXPECT_TRUE(parsed.ok()) << json_text;
    Status s;
    if (!parsed) return s;
    auto optional = [&](std::string_view key) -> std::optional<std::string> {
        const auto* v = parsed->root().find(key);
        if (!v || v->is_null()) return std::nullopt;
        return std::string(v->string());
    };
    s.signed_in = parsed->root().find("signedIn")->boolean();
    s.pairing = parsed->root().find("pairing")->boolean();
    s.code = optional("code");
    s.account = optional("account");
    for (const auto& item : parsed->root().find("accounts")->items()) s.accounts.emplace_back(item.string());
    s.app = optional("app");
    return s;
}

// Its strings hold script open and close tags, a comment opener, quotes, a backtick, a backslash,
// template placeholder names, a newline and U+2028. Embedding them must leave a page's markup
// unchanged, and they must read back unchanged. pairing stays false.
Status hostile_status() {
    Status s;
    s.signed_in = true;
    s.code = "<!--";
    s.account = "a</script><script>alert(\"x\")</script>'`\\";
    s.accounts = {"</SCRIPT>", "__JOIN__", "__STATUS__", "line\nbreak\u2028", "\"quoted\""};
    s.app = "https://x/</script>";
    return s;
}

// ---- local pages ----

enum class Kind { Main, Join, Rail, Splash };

// Markers are checked in order: a video element means splash, the Accounts title means rail, and
// the join flag set to true means join. Otherwise the join flag set to false must be present, and
// the page is main.
Kind kind_of(const std::string& html) {
    if (html.find("<video") != std::string::npos) return Kind::Splash;
    if (html.find("<title>Accounts</title>") != std::string::npos) return Kind::Rail;
    if (html.find("var joinMode = true;") != std::string::npos) return Kind::Join;
    EXPECT_NE(html.find("var joinMode = false;"), std::string::npos);
    return Kind::Main;
}

// Only exact lowercase paths choose a page, after trailing slashes are stripped. Case changes,
// extra segments, a missing leading slash, a suffix like ".mp4" or a trailing dot all fall back to
// main. "//" strips to the empty path, which is main too.
TEST(Page, ChosenByPathWithTrailingSlashesIgnored) {
    const struct {
        std::string_view path;
        Kind kind;
    } cases[] = {
        {"/rail", Kind::Rail},     {"/rail/", Kind::Rail},     {"/join", Kind::Join},   {"/join///", Kind::Join},
        {"/splash", Kind::Splash}, {"/splash/", Kind::Splash}, {"/", Kind::Main},       {"", Kind::Main},
        {"/Splash", Kind::Main},   {"/JOIN", Kind::Main},      {"/rail.", Kind::Main},  {"/x/rail", Kind::Main},
        {"rail", Kind::Main},      {"/splash.mp4", Kind::Main}, {"//", Kind::Main},
    };
    // Each page is built with an empty Status, since only the path decides the kind.
    for (const auto& c : cases) EXPECT_EQ(kind_of(window::page(c.path, Status{})), c.kind) << c.path;
}

// No template placeholder may survive on any page. The splash gets its film at /splash.mp4, and
// the main page gets its look as a CSS color variable and its logo as a labelled span.
TEST(Page, EveryPlaceholderIsFilled) {
    for (std::string_view path : {"/", "/join", "/rail", "/splash"}) {
        const std::string html = window::page(path, Status{});
        for (std::string_view placeholder : {"__LOOK__", "__LOGO__", "__STATUS__", "__JOIN__", "__FILM__"})
            EXPECT_EQ(html.find(placeholder), std::string::npos) << path << " " << placeholder;
    }
    EXPECT_NE(window::page("/splash", Status{}).find(R"(src="/splash.mp4")"), std::string::npos);
    const std::string main = window::page("/", Status{});
    EXPECT_NE(main.find("--signal: #ed7d3a;"), std::string::npos);
    EXPECT_NE(main.find(R"(<span class="logo" role="img" aria-label="Corvale">)"), std::string::npos);
}

// Pins the visible texts of the main page. On the rail, each button takes its accessible name from
// its label, and the add entry shows "+".
TEST(Page, MainPageCarriesItsTexts) {
    const std::string html = window::page("/", Status{});
    for (std::string_view text : {
             "<title>Corvale</title>",
             "Corvale for desktop",
             "While you talk, the work gets done",
             "Type its name, as in its address. The one of your team, of a client, of whoever invited you.",
             R"(placeholder="your-team")",
             R"(aria-label="The name of your Corvale")",
             "Connect this computer",
             "Corvale opens in your browser so you can approve this computer there, signed in as you always are. "
             "After that, this window is your Corvale.",
             "Connect to Corvale",
             "Use another Corvale",
             "Waiting for your approval",
             "Approve it in your browser",
             "Asking Corvale for a code\u2026",
             "Corvale opened in your browser with this code. Check it is the same and press Connect there.",
             "Open the page again",
             "Opening Corvale\u2026",
             "Looking for it\u2026",
             "Another account",
             "Add a Corvale",
         })
        EXPECT_NE(html.find(text), std::string::npos) << text;
    const std::string rail = window::page("/rail", Status{});
    EXPECT_NE(rail.find(R"(b.setAttribute("aria-label", label);)"), std::string::npos);
    EXPECT_NE(rail.find(R"("Add a Corvale", "+")"), std::string::npos);
}

// No page may use a DOM call that parses a string as HTML, so outside text such as account names
// can reach these pages only as text.
TEST(Page, OutsideTextNeverReachesMarkup) {
    for (std::string_view path : {"/", "/join", "/rail"}) {
        const std::string html = window::page(path, Status{});
        EXPECT_EQ(html.find("innerHTML"), std::string::npos) << path;
        EXPECT_EQ(html.find("insertAdjacentHTML"), std::string::npos) << path;
        EXPECT_EQ(html.find("document.write"), std::string::npos) << path;
    }
}

// Each page built from the odd status is compared with the same page built from an empty status.
// Both must hold the same number of script open and close tags, no comment opener, and the same
// page kind.
TEST(Page, HostileStatusCannotBreakTheScriptElement) {
    const Status status = hostile_status();
    for (std::string_view path : {"/", "/join", "/rail"}) {
        const std::string plain = window::page(path, Status{});
        const std::string html = window::page(path, status);
        // The page has exactly the script elements of its template.
        EXPECT_EQ(count(html, "<script"), count(plain, "<script")) << path;
        EXPECT_EQ(count(html, "</script"), count(plain, "</script")) << path;
        EXPECT_EQ(count(html, "<!--"), 0u) << path;
        EXPECT_EQ(kind_of(html), kind_of(plain)) << path;

        // The status in the page is JSON with no "<" in it, and reads back unchanged.
        const std::string literal = between(html, "window.__corvaleStatus(", ");\n");
        EXPECT_EQ(literal.find('<'), std::string::npos) << literal;
        EXPECT_NE(literal.find(R"(a\u003c/script>\u003cscript>)"), std::string::npos) << literal;
        EXPECT_EQ(read_status(literal), status) << path;
    }
}

// A lone 0xFF byte is not valid UTF-8 and cannot be written as JSON. Pages then embed {} in its
// place, and the status script passes {}.
TEST(Page, StatusThatCannotBeWrittenGivesAnEmptyObject) {
    Status bad;
    bad.account = "\xFF";
    EXPECT_EQ(between(window::page("/", bad), "window.__corvaleStatus(", ");\n"), "{}");
    EXPECT_EQ(between(window::page("/rail", bad), "window.__corvaleStatus(", ");\n"), "{}");
    EXPECT_EQ(window::status_script(bad), "window.__corvaleStatus && window.__corvaleStatus({});");
}

// ---- status and scripts ----

TEST(StatusJson, KeysInOrderCompactWithNulls) {
    // Keys always come in the fixed order signedIn, pairing, code, account, accounts, app, with no
    // spaces. Absent optionals appear as null and an empty account list as []. A quote inside a
    // string is backslash-escaped, as in "b\"c".
    Status s;
    EXPECT_EQ(*window::status_json(s),
              R"({"signedIn":false,"pairing":false,"code":null,"account":null,"accounts":[],"app":null})");
    s.signed_in = true;
    s.pairing = true;
    s.code = "AB-12";
    s.account = "acme";
    s.accounts = {"acme", "b\"c"};
    s.app = "https://acme.corvale.app/";
    EXPECT_EQ(*window::status_json(s),
              R"({"signedIn":true,"pairing":true,"code":"AB-12","account":"acme","accounts":["acme","b\"c"],)"
              R"("app":"https://acme.corvale.app/"})");
}

// The status script calls the hook only if it exists, through the `&&` guard. Unlike the literal
// embedded in a page, "<" is not escaped here, as the search for "a</script><script>" shows. The
// JSON is whatever lies between the head and the closing ");".
TEST(Scripts, StatusScriptCarriesTheTextsUnescapedInsideJson) {
    const Status status = hostile_status();
    const std::string script = window::status_script(status);
    constexpr std::string_view head = "window.__corvaleStatus && window.__corvaleStatus(";
    ASSERT_TRUE(script.starts_with(head));
    ASSERT_TRUE(script.ends_with(");"));
    // The final 2 is the length of the trailing ");".
    const std::string_view json_text = std::string_view(script).substr(head.size(), script.size() - head.size() - 2);
    EXPECT_NE(json_text.find("a</script><script>"), std::string::npos);
    EXPECT_EQ(read_status(json_text), status);
}

TEST(Scripts, RepliesAndJoinErrorsAreJsonLiterals) {
    const struct {
        std::string got, want;
    } cases[] = {
        {window::ticket_reply(7, TicketReply::of_ticket("tk-1")),
         R"(window.__corvaleReply && window.__corvaleReply(7, true, "tk-1");)"},
        {window::ticket_reply(std::numeric_limits<std::uint64_t>::max(), TicketReply::refused("no \"way\"\n</script>")),
         R"(window.__corvaleReply && window.__corvaleReply(18446744073709551615, false, "no \"way\"\n</script>");)"},
        {window::ticket_reply(1, TicketReply::refused("\xC3")),
         R"(window.__corvaleReply && window.__corvaleReply(1, false, "");)"},
        {window::join_error_script("There is no Corvale \"x\".\\"),
         R"(window.__corvaleJoinError && window.__corvaleJoinError("There is no Corvale \"x\".\\");)"},
        {window::join_error_script("\x01\xE2\x80\xA6"),
         "window.__corvaleJoinError && window.__corvaleJoinError(\"\\u0001\xE2\x80\xA6\");"},
        {window::join_error_script("\xED\xA0\x80"), R"(window.__corvaleJoinError && window.__corvaleJoinError("");)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The version, system and splash mark are written as JSON string literals. A quote in the version
// stays inside its string as \", and a system name that is not valid UTF-8 becomes "". The
// bridge's fixed error texts must appear verbatim.
TEST(Scripts, BridgeFillsVersionSystemAndMarkAsJsonStrings) {
    const std::string script = window::bridge_script("0.3.7", "linux");
    EXPECT_NE(script.find(R"(var version = "0.3.7";)"), std::string::npos);
    EXPECT_NE(script.find(R"(var os = "linux";)"), std::string::npos);
    EXPECT_NE(script.find(R"(var splashMark = "#corvale-splash";)"), std::string::npos);
    for (std::string_view placeholder : {"__VERSION__", "__OS__", "__SPLASH_MARK__"})
        EXPECT_EQ(script.find(placeholder), std::string::npos) << placeholder;
    EXPECT_NE(script.find(R"("Corvale app: could not reach the app")"), std::string::npos);
    EXPECT_NE(script.find(R"("The app did not answer.")"), std::string::npos);

    const std::string odd = window::bridge_script("1\"; alert(1); \"", "__OS__\xFF");
    EXPECT_NE(odd.find(R"(var version = "1\"; alert(1); \"";)"), std::string::npos);
    EXPECT_NE(odd.find(R"(var os = "";)"), std::string::npos);
}

// Everything from the first "#" is replaced by the splash mark. Several old fragments all go, and
// an address that already carries the mark stays the same. An empty address gives the bare mark.
TEST(Scripts, AfterSplashDropsTheFragment) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"https://acme.corvale.app/", "https://acme.corvale.app/#corvale-splash"},
        {"https://acme.corvale.app/x?y=1#old#older", "https://acme.corvale.app/x?y=1#corvale-splash"},
        {"https://acme.corvale.app/#corvale-splash", "https://acme.corvale.app/#corvale-splash"},
        {"", "#corvale-splash"},
    };
    for (const auto& c : cases) EXPECT_EQ(window::after_splash(c.in), c.out) << c.in;
}

// ---- origins ----

TEST(Origin, SchemeAndHostLowered) {
    // origin lowercases the scheme and host and drops userinfo, path, query and fragment. It drops
    // the port only when it is 80 for http or 443 for https, so https:80 and wss:443 keep theirs.
    // The host ends at the first "/", "?", "#" or backslash, and userinfo ends at the last "@"
    // before that point. Schemes may use letters, "+", "." and "-". A missing "//" authority, an
    // empty host or any other scheme character gives nullopt.
    const struct {
        std::string_view address;
        std::optional<std::string> origin;
    } cases[] = {
        {"HTTPS://User:Pw@Acme.Corvale.APP:443/x?y#z", "https://acme.corvale.app"},
        {"https://acme.corvale.app", "https://acme.corvale.app"},
        {"  https://acme.corvale.app/  ", "https://acme.corvale.app"},
        {"http://h:8080/", "http://h:8080"},
        {"http://h:80/", "http://h"},
        {"https://h:80/", "https://h:80"},
        {"http://h:443/", "http://h:443"},
        {"wss://h:443/", "wss://h:443"},
        {"https://[::1]:443/", "https://[::1]"},
        {"https://[::1]/", "https://[::1]"},
        {"corvale://localhost/rail", "corvale://localhost"},
        {"corvale://localhost", "corvale://localhost"},
        {"web+x.y-z://H/", "web+x.y-z://h"},
        {"https://h?q=a/b", "https://h"},
        {"https://h#f/g", "https://h"},
        {"https://a@b@c.example/", "https://c.example"},
        // Browsers read "\" as "/": what follows is path, not host.
        {"https://evil.example\\@acme.corvale.app/", "https://evil.example"},
        {"about:blank", std::nullopt},
        {"mailto:a@b.c", std::nullopt},
        {"data:text/plain,x://y", std::nullopt},
        {"", std::nullopt},
        {"://h/", std::nullopt},
        {"ht tp://h/", std::nullopt},
        {"ht_tp://h/", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://user@/path", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"acme.corvale.app", std::nullopt},
    };
    // Each failure names the address that produced it.
    for (const auto& c : cases) EXPECT_EQ(window::origin(c.address), c.origin) << c.address;
}

// The address's origin is compared first with the app's origin, then with the local base. Any
// mismatch, or an address with no origin, is Other. An empty app, or one without an origin,
// matches nothing. Because the app is checked first, an app address on the local scheme makes
// those pages App.
TEST(Origin, SourceClassesByAppFirstThenBase) {
    const struct {
        std::string_view address, app;
        PageSource want;
    } cases[] = {
        {"https://acme.corvale.app/meetings/1", app, PageSource::App},
        {"HTTPS://ACME.corvale.app:443", app, PageSource::App},
        {"https://someone@acme.corvale.app/", app, PageSource::App},
        {"http://acme.corvale.app/", app, PageSource::Other},
        {"https://acme.corvale.app:8443/", app, PageSource::Other},
        {"https://other.corvale.app/", app, PageSource::Other},
        {"https://acme.corvale.app.evil.example/", app, PageSource::Other},
        {"https://acme.corvale.app@evil.example/", app, PageSource::Other},
        {"https://evil.example\\@acme.corvale.app/", app, PageSource::Other},
        {"corvale://localhost/rail", app, PageSource::Local},
        {"corvale://LOCALHOST/join", app, PageSource::Local},
        {"corvale://localhost.evil/", app, PageSource::Other},
        {"about:blank", app, PageSource::Other},
        {"", app, PageSource::Other},
        // Without an app address nothing is the app; an app without origin matches nothing.
        {"https://acme.corvale.app/", "", PageSource::Other},
        {"about:blank", "about:blank", PageSource::Other},
        {"corvale://localhost/rail", "", PageSource::Local},
        // The app comes first, even on the local scheme.
        {"corvale://localhost/", "corvale://localhost/app", PageSource::App},
    };
    for (const auto& c : cases) EXPECT_EQ(window::source(c.address, c.app, base), c.want) << c.address << " / " << c.app;
}

// stays holds for about:, blob: and data: addresses, in any case and after trimming, and for
// addresses whose source is App or Local. javascript:, file:, other web origins and blank text do
// not stay. With no app address, even the app's own pages leave.
TEST(Origin, StaysForLocalSchemesAndOurTwoOrigins) {
    const struct {
        std::string_view address;
        bool stays;
    } cases[] = {
        {"about:blank", true},
        {"ABOUT:srcdoc", true},
        {"BLOB:https://evil.example/123", true},
        {" data:text/html,x", true},
        {"https://acme.corvale.app/x", true},
        {"corvale://localhost/join", true},
        {"https://other.example/", false},
        {"http://acme.corvale.app/", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"", false},
        {"   ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(window::stays(c.address, app, base), c.stays) << c.address;
    EXPECT_FALSE(window::stays("https://acme.corvale.app/x", "", base));
}

// Only http, https and mailto schemes go outside, in any case and after trimming. A web address
// with a single slash after the colon is refused, while mailto needs no slashes.
TEST(Origin, ExternalOnlyForWebAndMail) {
    const struct {
        std::string_view address;
        bool external;
    } cases[] = {
        {"https://example.com", true}, {"HTTP://example.com", true}, {"MAILTO:a@b.c", true},
        {"  https://x  ", true},       {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
        {"data:text/html,x", false},   {"corvale://localhost/", false}, {"https:/x", false},
        {"ftp://x", false},            {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(window::external(c.address), c.external) << c.address;
}

// ---- page messages ----

TEST(FromPage, ReadsEachKindByShape) {
    using F = FromPage;
    // from_page takes exactly one JSON object. Only JSON whitespace may surround it, so a form
    // feed, a no-break space or a leading byte-order mark is refused. The kind comes from a string
    // "t" matched exactly, and each field of that kind must exist with the right type. Ticket ids
    // must be plain non-negative integers that fit in 64 bits. Unknown keys are ignored even when
    // doubled, but a doubled "t" or a doubled field of the kind rejects the message, even with
    // equal values.
    const struct {
        std::string_view text;
        std::optional<FromPage> want;
    } cases[] = {
        {R"({"t":"ticket","id":7})", F{F::Ticket{7}}},
        {R"({"t":"ticket","id":18446744073709551615})", F{F::Ticket{std::numeric_limits<std::uint64_t>::max()}}},
        {R"({"t":"notify","title":"T","body":"B"})", F{F::Notify{"T", "B"}}},
        {R"({"t":"open","url":"https://x/"})", F{F::Open{"https://x/"}}},
        {R"({"t":"pair"})", F{F::Pair{}}},
        {R"({"t":"pair","extra":[1,{"x":null}],"extra":2})", F{F::Pair{}}},
        {R"({"t":"pair_page"})", F{F::PairPage{}}},
        {R"({"t":"cancel_pairing"})", F{F::CancelPairing{}}},
        {R"({"name":"acme","t":"join"})", F{F::Join{"acme"}}},
        {R"({"t":"account","name":"</script>\u0000"})", F{F::Account{std::string("</script>\0", 10)}}},
        {R"({"t":"add_account"})", F{F::AddAccount{}}},
        {R"({"t":"splash_done","id":"ignored"})", F{F::SplashDone{}}},
        {" \t\r\n{\"t\":\"open\",\"url\":\"u\"}  \n", F{F::Open{"u"}}},

        // missing or mistyped fields
        {R"({"t":"join"})", std::nullopt},
        {R"({"t":"join","name":null})", std::nullopt},
        {R"({"t":"join","name":5})", std::nullopt},
        {R"({"t":"notify","title":"T"})", std::nullopt},
        {R"({"t":"notify","title":"T","body":["B"]})", std::nullopt},
        {R"({"t":"open","url":{}})", std::nullopt},
        {R"({"t":"ticket","id":-1})", std::nullopt},
        {R"({"t":"ticket","id":1.0})", std::nullopt},
        {R"({"t":"ticket","id":1e3})", std::nullopt},
        {R"({"t":"ticket","id":"7"})", std::nullopt},
        {R"({"t":"ticket","id":18446744073709551616})", std::nullopt},
        {R"({"t":"ticket"})", std::nullopt},
        // doubled fields
        {R"({"t":"ticket","id":1,"id":2})", std::nullopt},
        {R"({"t":"join","name":"a","name":"a"})", std::nullopt},
        {R"({"t":"notify","title":"a","body":"b","body":"c"})", std::nullopt},
        {R"({"t":"pair","t":"pair"})", std::nullopt},
        {R"({"t":"join","t":"account","name":"a"})", std::nullopt},
        // kind
        {R"({"id":1})", std::nullopt},
        {R"({"t":"Pair"})", std::nullopt},
        {R"({"t":"pair "})", std::nullopt},
        {R"({"t":"quit"})", std::nullopt},
        {R"({"t":1})", std::nullopt},
        {R"({"t":null})", std::nullopt},
        // not one object
        {R"({"t":"open","url":"u"}x)", std::nullopt},
        {R"({"t":"open","url":"u"} {"t":"pair"})", std::nullopt},
        {"{\"t\":\"open\",\"url\":\"u\"}\f", std::nullopt},
        {"{\"t\":\"open\",\"url\":\"u\"}\xC2\xA0", std::nullopt},
        {"\xEF\xBB\xBF{\"t\":\"pair\"}", std::nullopt},
        {R"([{"t":"pair"}])", std::nullopt},
        {R"("pair")", std::nullopt},
        {R"({"t":"pair")", std::nullopt},
        {"{\"t\":\"join\",\"name\":\"\xFF\"}", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
    };
    // Presence is compared first and contents only when both sides hold a value, so an unexpected
    // nullopt is reported without being dereferenced.
    for (const auto& c : cases) {
        const auto got = window::from_page(c.text);
        EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got && c.want) {
            EXPECT_TRUE(*got == *c.want) << c.text;
        }
    }
}

// accepts gates each kind by source. ticket comes only from the app; join, account, add_account
// and splash_done only from local pages. notify, open and the pairing messages come from either,
// and nothing is accepted from Other.
TEST(FromPage, AcceptedOnlyFromTheRightPages) {
    const struct {
        std::string_view message;
        bool app, local;
    } cases[] = {
        {R"({"t":"ticket","id":1})", true, false},
        {R"({"t":"notify","title":"","body":""})", true, true},
        {R"({"t":"open","url":""})", true, true},
        {R"({"t":"pair"})", true, true},
        {R"({"t":"pair_page"})", true, true},
        {R"({"t":"cancel_pairing"})", true, true},
        {R"({"t":"join","name":"x"})", false, true},
        {R"({"t":"account","name":"x"})", false, true},
        {R"({"t":"add_account"})", false, true},
        {R"({"t":"splash_done"})", false, true},
    };
    for (const auto& c : cases) {
        const auto message = window::from_page(c.message);
        ASSERT_TRUE(message) << c.message;
        EXPECT_EQ(window::accepts(*message, PageSource::App), c.app) << c.message;
        EXPECT_EQ(window::accepts(*message, PageSource::Local), c.local) << c.message;
        EXPECT_FALSE(window::accepts(*message, PageSource::Other)) << c.message;
    }

    // As the handler does it: the page's address classed, then the gate.
    auto accepted = [](std::string_view text, std::string_view page) {
        return window::accepts(*window::from_page(text), window::source(page, app, base));
    };
    EXPECT_FALSE(accepted(R"({"t":"ticket","id":1})", "corvale://localhost/"));
    EXPECT_TRUE(accepted(R"({"t":"ticket","id":1})", "https://acme.corvale.app/x"));
    EXPECT_FALSE(accepted(R"({"t":"join","name":"x"})", "https://acme.corvale.app/x"));
    EXPECT_TRUE(accepted(R"({"t":"join","name":"x"})", "corvale://localhost/join"));
    EXPECT_FALSE(accepted(R"({"t":"notify","title":"","body":""})", "about:blank"));
    EXPECT_FALSE(accepted(R"({"t":"notify","title":"","body":""})", "https://evil.example/"));
    // With no app address even the app's own page is Other, so pair is refused.
    EXPECT_FALSE(window::accepts(*window::from_page(R"({"t":"pair"})"),
                                 window::source("https://acme.corvale.app/", "", base)));
}

// ---- byte ranges ----

TEST(FilmRange, RangeHeaderRules) {
    // part accepts one "bytes=" range, trimmed, with spaces around its numbers and at most one "+"
    // before each. Ends are inclusive and clamped to n-1: for n=1000, "bytes=-100" gives 900..999
    // and "990-5000" gives 990..999. A start at or past n, or a well-formed range on an empty
    // resource, is Unsatisfiable.
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Malformed text, reversed ends, a zero or bare suffix, several ranges, or a number above
    // 2^64-1 give Whole. That form check comes before the emptiness check, so "5-2" of 0 is still
    // Whole. With n at the 64-bit maximum, "0-" ends at n-1 without overflow.
    const struct {
        std::optional<std::string_view> header;
        std::uint64_t n;
        Span want;
    } cases[] = {
        {"bytes=0-99", 1000, Span::range(0, 99)},
        {"bytes=900-", 1000, Span::range(900, 999)},
        {"bytes=-100", 1000, Span::range(900, 999)},
        {"bytes=-2000", 1000, Span::range(0, 999)},
        {"bytes=-1000", 1000, Span::range(0, 999)},
        {"bytes=990-5000", 1000, Span::range(990, 999)},
        {"bytes= +5 - 9", 1000, Span::range(5, 9)},
        {"  bytes=0-0 \t", 1000, Span::range(0, 0)},
        {"bytes=999-999", 1000, Span::range(999, 999)},
        {"bytes=7-7", 1000, Span::range(7, 7)},
        {"bytes=0-18446744073709551615", 1000, Span::range(0, 999)},
        {"bytes=-18446744073709551615", 1000, Span::range(0, 999)},
        {"bytes=0-", 1, Span::range(0, 0)},
        {"bytes=1000-", 1000, Span::unsatisfiable()},
        {"bytes=1000-1001", 1000, Span::unsatisfiable()},
        {"bytes=18446744073709551615-", 1000, Span::unsatisfiable()},
        {"bytes=5-2", 1000, Span::whole()},
        {"bytes=-0", 1000, Span::whole()},
        {"bytes=-", 1000, Span::whole()},
        {"bytes=0-1,5-6", 1000, Span::whole()},
        {"bytes=0-1,", 1000, Span::whole()},
        {"bytes=a-b", 1000, Span::whole()},
        {"bytes=1-b", 1000, Span::whole()},
        {"bytes=-b", 1000, Span::whole()},
        {"bytes=+-5", 1000, Span::whole()},
        {"bytes=++5-9", 1000, Span::whole()},
        {"bytes=-5-9", 1000, Span::whole()},
        {"bytes=5-+", 1000, Span::whole()},
        {"bytes=0x10-", 1000, Span::whole()},
        {"bytes=1 0-20", 1000, Span::whole()},
        {"bytes=18446744073709551616-", 1000, Span::whole()},
        {"bytes=0-18446744073709551616", 1000, Span::whole()},
        {"bytes=5", 1000, Span::whole()},
        {"bytes=", 1000, Span::whole()},
        {"Bytes=0-1", 1000, Span::whole()},
        {"bytes =0-1", 1000, Span::whole()},
        {"items=0-1", 1000, Span::whole()},
        {"", 1000, Span::whole()},
        {std::nullopt, 1000, Span::whole()},
        // An empty resource has no byte to give.
        {"bytes=0-", 0, Span::unsatisfiable()},
        {"bytes=0-0", 0, Span::unsatisfiable()},
        {"bytes=-5", 0, Span::unsatisfiable()},
        {"bytes=3-9", 0, Span::unsatisfiable()},
        {"bytes=5-2", 0, Span::whole()},
        {"bytes=-0", 0, Span::whole()},
        {std::nullopt, 0, Span::whole()},
        {"bytes=0-", max, Span::range(0, max - 1)},
        {"bytes=-1", max, Span::range(max - 1, max - 1)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(window::part(c.header, c.n), c.want) << c.header.value_or("<none>") << " of " << c.n;
}

// Sweeps sizes 0 to 10, including the empty and one-byte resources, against suffixes, open ranges
// and closed ranges. Each Range must satisfy start <= end < n, and Whole and Unsatisfiable results
// are skipped.
TEST(FilmRange, EveryRangeLiesInsideTheResource) {
    const std::string_view headers[] = {"bytes=0-",    "bytes=-1",  "bytes=-7",   "bytes=3-",
                                        "bytes=3-4",   "bytes=0-0", "bytes=2-99", "bytes=-99",
                                        "bytes=9-",    "bytes=4-4"};
    for (std::uint64_t n = 0; n <= 10; ++n) {
        for (auto header : headers) {
            const Span s = window::part(header, n);
            if (s.kind != Span::Kind::Range) continue;
            EXPECT_LE(s.start, s.end) << header << " of " << n;
            EXPECT_LT(s.end, n) << header << " of " << n;
        }
    }
}

// A non-blank referrer decides the source on its own, whatever the third field. A blank one falls
// back to the page's address, but only while that field is false; otherwise the asker is Other.
TEST(Asker, RefererFirstThenThePageWhileNoStrangerFramed) {
    const struct {
        window::Asker asker;
        PageSource by;
    } cases[] = {
        {{"https://acme.corvale.app/meetings", "https://acme.corvale.app/", true}, PageSource::App},
        {{"https://evil.example/", "https://acme.corvale.app/", false}, PageSource::Other},
        {{"corvale://localhost/join", "https://acme.corvale.app/", true}, PageSource::Local},
        // No Referer (a page may leave it out): the page's own only while no stranger was framed.
        {{"", "https://acme.corvale.app/x", false}, PageSource::App},
        {{"  ", "corvale://localhost/", false}, PageSource::Local},
        {{"", "https://acme.corvale.app/x", true}, PageSource::Other},
        {{"", "", false}, PageSource::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(window::asked_by(c.asker, app, base), c.by) << c.asker.referrer << " | " << c.asker.page;
}

// about: and data: addresses show only for an App or Local asker. A blob shows when the origin
// inside it is the app or the local base, whoever asks, and a bare or foreign blob is refused.
// Local-scheme addresses follow the about: asker rule. Web and mail addresses ignore the asker:
// the app's pages show and the rest go outside.
TEST(TopLoad, OnlyTheAppAndTheLocalPagesShowWhatTheyMade) {
    using window::TopLoad;
    constexpr auto A = PageSource::App, L = PageSource::Local, O = PageSource::Other;
    const struct {
        std::string_view address;
        PageSource asker;
        TopLoad load;
    } cases[] = {
        {"about:blank", A, TopLoad::Show},
        {"about:blank", L, TopLoad::Show},
        {"about:blank", O, TopLoad::Refuse},
        {"ABOUT:srcdoc", O, TopLoad::Refuse},
        {"data:text/html,x", A, TopLoad::Show},
        {" data:text/html,x", O, TopLoad::Refuse},
        {"blob:https://acme.corvale.app/5e1c", A, TopLoad::Show},
        {"blob:corvale://localhost/5e1c", L, TopLoad::Show},
        {"blob:https://acme.corvale.app/5e1c", O, TopLoad::Show},
        // A blob names its maker: another site's is refused whoever asks.
        {"BLOB:https://evil.example/5e1c", A, TopLoad::Refuse},
        {"blob:https://evil.example/5e1c", O, TopLoad::Refuse},
        {"blob:", A, TopLoad::Refuse},
        {"corvale://localhost/join", L, TopLoad::Show},
        {"corvale://localhost/join", A, TopLoad::Show},
        {"corvale://localhost/join", O, TopLoad::Refuse},
        {"Corvale://elsewhere/", O, TopLoad::Refuse},
        // Web addresses keep their rule, whoever asks.
        {"https://acme.corvale.app/x", O, TopLoad::Show},
        {"https://evil.example/", A, TopLoad::Outside},
        {"https://evil.example/", O, TopLoad::Outside},
        {"mailto:a@b.example", A, TopLoad::Outside},
    };
    for (const auto& c : cases)
        EXPECT_EQ(window::top_load(c.address, c.asker, app, base), c.load) << c.address << " " << int(c.asker);
    // Without an app address, the web app's pages are another site.
    EXPECT_EQ(window::top_load("https://acme.corvale.app/x", PageSource::Other, "", base), TopLoad::Outside);
}

// Addresses that stay go ahead, form posts included. Other addresses open outside, but a form post
// to another site is refused. http on the app's host is another origin, so it goes outside.
TEST(UserAction, AnotherSitesLinkGoesOutAndItsFormPostIsRefused) {
    using window::UserAction;
    const struct {
        std::string_view address;
        bool post;
        UserAction action;
    } cases[] = {
        {"https://acme.corvale.app/next", false, UserAction::Go},
        {"https://acme.corvale.app/pay", true, UserAction::Go},
        {"corvale://localhost/join", false, UserAction::Go},
        {"https://other.example/doc", false, UserAction::Outside},
        {"https://other.example/search?q=x", false, UserAction::Outside},
        {"https://other.example/pay", true, UserAction::Refuse},
        {"mailto:a@b.example", false, UserAction::Outside},
        {"http://acme.corvale.app/next", false, UserAction::Outside},
    };
    for (const auto& c : cases) EXPECT_EQ(window::user_action(c.address, c.post, app, base), c.action) << c.address;
}

// host_of lowercases the host and drops https's default port but keeps others, and gives empty
// text when there is no origin. uncertified_page percent-encodes the host so that "&", "=" and "#"
// stay inside the one certificate query value.
TEST(Uncertified, ThePageNamesTheHostItTried) {
    EXPECT_EQ(window::host_of("https://Acme.corvale.app:443/x"), "acme.corvale.app");
    EXPECT_EQ(window::host_of("https://127.0.0.1:8443/"), "127.0.0.1:8443");
    EXPECT_EQ(window::host_of("about:blank"), "");
    EXPECT_EQ(window::uncertified_page("127.0.0.1:8443"), "corvale://localhost/?certificate=127.0.0.1:8443");
    EXPECT_EQ(window::uncertified_page("a&b=c#d"), "corvale://localhost/?certificate=a%26b%3Dc%23d");
}

}  // namespace
