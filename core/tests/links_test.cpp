#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "links.hpp"

namespace {

using namespace tarvex;

struct Pair {
    std::string in;
    std::string out;
};

TEST(Links, IsLocalLooksAtTheHostOnly) {
    struct Case {
        std::string text;
        bool local;
    } cases[] = {
        {"localhost", true},
        {"localhost:8080", true},
        {"localhost/app", true},
        {"127.0.0.1", true},
        {"127.0.0.1:3000/x", true},
        {"[::1]", true},
        {"[::1]:3000", true},
        {"[::1]/x", true},
        {"[::1]x", false},
        {"[::2]:3000", false},
        {"LOCALHOST", true},  // host names have no case
        {"LocalHost:3000", true},
        {"localhost.example", false},
        {"127.0.0.10", false},
        {"http://localhost", false},  // the scheme is its host part
        {"", false},
        {"myserver", false},
    };
    for (const auto& c : cases) EXPECT_EQ(links::is_local(c.text), c.local) << c.text;
}

TEST(Links, SocketUrl) {
    const Pair cases[] = {
        {"https://myserver:8443/", "wss://myserver:8443/desktop"},
        {"http://10.1.2.3:8080/desktop/", "ws://10.1.2.3:8080/desktop"},
        {"ws://myserver/desktop", "ws://myserver/desktop"},
        {"wss://myserver", "wss://myserver/desktop"},
        {"localhost:8080", "ws://localhost:8080/desktop"},
        {"127.0.0.1", "ws://127.0.0.1/desktop"},
        {"[::1]:9000", "ws://[::1]:9000/desktop"},
        {"myserver", "wss://myserver/desktop"},
        {"MyServer/Base", "wss://MyServer/Base/desktop"},
        // Schemes are read in any case, and written in small letters.
        {"HTTPS://myserver", "wss://myserver/desktop"},
        {"Http://MyServer:80", "ws://MyServer:80/desktop"},
        {"WSS://myserver/desktop", "wss://myserver/desktop"},
        {"LOCALHOST:8080", "ws://LOCALHOST:8080/desktop"},
        {"", "wss:///desktop"},
        {" \t\u00A0myserver//\u3000", "wss://myserver/desktop"},
        // "/desktop" goes once; the slashes before it stay.
        {"myserver/desktop/desktop", "wss://myserver/desktop/desktop"},
        {"myserver//desktop", "wss://myserver//desktop"},
        {"/desktop", "wss:///desktop"},
        {"https://myserver/desktops", "wss://myserver/desktops/desktop"},
        // A query or fragment stays out of the socket's path.
        {"https://myserver?x=1", "wss://myserver/desktop"},
        {"https://myserver/base/?x=1#top", "wss://myserver/base/desktop"},
        {"myserver/desktop#frag", "wss://myserver/desktop"},
        {"localhost:8080?desktop", "ws://localhost:8080/desktop"},
    };
    for (const auto& c : cases) EXPECT_EQ(links::socket_url(c.in), c.out) << c.in;
}

TEST(Links, WebBase) {
    const Pair cases[] = {
        {" myserver// ", "https://myserver"},
        {"localhost:3000", "http://localhost:3000"},
        {"[::1]:3000", "http://[::1]:3000"},
        {"http://myserver/app/", "http://myserver/app"},
        {"https://MyServer/desktop", "https://MyServer/desktop"},
        {"HTTP://myserver", "http://myserver"},
        {"Https://myserver/", "https://myserver"},
        {"", "https://"},
    };
    for (const auto& c : cases) EXPECT_EQ(links::web_base(c.in), c.out) << c.in;
}

TEST(Links, PlaceOfAnAccountName) {
    const Place team{"team-one", "wss://team-one-api.corvale.app/desktop", "https://team-one.corvale.app"};
    const std::string typed[] = {
        "team-one",
        "Team-One",
        "  team-one\n",
        "team-one.corvale.app",
        "https://team-one.corvale.app/",
        "https://TEAM-ONE.Corvale.App/some/path?x=1",
        "team-one-api.corvale.app",
        "wss://team-one-api.corvale.app/desktop",
    };
    for (const auto& t : typed) {
        auto p = links::place(t);
        ASSERT_TRUE(p.ok()) << t << ": " << p.error().text();
        EXPECT_EQ(*p, team) << t;
    }

    // A name may itself end in "-api" when written bare; only the host form drops it.
    auto api = links::place("team-api");
    ASSERT_TRUE(api.ok());
    EXPECT_EQ(api->name, "team-api");
    auto a = links::place("a.corvale.app");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->name, "a");
    auto longest = links::place(std::string(63, 'x'));
    ASSERT_TRUE(longest.ok());
}

