/*
 * Checks two window helpers against tables of inputs. app_url turns a WebSocket address into the
 * web address of the app, unless a non-blank app address is given. status copies the shared State
 * into a Status snapshot.
 */
#include <gtest/gtest.h>

#include "links.hpp"
#include "state.hpp"
#include "window.hpp"

namespace {

using namespace tarvex;

TEST(WindowAppUrl, FromAppAddressOrSocket) {
    struct Case {
        const char* socket;
        std::optional<std::string_view> app;
        const char* expected;
    } cases[] = {
        {"wss://desktop.corvale.app/desktop", std::nullopt, "https://desktop.corvale.app/"},
        {"ws://host:8080/desktop/", std::nullopt, "http://host:8080/"},
        {" wss://host/base/desktop// ", std::nullopt, "https://host/base/"},
        {"wss://host/desktop/desktop", std::nullopt, "https://host/desktop/"},
        {"wss://host/desktop", "  ", "https://host/"},
        {"wss://host/desktop", "https://app.example/", "https://app.example/"},
        {"ws://local:1/desktop", "https://app.example", "https://app.example/"},
    };
    for (const auto& c : cases) EXPECT_EQ(window::app_url(c.socket, c.app), c.expected) << c.socket;
    // Without a WebSocket scheme the address is read as a web address (case-sensitive schemes).
    EXPECT_EQ(window::app_url("WSS://host/desktop", std::nullopt), links::web_base("WSS://host") + "/");
}

// Each Status field follows its State source: a token set gives signed_in, any Pairing gives
// pairing, and the pairing's code and the account data are copied across. A fresh StateStart maps
// to a default Status.
TEST(WindowStatus, MirrorsTheState) {
    State s{StateStart{}};
    EXPECT_EQ(window::status(s), Status{});

    s.token = "secret";
    s.pairing = Pairing{"ABC-DEF", 99};
    s.account = "acme";
    s.accounts = {"acme", "beta"};
    s.app_url = "https://acme.corvale.app/";
    const Status got = window::status(s);
    EXPECT_TRUE(got.signed_in);
    EXPECT_TRUE(got.pairing);
    EXPECT_EQ(got.code, "ABC-DEF");
    EXPECT_EQ(got.account, "acme");
    EXPECT_EQ(got.accounts, (std::vector<std::string>{"acme", "beta"}));
    EXPECT_EQ(got.app, "https://acme.corvale.app/");

    s.pairing = Pairing{};  // asked for, no code yet
    EXPECT_EQ(window::status(s).code, std::nullopt);
    EXPECT_TRUE(window::status(s).pairing);
}

}  // namespace
