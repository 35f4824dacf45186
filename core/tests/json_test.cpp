#include <gtest/gtest.h>

#include <string>

#include "json.hpp"

using tarvex::json::Value;
using Kind = tarvex::json::Value::Kind;

namespace {

struct ParseCase {
    const char* name;
    std::string text;
    bool ok;
};

// Test names, not bytes, in listings.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class JsonParse : public testing::TestWithParam<ParseCase> {};

TEST_P(JsonParse, AcceptsOrRefuses) {
    const auto& c = GetParam();
    auto r = tarvex::json::parse(c.text);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? std::string("parsed") : r.error().text());
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonParse,
    testing::Values(ParseCase{"object", R"({"a":1})", true}, ParseCase{"blanks_around", " \t\r\n{} \n", true},
                    ParseCase{"trailing_text", R"({} x)", false}, ParseCase{"two_values", R"({}{})", false},
                    ParseCase{"bom", "\xEF\xBB\xBF{}", false}, ParseCase{"empty", "", false},
                    ParseCase{"comment", "{} // no", false}, ParseCase{"trailing_comma", R"({"a":1,})", false},
                    ParseCase{"invalid_utf8_in_string", "{\"a\":\"\xC3\x28\"}", false},
                    ParseCase{"overlong_utf8", "{\"a\":\"\xC0\xAF\"}", false},
                    ParseCase{"lone_surrogate_escape", R"({"a":"\ud800"})", false},
                    ParseCase{"depth_64", nested(64), true}, ParseCase{"depth_65", nested(65), false},
                    ParseCase{"very_deep", nested(100000), false}, ParseCase{"nan", "NaN", false},
                    ParseCase{"single_quotes", "{'a':1}", false}, ParseCase{"control_char_raw", "\"a\x01\"", false},
                    // A NUL byte is no white space: nothing may follow the value unseen.
                    ParseCase{"nul_after_value", std::string("{}\0", 3), false},
                    ParseCase{"nul_then_text", std::string("{\"a\":1}\0{\"a\":2}", 15), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Json, KeepsDoubledKeysInOrder) {
    auto r = tarvex::json::parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->members.size(), 3u);
    EXPECT_EQ(r->members[0].key, "b");
    EXPECT_EQ(r->members[2].value.unsigned_value, 3u);
    EXPECT_EQ(r->count("b"), 2u);
    EXPECT_EQ(r->find("b")->unsigned_value, 1u);
    EXPECT_EQ(r->find("c"), nullptr);
}

TEST(Json, TellsNumberKinds) {
    struct Case {
        const char* text;
        Kind kind;
    } cases[] = {
        {"0", Kind::Unsigned},
        {"18446744073709551615", Kind::Unsigned},
        {"18446744073709551616", Kind::Float},
        {"-1", Kind::Negative},
        {"-0", Kind::Negative},
        {"1.0", Kind::Float},
        {"1e3", Kind::Float},
        {"-9223372036854775809", Kind::Float},
        {"123456789012345678901234567890", Kind::Float},
    };
    for (const auto& c : cases) {
        auto r = tarvex::json::parse(c.text);
        ASSERT_TRUE(r.ok()) << c.text;
        EXPECT_EQ(r->kind, c.kind) << c.text;
    }
    EXPECT_EQ(tarvex::json::parse("18446744073709551615")->unsigned_value, 18446744073709551615ull);
}

TEST(Json, DecodesStrings) {
    auto r = tarvex::json::parse(R"(["a\u00e9\n\"\\\/", "\ud83d\ude00", "\u0000"])");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->items[0].string, "a\xC3\xA9\n\"\\/");
    EXPECT_EQ(r->items[1].string, "\xF0\x9F\x98\x80");
    EXPECT_EQ(r->items[2].string, std::string(1, '\0'));
}

TEST(JsonWriter, EscapesExactlyTheControlCharacters) {
    tarvex::json::Writer w;
    w.begin_object().key("t").string("q\"b\\n\nc\x1f d\x7f \xC3\xA9 / \x08\x0c\r\t\x1b").end_object();
    auto r = std::move(w).finish();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "{\"t\":\"q\\\"b\\\\n\\nc\\u001f d\x7f \xC3\xA9 / \\b\\f\\r\\t\\u001b\"}");
}

TEST(JsonWriter, RefusesInvalidUtf8) {
    tarvex::json::Writer w;
    w.begin_object().key("a").string("\xFF").end_object();
    EXPECT_FALSE(std::move(w).finish().ok());
    tarvex::json::Writer k;
    k.begin_object().key("\xC3").number(std::uint64_t{1}).end_object();
    EXPECT_FALSE(std::move(k).finish().ok());
}

TEST(JsonWriter, PrettyAndCompactForms) {
    auto tree = tarvex::json::parse(R"({"a":[1,true,null],"b":{},"c":[],"d":{"e":"f"}})");
    ASSERT_TRUE(tree.ok());
    tarvex::json::Writer compact;
    compact.value(*tree);
    EXPECT_EQ(*std::move(compact).finish(), R"({"a":[1,true,null],"b":{},"c":[],"d":{"e":"f"}})");
    tarvex::json::Writer pretty(true);
    pretty.value(*tree);
    EXPECT_EQ(*std::move(pretty).finish(),
              "{\n  \"a\": [\n    1,\n    true,\n    null\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": "
              "\"f\"\n  }\n}");
}

}  // namespace