TEST(Links, PlaceOfAHostOfItsOwn) {
    struct Case {
        std::string typed;
        Place place;
    } cases[] = {
        {"localhost:8080", {"localhost:8080", "ws://localhost:8080/desktop", "http://localhost:8080"}},
        {"https://MyServer:8443/base/",
         {"myserver:8443", "wss://MyServer:8443/base/desktop", "https://MyServer:8443/base"}},
        {"myserver:abc", {"myserver:abc", "wss://myserver:abc/desktop", "https://myserver:abc"}},
        {"10.1.2.3", {"10.1.2.3", "wss://10.1.2.3/desktop", "https://10.1.2.3"}},
        {"http://10.1.2.3:8080/desktop", {"10.1.2.3:8080", "ws://10.1.2.3:8080/desktop", "http://10.1.2.3:8080"}},
        {"ws://127.0.0.1:9/", {"127.0.0.1:9", "ws://127.0.0.1:9/desktop", "http://127.0.0.1:9"}},
        // Deeper than one label under the default domain: a host of its own.
        {"a.b.corvale.app", {"a.b.corvale.app", "wss://a.b.corvale.app/desktop", "https://a.b.corvale.app"}},
        {"HTTPS://myserver.example", {"myserver.example", "wss://myserver.example/desktop", "https://myserver.example"}},
        // A scheme, or "localhost" alone, makes a server of one's own of a single word.
        {"localhost", {"localhost", "ws://localhost/desktop", "http://localhost"}},
        {"LocalHost/", {"localhost", "ws://LocalHost/desktop", "http://LocalHost"}},
        {"http://localhost", {"localhost", "ws://localhost/desktop", "http://localhost"}},
        {"http://myserver", {"myserver", "ws://myserver/desktop", "http://myserver"}},
        {"https://intranet/app", {"intranet", "wss://intranet/app/desktop", "https://intranet/app"}},
        {"wss://acme", {"acme", "wss://acme/desktop", "https://acme"}},
        // The host shown is the one connected to: a "://" further on is part of the path.
        {"evil.example/x://good.example",
         {"evil.example", "wss://evil.example/x://good.example/desktop", "https://evil.example/x://good.example"}},
        {"evil.example/ws://good", {"evil.example", "wss://evil.example/ws://good/desktop", "https://evil.example/ws://good"}},
        {"evil.example#@good.example", {"evil.example", "wss://evil.example/desktop", "https://evil.example"}},
        {"https://myserver.example/base?x=1#y",
         {"myserver.example", "wss://myserver.example/base/desktop", "https://myserver.example/base"}},
    };
    for (const auto& c : cases) {
        auto p = links::place(c.typed);
        ASSERT_TRUE(p.ok()) << c.typed << ": " << p.error().text();
        EXPECT_EQ(*p, c.place) << c.typed;
    }
}

TEST(Links, PlaceFailuresTellTheUserWhatToType) {
    const std::string prompt = "Type the name of your Corvale, as in its address: acme for acme.corvale.app.";
    auto name_msg = [](std::string t) {
        return "\u201C" + t + "\u201D is not the name of a Corvale: only letters, digits and dashes, as in acme.corvale.app.";
    };
    auto address_msg = [](std::string t) { return "\u201C" + t + "\u201D is not the address of a Corvale."; };
    const std::string blank = "a server address cannot hold spaces or control characters";

    const Pair cases[] = {
        {"", prompt},
        {" / ", prompt},
        {"\t///\n", prompt},
        {"-team", name_msg("-team")},
        {"team-", name_msg("team-")},
        {"my_team", name_msg("my_team")},
        {" my team ", name_msg("my team")},
        {"t\u00E9am", name_msg("t\u00E9am")},
        {std::string(64, 'a'), name_msg(std::string(64, 'a'))},
        {"-api.corvale.app", name_msg("-api.corvale.app")},
        {".corvale.app", name_msg(".corvale.app")},
        {"my_server:8080", address_msg("my_server:8080")},
        {"10..2.3", address_msg("10..2.3")},
        {":8080", address_msg(":8080")},
        {"[::1]:8080", address_msg("[::1]:8080")},
        {"myserver.", address_msg("myserver.")},
        {"-a.example.com", address_msg("-a.example.com")},
        {"a-.example.com", address_msg("a-.example.com")},
        {std::string(64, 'a') + ".com", address_msg(std::string(64, 'a') + ".com")},
        // The message quotes the trimmed text, trailing slashes included.
        {"  https://bad_host.example/ ", address_msg("https://bad_host.example/")},
        // A scheme that names no server.
        {"ftp://files.example", address_msg("ftp://files.example")},
        {"acme://x", address_msg("acme://x")},
        // A scheme that names no server is refused before the user name is looked at: never quoted.
        {"ftp://user:secret@files.example/desktop", address_msg("ftp://files.example/desktop")},
        // A user name or password would be kept in the account's name, the settings and the log.
        {"https://user:pw@host.example", "a server address cannot carry a user name or password"},
        {"ws://user:pw@localhost:8080", "a server address cannot carry a user name or password"},
        {"WSS://me@host.example/desktop", "a server address cannot carry a user name or password"},
        {"user:pw@host.example", "a server address cannot carry a user name or password"},
        {"me@acme", "a server address cannot carry a user name or password"},
        {"https://team-one@team-one.corvale.app", "a server address cannot carry a user name or password"},
        // The address becomes the upgrade request's first line and its Host header.
        {"ws://host.example/x\r\nX-Injected: 1", blank},
        {"https://host.example/a b", blank},
        {"host.example:80 /x", blank},
        {"ws://127.0.0.1:9/\x01", blank},
        {"acme\x7f", blank},
        {"https://host.example/\tx", blank},
    };
    for (const auto& c : cases) {
        auto p = links::place(c.in);
        ASSERT_FALSE(p.ok()) << c.in;
        EXPECT_EQ(p.error().text(), c.out) << c.in;
    }
}

