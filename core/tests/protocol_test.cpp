/*
 * Checks how the protocol reads server JSON and writes client messages and audio frames. Most
 * server cases go through `ServerMessage::deserialize` and are reduced by `outcome` to a variant
 * name or "refused", so one table can list many texts. Other tests compare whole values, the
 * member lists from `protocol::server_kinds()`, the wording and length of error texts, the nesting
 * bound and, under AddressSanitizer, peak heap use. The client side checks `to_json` byte for
 * byte, its error on invalid UTF-8, and the byte layout of `protocol::audio_frame`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>

#include <fmt/format.h>

#include "big_message.hpp"
#include "heap_peak.hpp"
#include "protocol.hpp"

namespace {

using tarvex::ClientMessage;
using tarvex::Device;
using tarvex::ServerMessage;
using tarvex::testing::largest_message;
using tarvex::testing::repeated;

// Which variant a text reads as, or "refused".
std::string outcome(const std::string& text) {
    // A failed read gives "refused" whatever the error says; `ReadsOrRefuses` prints the error
    // text itself when a case fails.
    auto r = ServerMessage::deserialize(text);
    if (!r.ok()) return "refused";
    // Indexed by the alternative the variant holds, so the entries must follow the order of
    // `ServerMessage::v`; "unknown" is the name for a well-formed message whose kind this version
    // does not read.
    static const char* names[] = {"pair_code", "paired", "welcome", "denied", "projects", "meeting", "meeting_ended",
                                  "agent", "error_message", "web_ticket", "update", "pong", "unknown"};
    return names[r->v.index()];
}

// Holds only the required members, so a read of it leaves `lines` and `captures` at 0 and
// `ended_at` and `external` absent, as the checks near the end of `ReadsFieldsAndAbsentValues`
// expect.
const std::string meeting = R"({"id":"m1","projectId":"p1","title":"Standup","startedAt":5})";
// Spliced whole into every message that needs a user, so "u1" and "Ana" are the values expected
// back from those reads.
const std::string user = R"({"id":"u1","name":"Ana"})";

// One row of the parameterised read test: a text and the outcome it must give.
struct ReadCase {
    // Becomes the test's suffix through the lambda at the end of the instantiation, so it must be
    // unique and use only letters, digits and underscores.
    const char* name;
    std::string text;
    // Either a name from the array in `outcome` or "refused".
    const char* expected;
};

// Test names, not bytes, in listings.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Has no state of its own; it only carries a `ReadCase` parameter for each instance.
class ServerRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ServerRead, ReadsOrRefuses) {
    const auto& c = GetParam();
    // Read a second time here, apart from `outcome`, only to get the error text for the failure
    // message.
    auto r = ServerMessage::deserialize(c.text);
    EXPECT_EQ(outcome(c.text), c.expected) << (r.ok() ? "" : r.error().text());
}

// The rows pin down the reader's rules. The "t" member must be a string and is matched
// case-sensitively, and a doubled member is refused. Blank space may trail the object but other
// text may not: the NUL case is 17 bytes, 12 of message, one NUL and four of junk. Integer fields
// take only plain digits, so 9.5 and 1e3 are refused. The upper bounds are exact: expiresAt
// accepts 18446744073709551615 but not one more, and lines accepts 4294967295 but not 4294967296.
// A required member given null is refused, while an optional one given null is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerRead,
    testing::Values(
        ReadCase{"pong_alone", R"({"t":"pong"})", "pong"},
        ReadCase{"pong_with_extra", R"({"t":"pong","x":[1,{"y":null}]})", "pong"},
        ReadCase{"pong_capital", R"({"t":"Pong"})", "unknown"},
        ReadCase{"unknown_kind_with_bad_fields", R"({"code":5,"t":"surprise","expiresAt":-1})", "unknown"},
        ReadCase{"t_number", R"({"t":5})", "refused"},
        ReadCase{"t_null", R"({"t":null})", "refused"},
        ReadCase{"t_doubled", R"({"t":"pong","t":"pong"})", "refused"},
        ReadCase{"no_t", R"({"code":"x"})", "refused"},
        ReadCase{"empty_object", "{}", "refused"},
        ReadCase{"trailing_text", R"({"t":"pong"} x)", "refused"},
        ReadCase{"trailing_blank", "{\"t\":\"pong\"} \r\n\t", "pong"},
        ReadCase{"nul_after_message", std::string("{\"t\":\"pong\"}\0junk", 17), "refused"},
        ReadCase{"json_string", R"("pong")", "refused"},
        ReadCase{"array", R"(["pong"])", "refused"},
        ReadCase{"bom", "\xEF\xBB\xBF{\"t\":\"pong\"}", "refused"},
        ReadCase{"pair_code_t_last", R"({"expiresAt":9,"code":"ABCD","t":"pair_code"})", "pair_code"},
        ReadCase{"pair_code_web_null", R"({"t":"pair_code","code":"A","expiresAt":9,"web":null})", "pair_code"},
        ReadCase{"pair_code_no_expiry", R"({"t":"pair_code","code":"A"})", "refused"},
        ReadCase{"pair_code_negative_expiry", R"({"t":"pair_code","code":"A","expiresAt":-9})", "refused"},
        ReadCase{"pair_code_fraction_expiry", R"({"t":"pair_code","code":"A","expiresAt":9.5})", "refused"},
        ReadCase{"pair_code_exponent_expiry", R"({"t":"pair_code","code":"A","expiresAt":1e3})", "refused"},
        ReadCase{"pair_code_huge_expiry", R"({"t":"pair_code","code":"A","expiresAt":18446744073709551616})",
                 "refused"},
        ReadCase{"pair_code_max_expiry", R"({"t":"pair_code","code":"A","expiresAt":18446744073709551615})",
                 "pair_code"},
        ReadCase{"pair_code_two_codes", R"({"t":"pair_code","code":"A","code":"B","expiresAt":9})", "refused"},
        ReadCase{"pair_code_web_number", R"({"t":"pair_code","code":"A","expiresAt":9,"web":1})", "refused"},
        ReadCase{"error_message_null", R"({"t":"error","message":null})", "refused"},
        ReadCase{"error_no_message", R"({"t":"error"})", "refused"},
        ReadCase{"error_with_message", R"({"t":"error","message":"bad"})", "error_message"},
        ReadCase{"welcome_no_projects", R"({"t":"welcome","user":)" + user + R"(,"deviceId":"d"})", "refused"},
        ReadCase{"welcome_minimal", R"({"t":"welcome","user":)" + user + R"(,"deviceId":"d","projects":[]})",
                 "welcome"},
        ReadCase{"welcome_meeting_null",
                 R"({"t":"welcome","user":)" + user + R"(,"deviceId":"d","projects":[],"meeting":null})", "welcome"},
        ReadCase{"welcome_user_null", R"({"t":"welcome","user":null,"deviceId":"d","projects":[]})", "refused"},
        ReadCase{"welcome_bad_project",
                 R"({"t":"welcome","user":)" + user + R"(,"deviceId":"d","projects":[{"id":"p"}]})", "refused"},
        ReadCase{"welcome_project_not_object",
                 R"({"t":"welcome","user":)" + user + R"(,"deviceId":"d","projects":["p"]})", "refused"},
        ReadCase{"meeting_minimal", R"({"t":"meeting","meeting":)" + meeting + "}", "meeting"},
        ReadCase{"meeting_no_title", R"({"t":"meeting","meeting":{"id":"m","projectId":"p","startedAt":1}})",
                 "refused"},
        ReadCase{"meeting_lines_too_big",
                 R"({"t":"meeting","meeting":{"id":"m","projectId":"p","title":"","startedAt":1,"lines":4294967296}})",
                 "refused"},
        ReadCase{"meeting_lines_max",
                 R"({"t":"meeting","meeting":{"id":"m","projectId":"p","title":"","startedAt":1,"lines":4294967295}})",
                 "meeting"},
        ReadCase{"meeting_lines_null",
                 R"({"t":"meeting","meeting":{"id":"m","projectId":"p","title":"","startedAt":1,"lines":null}})",
                 "refused"},
        ReadCase{"meeting_captures_null",
                 R"({"t":"meeting","meeting":{"id":"m","projectId":"p","title":"","startedAt":1,"captures":null}})",
                 "refused"},
        ReadCase{"meeting_null", R"({"t":"meeting","meeting":null})", "refused"},
        ReadCase{"meeting_external_bad",
                 R"({"t":"meeting","meeting":{"id":"m","projectId":"p","title":"","startedAt":1,"external":{}}})",
                 "refused"},
        ReadCase{"agent_said", R"({"t":"agent","meetingId":"m","kind":"said","text":"hi"})", "agent"},
        ReadCase{"agent_suggested", R"({"t":"agent","meetingId":"m","kind":"suggested","text":"hi"})", "agent"},
        ReadCase{"agent_other_kind", R"({"t":"agent","meetingId":"m","kind":"Said","text":"hi"})", "refused"},
        ReadCase{"agent_kind_number", R"({"t":"agent","meetingId":"m","kind":1,"text":"hi"})", "refused"},
        ReadCase{"web_ticket_alone", R"({"t":"web_ticket"})", "web_ticket"},
        ReadCase{"web_ticket_expiry_negative", R"({"t":"web_ticket","expiresAt":-1})", "refused"},
        ReadCase{"update", R"({"t":"update","version":"1.0","url":"https://x"})", "update"},
        ReadCase{"update_no_url", R"({"t":"update","version":"1.0"})", "refused"},
        ReadCase{"denied_doubled_reason", R"({"t":"denied","reason":"a","reason":"b"})", "refused"},
        ReadCase{"meeting_ended", R"({"t":"meeting_ended","meetingId":"m","reason":"done"})", "meeting_ended"},
        ReadCase{"projects_null", R"({"t":"projects","projects":null})", "refused"},
        ReadCase{"paired", R"({"t":"paired","token":"k","user":)" + user + R"(,"deviceId":"d"})", "paired"},
        ReadCase{"paired_user_extra_member",
                 R"({"t":"paired","token":"k","user":{"id":"u","name":"n","role":"x"},"deviceId":"d"})", "paired"},
        ReadCase{"invalid_utf8", "{\"t\":\"error\",\"message\":\"\xFF\"}", "refused"},
        // Numbers beyond a double's range are valid JSON: they fail only where a field needs them.
        ReadCase{"pong_with_number_beyond_double", R"({"t":"pong","x":1e400,"y":[-1e999]})", "pong"},
        ReadCase{"pong_with_310_digits", R"({"t":"pong","n":)" + std::string(310, '9') + "}", "pong"},
        ReadCase{"unknown_with_field_beyond_double", R"({"t":"surprise","expiresAt":1e400})", "unknown"},
        ReadCase{"record_member_beyond_double",
                 R"({"t":"paired","token":"k","user":{"id":"u","name":"n","score":1e400},"deviceId":"d"})", "paired"},
        ReadCase{"pair_code_expiry_beyond_double", R"({"t":"pair_code","code":"A","expiresAt":1e400})", "refused"},
        ReadCase{"meeting_lines_beyond_double",
                 R"({"t":"meeting","meeting":{"id":"m","projectId":"p","title":"","startedAt":1,"lines":1e999}})",
                 "refused"},
        // Members that no kind reads are dropped unread, whatever they hold; doubled fields are
        // still seen.
        ReadCase{"error_with_ignored_members", R"({"x":{"message":1},"t":"error","message":"m","x":[]})",
                 "error_message"},
        ReadCase{"error_doubled_message_after_ignored", R"({"t":"error","message":"a","x":0,"message":"b"})",
                 "refused"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerMessage, ReadsFieldsAndAbsentValues) {
    auto code = ServerMessage::deserialize(R"({"expiresAt":123,"code":"ABCD","t":"pair_code","web":null})");
    ASSERT_TRUE(code.ok());
    // A `web` given as null reads as `std::nullopt`, the same as leaving it out.
    EXPECT_EQ(*code, (ServerMessage{ServerMessage::PairCode{"ABCD", 123, std::nullopt}}));

    auto m = ServerMessage::deserialize(R"({"t":"meeting","meeting":)" + meeting + "}");
    ASSERT_TRUE(m.ok());
    const auto& got = m->get<ServerMessage::Meeting>()->meeting;
    EXPECT_EQ(got.title, "Standup");
    EXPECT_EQ(got.started_at, 5u);
    EXPECT_EQ(got.lines, 0u);
    EXPECT_EQ(got.captures, 0u);
    EXPECT_FALSE(got.ended_at.has_value());
    EXPECT_FALSE(got.external.has_value());

    // Members may come in any order: the project lists "name" before "id" and still reads as
    // `Project{"p", "P"}`.
    auto w = ServerMessage::deserialize(R"({"t":"welcome","user":)" + user +
                                        R"(,"deviceId":"d","projects":[{"name":"P","id":"p"}],"lastProjectId":"p"})");
    ASSERT_TRUE(w.ok());
    const auto* welcome = w->get<ServerMessage::Welcome>();
    EXPECT_EQ(welcome->user, (tarvex::User{"u1", "Ana"}));
    ASSERT_EQ(welcome->projects.size(), 1u);
    EXPECT_EQ(welcome->projects[0], (tarvex::Project{"p", "P"}));
    EXPECT_EQ(welcome->last_project_id, "p");
    EXPECT_FALSE(welcome->meeting.has_value());
    EXPECT_FALSE(welcome->web.has_value());

    // Optional members left out, or null, are absent, never empty texts or zeros.
    EXPECT_EQ(*ServerMessage::deserialize(R"({"t":"welcome","user":)" + user +
                                          R"(,"deviceId":"d","projects":[],"meeting":null})"),
              (ServerMessage{ServerMessage::Welcome{{"u1", "Ana"}, "d", {}, std::nullopt, std::nullopt, std::nullopt}}));
    // With every member absent, the ticket equals a default-made `WebTicket`.
    EXPECT_EQ(*ServerMessage::deserialize(R"({"t":"web_ticket"})"), ServerMessage{ServerMessage::WebTicket{}});
    // Explicit nulls compare equal to the case above, so the reader does not tell null apart from
    // absence.
    EXPECT_EQ(*ServerMessage::deserialize(R"({"t":"web_ticket","ticket":null,"expiresAt":null,"reason":null})"),
              ServerMessage{ServerMessage::WebTicket{}});
    // An `expiresAt` of 0 is kept as a present value, not taken as absent.
    EXPECT_EQ(*ServerMessage::deserialize(R"({"reason":"r","expiresAt":0,"t":"web_ticket","ticket":"k"})"),
              (ServerMessage{ServerMessage::WebTicket{"k", 0, "r"}}));
}

// Every kind this version reads, each with every member it names given a value: a kind that reads
// a member it does not name fails here, and so does one whose name lists a member it drops.
TEST(ServerMessage, EveryKindReadsEveryMemberItNames) {
    using tarvex::AgentKind;
    // Matches the `meeting` text: id, project, title and start from the text, then no end, zero
    // lines, zero captures and no external call.
    const tarvex::Meeting full_meeting{"m1", "p1", "Standup", 5, std::nullopt, 0, 0, std::nullopt};
    struct Full {
        std::string_view kind;
        std::string text;
        ServerMessage expected;
    };
    // Holds one row per kind, and each text gives every member the kind names, so the comparison
    // with `expected` covers every field.
    const std::vector<Full> rows = {
        {"pair_code", R"({"t":"pair_code","code":"A","expiresAt":9,"web":"https://w"})",
         ServerMessage{ServerMessage::PairCode{"A", 9, "https://w"}}},
        {"paired", R"({"t":"paired","token":"k","user":)" + user + R"(,"deviceId":"d"})",
         ServerMessage{ServerMessage::Paired{"k", {"u1", "Ana"}, "d"}}},
        {"welcome",
         R"({"t":"welcome","user":)" + user + R"(,"deviceId":"d","projects":[{"id":"p","name":"P"}],"meeting":)" +
             meeting + R"(,"lastProjectId":"p","web":"https://w"})",
         ServerMessage{ServerMessage::Welcome{{"u1", "Ana"}, "d", {{"p", "P"}}, full_meeting, "p", "https://w"}}},
        {"denied", R"({"t":"denied","reason":"r"})", ServerMessage{ServerMessage::Denied{"r"}}},
        {"projects", R"({"t":"projects","projects":[{"id":"p","name":"P"}]})",
         ServerMessage{ServerMessage::Projects{{{"p", "P"}}}}},
        {"meeting", R"({"t":"meeting","meeting":)" + meeting + "}", ServerMessage{ServerMessage::Meeting{full_meeting}}},
        {"meeting_ended", R"({"t":"meeting_ended","meetingId":"m","reason":"done"})",
         ServerMessage{ServerMessage::MeetingEnded{"m", "done"}}},
        {"agent", R"({"t":"agent","meetingId":"m","kind":"suggested","text":"hi"})",
         ServerMessage{ServerMessage::Agent{"m", AgentKind::Suggested, "hi"}}},
        {"error", R"({"t":"error","message":"bad"})", ServerMessage{ServerMessage::Error{"bad"}}},
        {"web_ticket", R"({"t":"web_ticket","ticket":"k","expiresAt":7,"reason":"r"})",
         ServerMessage{ServerMessage::WebTicket{"k", 7, "r"}}},
        {"update", R"({"t":"update","version":"1.0","url":"https://x"})",
         ServerMessage{ServerMessage::Update{"1.0", "https://x"}}},
        {"pong", R"({"t":"pong"})", ServerMessage{ServerMessage::Pong{}}},
    };
    std::set<std::size_t> kinds_seen;
    // Driven by the protocol's own list of kinds, so a kind added there without a row here fails
    // the `ASSERT_NE` below.
    for (const auto& kind : tarvex::protocol::server_kinds()) {
        auto row = std::find_if(rows.begin(), rows.end(), [&](const Full& r) { return r.kind == kind.name; });
        ASSERT_NE(row, rows.end()) << "no full message of the kind " << kind.name;
        // This is a substring search over the whole text for `"name":`, so it only proves the key
        // appears somewhere in the row's text.
        for (std::string_view m : kind.members)
            EXPECT_NE(row->text.find(fmt::format("\"{}\":", m)), std::string::npos) << kind.name << " without " << m;
        auto read = ServerMessage::deserialize(row->text);
        ASSERT_TRUE(read.ok()) << kind.name << ": " << read.error().text();
        EXPECT_EQ(*read, row->expected) << kind.name;
        // Collects which variant alternative each row produced, so two rows that read into the
        // same alternative show up in the count below.
        kinds_seen.insert(read->v.index());
    }
    // Every kind of message but the one for kinds this version does not know is read by some kind.
    EXPECT_EQ(kinds_seen.size(), std::variant_size_v<decltype(ServerMessage::v)> - 1);
    // Stops the table from carrying rows for kinds the protocol does not list.
    EXPECT_EQ(rows.size(), tarvex::protocol::server_kinds().size());
}

// The meeting carries every optional member, including a nested `external` object with `capturing`
// flags and a `transcribing` status.
TEST(ServerMessage, ReadsAFullExternalCall) {
    const std::string text =
        R"({"t":"meeting","meeting":{"id":"m","projectId":"p","title":"T","startedAt":1,"endedAt":2,"lines":3,)"
        R"("captures":4,"external":{"owner":{"id":"o","name":"O"},"app":"zoom","device":"d","capturing":)"
        R"({"mic":true,"system":false,"screen":true},"connected":true,"transcribing":{"ok":false,"problem":"x"}}}})";
    auto r = ServerMessage::deserialize(text);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const auto& m = r->get<ServerMessage::Meeting>()->meeting;
    EXPECT_EQ(m.ended_at, 2u);
    EXPECT_EQ(m.lines, 3u);
    ASSERT_TRUE(m.external.has_value());
    EXPECT_EQ(m.external->owner.name, "O");
    EXPECT_EQ(m.external->capturing, (tarvex::Capturing{true, false, true}));
    EXPECT_EQ(m.external->transcribing.problem, "x");
}

TEST(ServerMessage, ErrorsNameTheProblem) {
    auto missing = ServerMessage::deserialize(R"({"t":"pair_code","code":"A"})");
    // A missing required member must be named in the error.
    EXPECT_NE(missing.error().text().find("expiresAt"), std::string::npos) << missing.error().text();
    auto doubled = ServerMessage::deserialize(R"({"t":"denied","reason":"a","reason":"b"})");
    EXPECT_NE(doubled.error().text().find("reason"), std::string::npos) << doubled.error().text();
    // For a bad enum text, the error must quote the value received and list at least "suggested"
    // among the values it accepts.
    auto kind = ServerMessage::deserialize(R"({"t":"agent","meetingId":"m","kind":"shouted","text":""})");
    EXPECT_NE(kind.error().text().find("shouted"), std::string::npos) << kind.error().text();
    EXPECT_NE(kind.error().text().find("suggested"), std::string::npos) << kind.error().text();
    // A number that cannot be held as a double is refused with this exact wording, even with a
    // minus sign.
    auto huge = ServerMessage::deserialize(R"({"t":"pair_code","code":"A","expiresAt":-1e400})");
    EXPECT_NE(huge.error().text().find("\"expiresAt\" is a number beyond a double's range"), std::string::npos)
        << huge.error().text();

    // A bad text from the server is quoted, never whole.
    const std::string long_kind(1 << 20, 'k');
    auto quoted = ServerMessage::deserialize(R"({"t":"agent","meetingId":"m","kind":")" + long_kind + R"(","text":""})");
    EXPECT_LT(quoted.error().text().size(), 300u);
    EXPECT_NE(quoted.error().text().find(std::string(64, 'k') + "\u2026"), std::string::npos);
    // The `\x01` makes the lexer stop inside the long string, and the error text must still stay
    // short.
    auto broken = ServerMessage::deserialize(R"({"t":"error","message":")" + long_kind + "\x01\"}");
    EXPECT_LT(broken.error().text().size(), 300u) << broken.error().text().substr(0, 300);
}

// What the reader says of a broken message goes to the log: a token broken by a stray byte,
// a bad escape or a cut is never quoted there, in part or whole.
TEST(ServerMessage, ErrorsNeverQuoteTheTextTheyStoppedIn) {
    // This text marks the token: its first eight characters must never show up in an error.
    const std::string token = "tok_9f8e7d6c5b4a3210";
    for (const std::string breaks : {"\x01", "\t", "\\x", "\\u12", ""}) {
        const std::string text = R"({"t":"paired","token":")" + token + breaks +
                                 (breaks.empty() ? "" : R"(","user":{"id":"u","name":"n"},"deviceId":"d"})");
        auto read = ServerMessage::deserialize(text);
        ASSERT_FALSE(read.ok()) << text;
        EXPECT_EQ(read.error().text().find(token.substr(0, 8)), std::string::npos) << read.error().text();
        // In place of the text, the error must give the position where the reader stopped.
        EXPECT_NE(read.error().text().find("column"), std::string::npos) << read.error().text();
    }
}

// The nesting bound holds for every member, whether a kind of message reads it or drops it.
TEST(ServerMessage, NestingIsBoundedInMembersThatAreDropped) {
    // Builds `depth` open brackets followed by as many closing ones; the enclosing object adds one
    // more level.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Checked both for a member that `error` reads and for one it drops, so the bound cannot apply
    // only to members that are read.
    for (const char* key : {"message", "unread"}) {
        const auto text = [&](int depth) { return std::string(R"({"t":"error",")") + key + "\":" + nested(depth) + "}"; };
        // 64 levels in all: read, though the message is then refused for what it holds.
        auto within = ServerMessage::deserialize(text(63));
        // Both keys give a refusal here, for an array where text is needed or for a missing
        // `message`, so the check only requires that the refusal is not about nesting.
        EXPECT_TRUE(within.ok() || within.error().text().find("nested") == std::string::npos) << key;
        // Depth 64 makes 65 levels, which must fail with exactly the message below.
        auto deep = ServerMessage::deserialize(text(64));
        ASSERT_FALSE(deep.ok()) << key;
        EXPECT_EQ(deep.error().text(), "JSON nested deeper than 64 levels") << key;
        // Input far past the bound must also come back as an error value.
        EXPECT_FALSE(ServerMessage::deserialize(text(100000)).ok()) << key;
    }
}

#if defined(__SANITIZE_ADDRESS__)
using tarvex::testing::heap::peak;

// Built only under AddressSanitizer, where `peak` reports the heap's high point while its callback
// runs.
TEST(ServerMessage, A16MiBMessageCostsAFewTimesItsText) {
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    };
    const Case cases[] = {
        // The most values for the text: refused before they cost more than the text a few times.
        {"a flat array where projects go", repeated(R"({"t":"projects","projects":[)", "0"), "refused"},
        {"a flat array in a member that no kind reads", repeated(R"({"t":"pong","pad":[)", "0"), "pong"},
        {"a flat array of short texts in a record", repeated(R"({"t":"error","message":"m","user":{"a":[)", R"("abc")", "]}}"),
         "refused"},
        {"projects", repeated(R"({"t":"projects","projects":[)", R"({"id":"p1234567890","name":"A project of ours"})"),
         "projects"},
        {"one long text", R"({"t":"error","message":")" + std::string(largest_message, 'x') + "\"}", "error_message"},
    };
    // Each case must give its expected outcome and must peak below six times its text size in
    // bytes.
    for (const Case& c : cases) {
        std::string got;
        const long long most = peak([&] { got = outcome(c.text); });
        EXPECT_EQ(got, c.expected) << c.name;
        // The reader's lexer alone holds a long text twice, each in a buffer grown by doubling.
        EXPECT_LT(most, static_cast<long long>(6 * c.text.size())) << c.name;
    }
}
#endif

TEST(ClientMessage, WritesExactBytes) {
    // The device name holds both a quote and an apostrophe: the expected JSON escapes only the
    // quote.
    const Device device{"Ana's \"laptop\"", "linux", "0.3.7"};
    struct Case {
        // Each expected text fixes the order of keys, with "t" always first.
        ClientMessage message;
        std::string json;
    } cases[] = {
        {{ClientMessage::PairStart{device}},
         R"({"t":"pair_start","device":{"name":"Ana's \"laptop\"","os":"linux","version":"0.3.7"}})"},
        {{ClientMessage::Hello{"tok", device}},
         R"({"t":"hello","token":"tok","device":{"name":"Ana's \"laptop\"","os":"linux","version":"0.3.7"}})"},
        {{ClientMessage::MeetingStart{"p7", "zoom", std::nullopt, std::nullopt}},
         R"({"t":"meeting_start","projectId":"p7","app":"zoom"})"},
        {{ClientMessage::MeetingStart{"p7", "zoom", std::nullopt, "en"}},
         R"({"t":"meeting_start","projectId":"p7","app":"zoom","lang":"en"})"},
        {{ClientMessage::MeetingStart{"p7", "system", "Q\"\\\n\x1f\x7f\xC3\xA9", "de"}},
         "{\"t\":\"meeting_start\",\"projectId\":\"p7\",\"app\":\"system\",\"title\":\"Q\\\"\\\\\\n\\u001f\x7f\xC3\xA9\","
         "\"lang\":\"de\"}"},
        {{ClientMessage::MeetingResume{"m1"}}, R"({"t":"meeting_resume","meetingId":"m1"})"},
        {{ClientMessage::MeetingEnd{}}, R"({"t":"meeting_end"})"},
        {{ClientMessage::Capturing{true, false, true}}, R"({"t":"capturing","mic":true,"system":false,"screen":true})"},
        {{ClientMessage::Capture{"image/jpeg", "QUJD", 0, 4294967295u}},
         R"({"t":"capture","mediaType":"image/jpeg","data":"QUJD","width":0,"height":4294967295})"},
        {{ClientMessage::WebTicket{}}, R"({"t":"web_ticket"})"},
        {{ClientMessage::Ping{}}, R"({"t":"ping"})"},
    };
    // A case passes only if `to_json` succeeds and the bytes match exactly.
    for (const auto& c : cases) {
        auto r = c.message.to_json();
        ASSERT_TRUE(r.ok()) << c.json;
        EXPECT_EQ(*r, c.json);
    }
}

TEST(ClientMessage, InvalidUtf8IsAnErrorValue) {
    // "\xC3" is a UTF-8 lead byte with no continuation byte after it, so the serialiser must
    // return an error value rather than write it.
    auto r = ClientMessage{ClientMessage::MeetingResume{"\xC3"}}.to_json();
    EXPECT_FALSE(r.ok());
    // A byte that is never valid in UTF-8 is refused inside the nested device as well.
    auto d = ClientMessage{ClientMessage::PairStart{Device{"\xFF", "linux", "1"}}}.to_json();
    EXPECT_FALSE(d.ok());
}

// The source byte comes first, then each 16-bit sample low byte first.
TEST(AudioFrame, SourceThenLittleEndianSamples) {
    const std::int16_t samples[] = {1, -1, 256, -32768, 32767};
    auto frame = tarvex::protocol::audio_frame(1, samples);
    // Traced: 1 gives 01 00, -1 gives FF FF, 256 gives 00 01, -32768 gives 00 80 and 32767 gives
    // FF 7F, all after the leading 01.
    EXPECT_EQ(frame, (std::vector<std::uint8_t>{0x01, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x80, 0xFF, 0x7F}));
    // The frame is sized exactly, with no spare capacity left in the vector.
    EXPECT_EQ(frame.capacity(), frame.size());
    // With no samples, the frame is the source byte alone.
    EXPECT_EQ(tarvex::protocol::audio_frame(0, {}), std::vector<std::uint8_t>{0x00});
}

}  // namespace
