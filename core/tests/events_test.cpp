/*
 * Checks how commands turn into string ids and parse back, and how actions render as debug text.
 * Command::id and Command::from_id must round-trip every command except Join. from_id must refuse
 * any id with an empty, padded, signed, hexadecimal, out-of-range or wrongly cased payload.
 * Action::debug must give one fixed text per variant and must never show a token or ticket.
 */
#include <gtest/gtest.h>

#include "events.hpp"

namespace {

using tarvex::Action;
using tarvex::Command;

// Listen is tried at both ends of its payload range, 0 and 4294967295, the largest 32-bit unsigned
// value. Mic is tried with no name and with a name that itself holds a colon and a space, so
// from_id must keep everything after the first colon.
TEST(CommandIds, EveryCommandButJoinComesBack) {
    const Command commands[] = {
        {Command::Pair{}},           {Command::Cancel{}},        {Command::PairPage{}},
        {Command::Listen{0}},        {Command::Listen{4294967295u}}, {Command::ListenSystem{}},
        {Command::Stop{}},           {Command::Project{"p:1"}},  {Command::Lang{"pt-BR"}},
        {Command::Screen{}},         {Command::Auto{}},          {Command::Mic{}},
        {Command::Mic{"USB: Mic 2"}}, {Command::Open{}},          {Command::Update{}},
        {Command::Account{"acme"}},  {Command::AddAccount{}},    {Command::SignOut{}},
        {Command::Quit{}},
    };
    for (const auto& c : commands) {
        // ASSERT ends this case on the first id that fails to parse, so the next line never
        // dereferences an empty optional.
        auto back = Command::from_id(c.id());
        ASSERT_TRUE(back.has_value()) << c.id();
        EXPECT_EQ(*back, c) << c.id();
    }
    // Join still has an id of the usual "name:payload" form, yet from_id refuses it, as the table
    // below also checks.
    Command join{Command::Join{"acme"}};
    EXPECT_EQ(join.id(), "join:acme");
    EXPECT_FALSE(Command::from_id(join.id()).has_value());
}

// Each case gives an id and its expected parse, where nullopt means refused. Listen accepts
// decimal digits with an optional leading '+', so "+42" gives 42. It refuses 4294967296, which is
// one past the 32-bit maximum, and it refuses "-1", spaces, "0x10" and a bare "+". Names are
// case-sensitive and must match exactly. The nameless Mic has its own id, "mic-default", while
// "mic:" with nothing after it is refused.
TEST(CommandIds, ParsesPayloads) {
    struct Case {
        const char* id;
        std::optional<Command> expected;
    } cases[] = {
        {"mic:", std::nullopt},
        {"lang:", std::nullopt},
        {"project:", std::nullopt},
        {"account:", std::nullopt},
        {"mic:Built-in: Front", Command{Command::Mic{"Built-in: Front"}}},
        {"mic-default", Command{Command::Mic{}}},
        {"listen:+42", Command{Command::Listen{42}}},
        {"listen:0", Command{Command::Listen{0}}},
        {"listen:4294967295", Command{Command::Listen{4294967295u}}},
        {"listen:4294967296", std::nullopt},
        {"listen:-1", std::nullopt},
        {"listen: 1", std::nullopt},
        {"listen:1 ", std::nullopt},
        {"listen:", std::nullopt},
        {"listen:+", std::nullopt},
        {"listen:0x10", std::nullopt},
        {"QUIT", std::nullopt},
        {"quit ", std::nullopt},
        {"quit:now", std::nullopt},
        {"Mic:x", std::nullopt},
        {"join:acme", std::nullopt},
        {"", std::nullopt},
        {"nothing", std::nullopt},
    };
    // Streaming the id names the failing case in the message.
    for (const auto& c : cases) EXPECT_EQ(Command::from_id(c.id), c.expected) << c.id;
}

// Two nameless Mics compare equal, but a nameless Mic is not equal to one that carries a name.
TEST(CommandIds, MicWithAndWithoutNameDiffer) {
    EXPECT_EQ((Command{Command::Mic{}}), (Command{Command::Mic{}}));
    EXPECT_NE((Command{Command::Mic{}}), (Command{Command::Mic{"a"}}));
}

// Each case pairs a variant with its exact debug text. The loop also requires that no text
// contains "secret". So Hello shows only "hello", SaveToken, the token-carrying ForgetToken and a
// ticket WebTicket show "…", and a refused WebTicket shows its reason. OfferUpdate keeps its title
// and link but drops its body. Join and Add show only the place's first field, and StartListening
// without a call reads "whole computer".
TEST(ActionDebug, EveryVariantAndNoSecrets) {
    const tarvex::DetectedCall zoom{"zoom", "zoom", "Zoom Meeting", 42};
    const tarvex::Place place{"acme", "wss://desktop.corvale.app/desktop", "https://acme.corvale.app"};
    struct Case {
        Action action;
        const char* text;
    } cases[] = {
        {{Action::Connect{}}, "Connect"},
        {{Action::Disconnect{}}, "Disconnect"},
        {{Action::Send{{tarvex::ClientMessage::Hello{"secret-token", {}}}}}, "Send(hello)"},
        {{Action::Stream{true}}, "Stream(true)"},
        {{Action::Stream{false}}, "Stream(false)"},
        {{Action::StartListening{zoom, 3, true}}, "StartListening(#3, zoom, screen true)"},
        {{Action::StartListening{std::nullopt, 4, false}}, "StartListening(#4, whole computer, screen false)"},
        {{Action::StartScreen{zoom, 5}}, "StartScreen(#5, zoom)"},
        {{Action::StopScreen{6}}, "StopScreen(#6)"},
        {{Action::StopListening{}}, "StopListening"},
        {{Action::OpenBrowser{"https://x"}}, "OpenBrowser(https://x)"},
        {{Action::Notify{"Title", "Body"}}, "Notify(Title: Body)"},
        {{Action::OfferUpdate{"New", "long body", "https://dl"}}, "OfferUpdate(New: https://dl)"},
        {{Action::Log{"text"}}, "Log(text)"},
        {{Action::SaveSettings{}}, "SaveSettings"},
        {{Action::SaveToken{"secret-token"}}, "SaveToken(…)"},
        {{Action::ForgetToken{}}, "ForgetToken"},
        {{Action::ForgetToken{"secret-token"}}, "ForgetToken(…)"},
        {{Action::RefreshTray{}}, "RefreshTray"},
        {{Action::ShowWindow{}}, "ShowWindow"},
        {{Action::ShowJoin{}}, "ShowJoin"},
        {{Action::SwitchAccount{"acme"}}, "SwitchAccount(acme)"},
        {{Action::Join{place}}, "Join(acme)"},
        {{Action::Add{place}}, "Add(acme)"},
        {{Action::JoinRefused{"no"}}, "JoinRefused(no)"},
        {{Action::SaveWeb{"https://w"}}, "SaveWeb(https://w)"},
        {{Action::WebTicket{7, tarvex::TicketReply::of_ticket("secret-ticket")}}, "WebTicket(#7, …)"},
        {{Action::WebTicket{8, tarvex::TicketReply::refused("not now")}}, "WebTicket(#8, refused: not now)"},
        {{Action::Quit{}}, "Quit"},
        {{Action::Quit{true}}, "Quit(failed)"},
    };
    for (const auto& c : cases) {
        const std::string text = c.action.debug();
        EXPECT_EQ(text, c.text);
        // This passes only because none of the expected texts above contains "secret"; a variant
        // whose text did would fail here.
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
}

}  // namespace