TEST(Links, WithoutUserinfo) {
    const Pair cases[] = {
        {"ws://user:secret@host.example/desktop", "ws://host.example/desktop"},
        {"WSS://me@host.example:8443/desktop?x=1", "WSS://host.example:8443/desktop?x=1"},
        {"ftp://user:secret@files.example", "ftp://files.example"},
        {"user:secret@host.example/desktop", "host.example/desktop"},
        {"a:b@c@host.example", "host.example"},  // the last "@" ends the user part
        {"me@acme", "acme"},
        // An "@" in the path or the query is no user part.
        {"wss://host.example/desktop/@me", "wss://host.example/desktop/@me"},
        {"wss://host.example?who=me@x", "wss://host.example?who=me@x"},
        {"wss://host.example/desktop", "wss://host.example/desktop"},
        {"", ""},
        {" \tws://user:secret@host.example/desktop ", "ws://host.example/desktop"},
    };
    for (const auto& c : cases) EXPECT_EQ(links::without_userinfo(c.in), c.out) << c.in;
}

TEST(Links, FormerSocketsOnlyForTheDefaultServer) {
    const std::vector<std::string> former{"wss://desktop.corvale.tech/desktop"};
    for (const char* t : {"wss://desktop.corvale.app/desktop", "https://desktop.corvale.app/desktop",
                          "wss://desktop.corvale.app", "https://desktop.corvale.app/", " desktop.corvale.app "})
        EXPECT_EQ(links::former_sockets(t), former) << t;
    for (const char* t : {"wss://desktop.corvale.tech/desktop", "ws://desktop.corvale.app/desktop",
                          "wss://Desktop.corvale.app/desktop", "wss://team-api.corvale.app/desktop", ""})
        EXPECT_TRUE(links::former_sockets(t).empty()) << t;
}

TEST(Links, DisplayCode) {
    const Pair cases[] = {
        {"ab12cd34", "AB12-CD34"},
        {" \tab12cd34\n", "AB12-CD34"},
        {"AB12-CD34", "AB12-CD34"},
        {"ab12-cd3", "AB12-CD3"},
        {"ab12cd3", "AB12CD3"},
        {"ab12cd345", "AB12CD345"},
        {"ab12 cd3", "AB12 CD3"},
        {"\u00E9b12cd3", "\u00E9B12CD3"},  // eight bytes, not all ASCII
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(links::display_code(c.in), c.out) << c.in;
}

TEST(Links, PairUrl) {
    struct Case {
        std::string web, code, out;
    } cases[] = {
        {"localhost:3000", "ab12CD34", "http://localhost:3000/?pair=ab12CD34"},
        {"https://team.corvale.app/", "AB12-CD34", "https://team.corvale.app/?pair=AB12-CD34"},
        {"team.example", "a b", "https://team.example/?pair=a%20b"},
        {"team.example", "\u00E9/?&=%_.~", "https://team.example/?pair=%C3%A9%2F%3F%26%3D%25%5F%2E%7E"},
        {"team.example", std::string("a\0b", 3), "https://team.example/?pair=a%00b"},
        {"team.example", "\xFF", "https://team.example/?pair=%FF"},
        {"team.example", "", "https://team.example/?pair="},
    };
    for (const auto& c : cases) EXPECT_EQ(links::pair_url(c.web, c.code), c.out) << c.code;
}

}  // namespace
