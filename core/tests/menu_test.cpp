#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu.hpp"
#include "state.hpp"

namespace {

using namespace tarvex;
using Cmd = tarvex::Command;

// A menu written out one entry a line, so that expected menus read like the menu itself:
// "---" a separator, "text: …" a text line, "label -> id" an action, "[x] label -> id" a check,
// "> label" a submenu with its entries indented; " (disabled)" ends a disabled entry.
void describe(const std::vector<Item>& items, const std::string& indent, std::string& out) {
    for (const Item& item : items) {
        out += indent;
        if (item.is<Item::Separator>()) {
            out += "---";
        } else if (const auto* t = item.get<Item::Text>()) {
            out += "text: " + t->label;
        } else if (const auto* a = item.get<Item::Action>()) {
            out += a->label + " -> " + a->command.id() + (a->enabled ? "" : " (disabled)");
        } else if (const auto* c = item.get<Item::Check>()) {
            out += (c->checked ? "[x] " : "[ ] ") + c->label + " -> " + c->command.id() + (c->enabled ? "" : " (disabled)");
        } else if (const auto* s = item.get<Item::Submenu>()) {
            out += "> " + s->label + (s->enabled ? "" : " (disabled)") + "\n";
            describe(s->items, indent + "  ", out);
            continue;
        }
        out += "\n";
    }
}

std::string describe(const Menu& m) {
    std::string out = "icon=" + std::to_string(static_cast<int>(m.icon)) + " tooltip=" + m.tooltip + "\n";
    describe(m.items, "", out);
    return out;
}

DetectedCall call(std::string app, std::uint32_t pid) { return {std::move(app), "bundle." + std::to_string(pid), {}, pid}; }

// Signed in, connected, no call: the fixture most cases change one thing of.
State signed_in() {
    State s;
    s.account = "acme";
    s.accounts = {"acme", "team-two"};
    s.token = "secret";
    s.connection = Connection::Ready;
    s.user = User{"u1", "Ana"};
    s.projects = {{"p1", "Alpha"}, {"p2", "Beta"}};
    s.project = "p2";
    s.settings.lang = "en";
    s.microphones = {"Built-in", "USB Mic"};
    s.settings.screen = true;
    return s;
}

Listening listening(std::optional<DetectedCall> c, std::string app, std::uint64_t started_at) {
    Listening l;
    l.call = std::move(c);
    l.app = std::move(app);
    l.session = 1;
    l.started_at = started_at;
    l.project_id = "p2";
    return l;
}

const std::string settings_and_account =
    "> Project: Beta\n"
    "  [ ] Alpha -> project:p1\n"
    "  [x] Beta -> project:p2\n"
    "> Language: English\n"
    "  [ ] Espa\u00F1ol -> lang:es\n"
    "  [x] English -> lang:en\n"
    "  [ ] Portugu\u00EAs -> lang:pt\n"
    "> Microphone: System default\n"
    "  [x] System default -> mic-default\n"
    "  [ ] Built-in -> mic:Built-in\n"
    "  [ ] USB Mic -> mic:USB Mic\n"
    "[x] Capture the call's screen -> screen\n"
    "[ ] Start listening when a call is detected -> auto\n"
    "---\n"
    "Open Corvale -> open\n"
    "> Account: acme\n"
    "  [x] acme -> account:acme\n"
    "  [ ] team-two -> account:team-two\n"
    "  ---\n"
    "  Add another account\u2026 -> account-add\n"
    "Signed in as Ana: Disconnect -> sign-out\n"
    "Quit -> quit\n";

TEST(Menu, WholeMenusOfTheMainStates) {
    struct Case {
        const char* what;
        State state;
        std::uint64_t now;
        std::string menu;
    };
    std::vector<Case> cases;

    {
        State s;
        s.account = "acme";
        s.accounts = {"acme"};
        cases.push_back({"not paired", s, 0,
                         "icon=0 tooltip=Corvale: Not connected to Corvale\n"
                         "text: Not connected to Corvale\n"
                         "---\n"
                         "Connect to Corvale\u2026 -> pair\n"
                         "> Account: acme\n"
                         "  [x] acme -> account:acme\n"
                         "  ---\n"
                         "  Add another account\u2026 -> account-add\n"
                         "Quit -> quit\n"});
        s.update = Update{"0.4.0", "https://example.test/dl"};
        cases.push_back({"not paired, update offered", s, 0,
                         "icon=0 tooltip=Corvale: Not connected to Corvale\n"
                         "text: Not connected to Corvale\n"
                         "---\n"
                         "Download Corvale 0.4.0\u2026 -> update\n"
                         "---\n"
                         "Connect to Corvale\u2026 -> pair\n"
                         "> Account: acme\n"
                         "  [x] acme -> account:acme\n"
                         "  ---\n"
                         "  Add another account\u2026 -> account-add\n"
                         "Quit -> quit\n"});
        s.update.reset();
        s.pairing = Pairing{};
        cases.push_back({"pairing, no code yet", s, 0,
                         "icon=0 tooltip=Corvale: Getting a code from Corvale\u2026\n"
                         "text: Getting a code from Corvale\u2026\n"
                         "Open the approval page -> pair-page (disabled)\n"
                         "Cancel -> cancel\n"
                         "---\n"
                         "Quit -> quit\n"});
        s.pairing = Pairing{"AB12-CD34", 5000};
        s.update = Update{"0.4.0", "https://example.test/dl"};  // not offered while pairing
        cases.push_back({"pairing with a code", s, 0,
                         "icon=0 tooltip=Corvale: Waiting for approval in the browser: AB12-CD34\n"
                         "text: Waiting for approval in the browser: AB12-CD34\n"
                         "Open the approval page -> pair-page\n"
                         "Cancel -> cancel\n"
                         "---\n"
                         "Quit -> quit\n"});
    }

    const std::string idle_listen =
        "---\n"
        "Listen to this call -> listen:0 (disabled)\n"
        "Listen without a call app (whole computer) -> listen-system\n"
        "---\n";
    cases.push_back({"signed in, ready", signed_in(), 0,
                     "icon=1 tooltip=Corvale: Ready\ntext: Ready\n" + idle_listen + settings_and_account});
    {
        State s = signed_in();
        s.connection = Connection::Closed;
        cases.push_back({"signed in, offline", s, 0,
                         "icon=0 tooltip=Corvale: Offline: reconnecting to Corvale\u2026\n"
                         "text: Offline: reconnecting to Corvale\u2026\n" +
                             idle_listen + settings_and_account});
        s.connection = Connection::Open;
        s.user.reset();
        std::string no_user = settings_and_account;
        no_user.replace(no_user.find("Signed in as Ana: Disconnect"), 28, "Disconnect this computer from Corvale");
        cases.push_back({"signed in, connecting, user not known", s, 0,
                         "icon=0 tooltip=Corvale: Connecting to Corvale\u2026\n"
                         "text: Connecting to Corvale\u2026\n" +
                             idle_listen + no_user});
    }
    {
        State s = signed_in();
        s.calls = {call("browser", 7), call("zoom", 42), call("browser", 8), call("teams", 9)};
        s.update = Update{"0.4.0", "https://example.test/dl"};
        cases.push_back({"signed in with calls and an update", s, 0,
                         "icon=2 tooltip=Corvale: Zoom call detected\n"
                         "text: Zoom call detected\n"
                         "---\n"
                         "Download Corvale 0.4.0\u2026 -> update\n"
                         "---\n"
                         "Listen to this call (Zoom) -> listen:42\n"
                         "Listen to this call (Microsoft Teams) -> listen:9\n"
                         "Listen to this call (Browser) -> listen:7\n"
                         "Listen to this call (Browser) -> listen:8\n"
                         "Listen without a call app (whole computer) -> listen-system\n"
                         "---\n" +
                             settings_and_account});
        s.calls = {call("browser", 7)};
        s.update.reset();
        cases.push_back({"only a browser call", s, 0,
                         "icon=2 tooltip=Corvale: Browser call detected\n"
                         "text: Browser call detected\n"
                         "---\n"
                         "Listen to this call (Browser) -> listen:7\n"
                         "Listen without a call app (whole computer) -> listen-system\n"
                         "---\n" +
                             settings_and_account});
    }
    {
        State s = signed_in();
        s.calls = {call("zoom", 42)};
        s.listening = listening(call("zoom", 42), "zoom", 1'000);
        s.listening->mic = true;
        s.listening->audio = true;
        s.listening->screen = true;
        cases.push_back({"listening to a call", s, 1'000 + 125'000,
                         "icon=3 tooltip=Corvale: Listening to Zoom: 2:05\n"
                         "text: Listening to Zoom: 2:05\n"
                         "text: Capturing your microphone, the call's audio and the call's window\n"
                         "---\n"
                         "Stop listening -> stop\n"
                         "---\n" +
                             settings_and_account});
    }

    for (const auto& c : cases) EXPECT_EQ(describe(menu::menu(c.state, c.now)), c.menu) << c.what;
}

TEST(Menu, WithoutACurrentAccountOnlyConnectAndQuit) {
    const std::string expected =
        "icon=0 tooltip=Corvale: not connected\n"
        "text: Not connected to a Corvale\n"
        "---\n"
        "Connect to a Corvale\u2026 -> account-add\n"
        "Quit -> quit\n";
    State plain;
    EXPECT_EQ(describe(menu::menu(plain, 0)), expected);

    State busy = signed_in();
    busy.account.reset();
    busy.calls = {call("zoom", 42)};
    busy.listening = listening(call("zoom", 42), "zoom", 0);
    busy.update = Update{"0.4.0", "u"};
    EXPECT_EQ(describe(menu::menu(busy, 10'000)), expected);
}

TEST(Menu, ListeningTimer) {
    struct Case {
        std::uint64_t started_at, now;
        std::string shown;
    } cases[] = {
        {0, 0, "0:00"},
        {1'000, 999, "0:00"},  // started later than now
        {0, 5'999, "0:05"},
        {0, 59'999, "0:59"},
        {0, 60'000, "1:00"},
        {0, 750'000, "12:30"},
        {0, 3'599'999, "59:59"},
        {0, 3'600'000, "1:00:00"},
        {0, 3'729'000, "1:02:09"},
        {0, 36'000'000 * 10ull, "100:00:00"},
        {5, UINT64_MAX, "5124095576030:25:51"},
    };
    State s = signed_in();
    for (const auto& c : cases) {
        s.listening = listening(std::nullopt, "system", c.started_at);
        auto m = menu::menu(s, c.now);
        EXPECT_EQ(m.texts().at(0), "Listening to this computer: " + c.shown) << c.now;
        EXPECT_EQ(m.tooltip, "Corvale: Listening to this computer: " + c.shown);
    }
}

TEST(Menu, ListeningStatusAndCaptureLine) {
    Meeting failing;
    failing.id = "m1";
    failing.external = ExternalCall{};
    failing.external->transcribing.ok = false;
    Meeting working = failing;
    working.external->transcribing.ok = true;
    Meeting plain;
    plain.id = "m2";

    struct Case {
        const char* what;
        std::optional<DetectedCall> call;
        std::string app;
        bool mic, audio, screen;
        Connection connection;
        std::optional<Meeting> meeting;
        std::string status, capture;
    } cases[] = {
        {"whole computer", std::nullopt, "system", true, true, false, Connection::Ready, std::nullopt,
         "Listening to this computer: 0:00", "Capturing your microphone and the computer's audio"},
        {"nothing captured yet", std::nullopt, "system", false, false, false, Connection::Ready, std::nullopt,
         "Listening to this computer: 0:00", "Starting\u2026"},
        {"call's audio alone", call("teams", 3), "teams", false, true, false, Connection::Ready, std::nullopt,
         "Listening to Microsoft Teams: 0:00", "Capturing the call's audio"},
        {"microphone and window", call("meet", 3), "meet", true, false, true, Connection::Ready, std::nullopt,
         "Listening to Google Meet: 0:00", "Capturing your microphone and the call's window"},
        // A resumed session whose call is not seen yet is named by its app key.
        {"no call, app key", std::nullopt, "webex", true, false, false, Connection::Ready, std::nullopt,
         "Listening to Webex: 0:00", "Capturing your microphone"},
        // An app key without a label names no app at all.
        {"no call, unknown app key", std::nullopt, "skype", true, false, false, Connection::Ready, std::nullopt,
         "Listening to a call: 0:00", "Capturing your microphone"},
        {"transcription failing", call("zoom", 3), "zoom", true, true, false, Connection::Ready, failing,
         "Listening to Zoom: 0:00 (transcription is not working)", "Capturing your microphone and the call's audio"},
        {"transcription working", call("zoom", 3), "zoom", true, true, false, Connection::Ready, working,
         "Listening to Zoom: 0:00", "Capturing your microphone and the call's audio"},
        {"no external record", call("zoom", 3), "zoom", true, true, false, Connection::Ready, plain,
         "Listening to Zoom: 0:00", "Capturing your microphone and the call's audio"},
        {"offline wins over transcription", call("zoom", 3), "zoom", true, true, false, Connection::Closed, failing,
         "Listening to Zoom: 0:00 (offline, reconnecting)", "Capturing your microphone and the call's audio"},
        {"connecting", call("zoom", 3), "zoom", true, true, false, Connection::Open, std::nullopt,
         "Listening to Zoom: 0:00 (offline, reconnecting)", "Capturing your microphone and the call's audio"},
    };
    for (const auto& c : cases) {
        State s = signed_in();
        s.connection = c.connection;
        s.listening = listening(c.call, c.app, 0);
        s.listening->mic = c.mic;
        s.listening->audio = c.audio;
        s.listening->screen = c.screen;
        s.listening->meeting = c.meeting;
        auto m = menu::menu(s, 0);
        EXPECT_EQ(m.icon, IconState::Listening) << c.what;
        auto texts = m.texts();
        ASSERT_EQ(texts.size(), 2u) << c.what;
        EXPECT_EQ(texts[0], c.status) << c.what;
        EXPECT_EQ(texts[1], c.capture) << c.what;
    }
}

TEST(Menu, ACallOfAnAppWithoutALabelIsJustACall) {
    State s = signed_in();
    s.calls = {call("skype", 7)};
    const Menu m = menu::menu(s, 0);
    EXPECT_EQ(m.texts().at(0), "Call detected");
    std::string out;
    describe(m.items, "", out);
    EXPECT_NE(out.find("Listen to this call -> listen:7\n"), std::string::npos) << out;
}

const Item* find_submenu(const Menu& m, std::string_view prefix) {
    for (const Item& item : m.items)
        if (const auto* s = item.get<Item::Submenu>(); s && s->label.starts_with(prefix)) return &item;
    return nullptr;
}

std::string describe_item(const Item* item) {
    if (!item) return "(missing)";
    std::string out;
    describe({*item}, "", out);
    return out;
}

std::string submenu_text(const State& s, std::string_view prefix) {
    const Menu m = menu::menu(s, 0);
    return describe_item(find_submenu(m, prefix));
}

TEST(Menu, NothingToListenIntoWithoutProjects) {
    State s = signed_in();
    s.project.reset();
    s.projects.clear();
    s.calls = {call("zoom", 42)};
    auto m = menu::menu(s, 0);
    EXPECT_EQ(describe_item(find_submenu(m, "Project")), "> Project (disabled)\n");
    std::string out;
    describe(m.items, "", out);
    EXPECT_NE(out.find("Listen to this call (Zoom) -> listen:42 (disabled)\n"
                       "Listen without a call app (whole computer) -> listen-system (disabled)\n"),
              std::string::npos)
        << out;

    // A chosen project alone makes listening possible; its name falls back to the id.
    s.project = "p9";
    m = menu::menu(s, 0);
    EXPECT_EQ(describe_item(find_submenu(m, "Project")), "> Project: p9 (disabled)\n");
    out.clear();
    describe(m.items, "", out);
    EXPECT_NE(out.find("Listen to this call (Zoom) -> listen:42\n"), std::string::npos) << out;

    // A project list alone does too, with nothing checked.
    s.project.reset();
    s.projects = {{"p1", "Alpha"}};
    m = menu::menu(s, 0);
    EXPECT_EQ(describe_item(find_submenu(m, "Project")), "> Project\n  [ ] Alpha -> project:p1\n");
}

TEST(Menu, TheProjectSubmenuIsBoundedAndKeepsTheChosenProject) {
    const auto projects = [](std::size_t n) {
        std::vector<Project> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back({"p" + std::to_string(i), "Project " + std::to_string(i)});
        return out;
    };
    const auto ids = [](const Item& submenu) {
        std::vector<std::string> out;
        for (const Item& item : submenu.get<Item::Submenu>()->items) out.push_back(item.get<Item::Check>()->command.id());
        return out;
    };
    struct Case {
        std::size_t projects;
        std::optional<std::string> chosen;
        std::size_t entries;
        std::string last;  // the command of the last entry
    } cases[] = {
        {100, "p99", 100, "project:p99"},
        {101, "p0", 100, "project:p99"},
        // Chosen further down: it takes the last place.
        {101, "p100", 100, "project:p100"},
        {350'000, "p349999", 100, "project:p349999"},
        {350'000, std::nullopt, 100, "project:p99"},
        {350'000, "gone", 100, "project:p99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.projects) + " " + c.chosen.value_or("-"));
        State s = signed_in();
        s.projects = projects(c.projects);
        s.project = c.chosen;
        const Menu m = menu::menu(s, 0);
        const Item& submenu = *find_submenu(m, "Project");
        const auto entries = ids(submenu);
        ASSERT_EQ(entries.size(), c.entries);
        EXPECT_EQ(entries.back(), c.last);
        EXPECT_EQ(entries.front(), "project:p0");
        std::size_t checked = 0;
        for (const Item& item : submenu.get<Item::Submenu>()->items) checked += item.get<Item::Check>()->checked;
        EXPECT_EQ(checked, c.chosen && c.chosen != "gone" ? 1u : 0u);
    }
}

TEST(Menu, AHugeProjectNameIsCutInTheMenu) {
    State s = signed_in();
    s.projects = {{"p1", std::string(16 << 20, 'x')}};
    s.project = "p1";
    const Menu m = menu::menu(s, 0);
    const Item& submenu = *find_submenu(m, "Project");
    EXPECT_EQ(submenu.get<Item::Submenu>()->label, "Project: " + std::string(240, 'x') + "…");
    EXPECT_EQ(submenu.get<Item::Submenu>()->items[0].get<Item::Check>()->label, std::string(240, 'x') + "…");
}

TEST(Menu, LanguageSubmenu) {
    struct Case {
        std::string lang, label;
        int checked;  // index of the checked entry, -1 for none
    } cases[] = {
        {"PT-br", "Language: Portugu\u00EAs", 2},
        {"es", "Language: Espa\u00F1ol", 0},
        {"en-GB-oxendict", "Language: English", 1},
        {"de", "Language: de", -1},
        {"english", "Language: english", -1},
        {"-en", "Language: -en", -1},
        {"", "Language: ", -1},
    };
    for (const auto& c : cases) {
        State s = signed_in();
        s.settings.lang = c.lang;
        const Menu m = menu::menu(s, 0);
        const Item* item = find_submenu(m, "Language");
        ASSERT_NE(item, nullptr);
        const auto& sub = *item->get<Item::Submenu>();
        EXPECT_EQ(sub.label, c.label) << c.lang;
        EXPECT_TRUE(sub.enabled);
        ASSERT_EQ(sub.items.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(sub.items[i].get<Item::Check>()->checked, i == c.checked) << c.lang << i;
    }
}

TEST(Menu, MicrophoneSubmenu) {
    State s = signed_in();
    s.settings.mic = "Headset";
    EXPECT_EQ(submenu_text(s, "Microphone"),
              "> Microphone: Headset\n"
              "  [ ] System default -> mic-default\n"
              "  [ ] Built-in -> mic:Built-in\n"
              "  [ ] USB Mic -> mic:USB Mic\n"
              "  [x] Headset (not connected) -> mic:Headset\n");
    s.settings.mic = "USB Mic";
    EXPECT_EQ(submenu_text(s, "Microphone"),
              "> Microphone: USB Mic\n"
              "  [ ] System default -> mic-default\n"
              "  [ ] Built-in -> mic:Built-in\n"
              "  [x] USB Mic -> mic:USB Mic\n");
    s.microphones.clear();
    s.settings.mic.reset();
    EXPECT_EQ(submenu_text(s, "Microphone"),
              "> Microphone: System default\n"
              "  [x] System default -> mic-default\n");
}

TEST(Menu, SeveralAccounts) {
    State s = signed_in();
    s.account = "team-two";
    s.accounts = {"acme", "team-two", "local:8080"};
    EXPECT_EQ(submenu_text(s, "Account"),
              "> Account: team-two\n"
              "  [ ] acme -> account:acme\n"
              "  [x] team-two -> account:team-two\n"
              "  [ ] local:8080 -> account:local:8080\n"
              "  ---\n"
              "  Add another account\u2026 -> account-add\n");
    // Labels go out as they are; doubling "_" is the tray's business.
    s.account = "my_team";
    s.accounts = {"my_team"};
    EXPECT_EQ(submenu_text(s, "Account"),
              "> Account: my_team\n"
              "  [x] my_team -> account:my_team\n"
              "  ---\n"
              "  Add another account\u2026 -> account-add\n");
}

TEST(Menu, PairedPutsBrowsersLastKeepingOrder) {
    std::vector<DetectedCall> calls = {call("browser", 1), call("zoom", 2), call("browser", 3), call("teams", 4),
                                       call("zoom", 5)};
    std::vector<std::uint32_t> pids;
    for (const DetectedCall* c : menu::paired(calls)) pids.push_back(c->pid);
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{2, 4, 5, 1, 3}));
    auto first = menu::paired(calls).front();
    EXPECT_EQ(first, &calls[1]);  // references into the list, not copies
    EXPECT_TRUE(menu::paired({}).empty());
}

TEST(Menu, TextsAreTheTopLevelTextLines) {
    Menu m;
    m.items = {Item::text("one"), Item::separator(), Item::submenu("sub", {Item::action("inner", Cmd{Cmd::Open{}})}),
               Item::action("act", Cmd{Cmd::Quit{}}), Item::text("two")};
    auto texts = m.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "one");
    EXPECT_EQ(texts[1], "two");
    EXPECT_TRUE(Menu{}.texts().empty());
}

TEST(Menu, ItemEqualityIsFull) {
    const Item base[] = {
        Item::separator(),
        Item::text("a"),
        Item::action("a", Cmd{Cmd::Open{}}),
        Item::check("a", Cmd{Cmd::Screen{}}, true),
        Item::submenu("a", {Item::check("x", Cmd{Cmd::Mic{}}, true)}),
    };
    // Each differs from the one above it in exactly one field.
    const std::pair<Item, Item> differ[] = {
        {Item::text("a"), Item::text("b")},
        {Item::action("a", Cmd{Cmd::Open{}}), Item::action("b", Cmd{Cmd::Open{}})},
        {Item::action("a", Cmd{Cmd::Open{}}), Item::action("a", Cmd{Cmd::Open{}}, false)},
        {Item::action("a", Cmd{Cmd::Listen{1}}), Item::action("a", Cmd{Cmd::Listen{2}})},
        {Item::action("a", Cmd{Cmd::Open{}}), Item::action("a", Cmd{Cmd::Update{}})},
        {Item::check("a", Cmd{Cmd::Screen{}}, true), Item::check("a", Cmd{Cmd::Screen{}}, false)},
        {Item::check("a", Cmd{Cmd::Screen{}}, true), Item::check("a", Cmd{Cmd::Screen{}}, true, false)},
        {Item::check("a", Cmd{Cmd::Mic{}}, true), Item::check("a", Cmd{Cmd::Mic{""}}, true)},
        {Item::submenu("a", {}), Item::submenu("a", {}, false)},
        {Item::submenu("a", {Item::text("x")}), Item::submenu("a", {Item::text("y")})},
        {Item::submenu("a", {Item::separator()}), Item::submenu("a", {Item::separator(), Item::separator()})},
        {Item::text("a"), Item::action("a", Cmd{Cmd::Open{}})},
    };
    for (std::size_t i = 0; i < std::size(base); ++i)
        for (std::size_t j = 0; j < std::size(base); ++j) EXPECT_EQ(Item::eq(base[i], base[j]), i == j) << i << j;
    for (std::size_t i = 0; i < std::size(differ); ++i) {
        EXPECT_FALSE(Item::eq(differ[i].first, differ[i].second)) << i;
        EXPECT_TRUE(Item::eq(differ[i].first, Item(differ[i].first))) << i;
    }
}

TEST(Menu, SameItemsIgnoresOnlyTopAndNestedTextLabels) {
    using V = std::vector<Item>;
    struct Case {
        const char* what;
        V a, b;
        bool same;
    } cases[] = {
        {"empty", {}, {}, true},
        {"text labels differ", {Item::text("0:01")}, {Item::text("0:02")}, true},
        {"lengths differ", {Item::text("a")}, {Item::text("a"), Item::separator()}, false},
        {"text against action", {Item::text("a")}, {Item::action("a", Cmd{Cmd::Open{}})}, false},
        {"action labels differ", {Item::action("a", Cmd{Cmd::Open{}})}, {Item::action("b", Cmd{Cmd::Open{}})}, false},
        {"check flag differs", {Item::check("a", Cmd{Cmd::Auto{}}, false)}, {Item::check("a", Cmd{Cmd::Auto{}}, true)},
         false},
        {"submenu label differs", {Item::submenu("a", {})}, {Item::submenu("b", {})}, false},
        {"submenu enabled differs", {Item::submenu("a", {})}, {Item::submenu("a", {}, false)}, false},
        {"children differ", {Item::submenu("a", {Item::check("x", Cmd{Cmd::Lang{"en"}}, true)})},
         {Item::submenu("a", {Item::check("x", Cmd{Cmd::Lang{"en"}}, false)})}, false},
        {"children same", {Item::submenu("a", {Item::check("x", Cmd{Cmd::Lang{"en"}}, true)})},
         {Item::submenu("a", {Item::check("x", Cmd{Cmd::Lang{"en"}}, true)})}, true},
        {"texts inside submenus also relabel", {Item::submenu("a", {Item::text("x")})},
         {Item::submenu("a", {Item::text("y")})}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(menu::same_items(c.a, c.b), c.same) << c.what;
        EXPECT_EQ(menu::same_items(c.b, c.a), c.same) << c.what;
    }
}

TEST(Menu, TimerTicksKeepTheShapeButAnUpdateDoesNot) {
    State s = signed_in();
    s.listening = listening(call("zoom", 42), "zoom", 0);
    s.calls = {call("zoom", 42)};
    s.listening->mic = true;
    const Menu before = menu::menu(s, 1'000);
    s.listening->audio = true;
    const Menu after = menu::menu(s, 2'000);
    EXPECT_TRUE(menu::same_items(before.items, after.items));
    EXPECT_FALSE(before == after);
    EXPECT_NE(before.texts(), after.texts());
    EXPECT_TRUE(before == menu::menu(
                              [&] {
                                  State t = s;
                                  t.listening->audio = false;
                                  return t;
                              }(),
                              1'000));

    s.update = Update{"0.4.0", "u"};
    const Menu offered = menu::menu(s, 2'000);
    EXPECT_FALSE(menu::same_items(after.items, offered.items));
    EXPECT_FALSE(after == offered);
}

TEST(Menu, MenuEqualityLooksAtIconAndTooltip) {
    Menu a{"Corvale: Ready", {Item::text("Ready")}, IconState::Ready};
    Menu b = a;
    EXPECT_TRUE(a == b);
    b.icon = IconState::CallDetected;
    EXPECT_FALSE(a == b);
    b = a;
    b.tooltip = "Corvale: Offline";
    EXPECT_FALSE(a == b);
}

TEST(Menu, AWebAppTheWindowCannotShowIsSaidInPlaceOfReady) {
    State s = signed_in();
    EXPECT_EQ(s.on(Now{0, 0}, Event{Event::WebApp{"acme.corvale.app"}}), std::vector<Action>{Action{Action::RefreshTray{}}});
    Menu m = menu::menu(s, 0);
    EXPECT_EQ(m.texts().at(0), "Corvale cannot be shown: the certificate of acme.corvale.app could not be checked");
    EXPECT_EQ(m.tooltip, "Corvale: Corvale cannot be shown: the certificate of acme.corvale.app could not be checked");
    // A call going on says so first.
    s.calls = {call("zoom", 7)};
    EXPECT_EQ(menu::menu(s, 0).texts().at(0), state::call_detected("zoom"));
    s.calls.clear();
    // Said again, nothing changes; shown again, Ready.
    EXPECT_TRUE(s.on(Now{0, 0}, Event{Event::WebApp{"acme.corvale.app"}}).empty());
    s.on(Now{0, 0}, Event{Event::WebApp{std::nullopt}});
    EXPECT_EQ(menu::menu(s, 0).texts().at(0), "Ready");
}

}  // namespace
