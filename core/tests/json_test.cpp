/*
 * Tests json::parse and json::Writer. The parser must be strict about syntax, UTF-8 and nesting
 * depth, and it caps the number of values it holds. It keeps doubled keys in order and sorts
 * numbers into Unsigned, Negative, Float and Huge. Its errors must give a column without quoting
 * the text. A key filter drops root members, though their text is still checked. The writer must
 * escape control characters, refuse invalid UTF-8, write numbers back exactly as read, and give a
 * compact or a pretty form.
 */
#include <gtest/gtest.h>

#include <string>

#include "json.hpp"

using tarvex::json::Value;
using Kind = tarvex::json::Value::Kind;

namespace {

// name serves both as the instance's test name and as its printed form, so a case whose text is
// megabytes long is never dumped.
struct ParseCase {
    const char* name;
    std::string text;
    bool ok;
};

// Test names, not bytes, in listings.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Fixture for the parameterized table of texts that must be accepted or refused.
class JsonParse : public testing::TestWithParam<ParseCase> {};

TEST_P(JsonParse, AcceptsOrRefuses) {
    const auto& c = GetParam();
    auto r = tarvex::json::parse(c.text);
    // On a mismatch the message gives the parser's error text, or "parsed" if the text was wrongly
    // accepted.
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? std::string("parsed") : r.error().text());
}

// nested(3) is "[[[]]]". Depth 64 is accepted and 65 is refused, and 100000 must be refused
// without taking the run down.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Beyond plain syntax, the table refuses a byte-order mark, comments, trailing commas and bad or
// overlong UTF-8. It also refuses an escaped lone high surrogate, NaN, single quotes, a raw
// control character and text hidden after a NUL.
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

// Doubled keys are all kept, in text order, so members() has 3 entries and count("b") is 2. find
// returns the first "b", holding 1, and gives nullptr for an absent key.
TEST(Json, KeepsDoubledKeysInOrder) {
    auto r = tarvex::json::parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(r.ok());
    const Value& root = r->root();
    ASSERT_EQ(root.members().size(), 3u);
    EXPECT_EQ(root.members()[0].key, "b");
    EXPECT_EQ(root.members()[2].value.unsigned_value(), 3u);
    EXPECT_EQ(root.count("b"), 2u);
    EXPECT_EQ(root.find("b")->unsigned_value(), 1u);
    EXPECT_EQ(root.find("c"), nullptr);
}

// Integers up to 18446744073709551615 (2^64-1) are Unsigned, and one more becomes Float. Any
// leading '-', even "-0", makes an integer Negative, but -9223372036854775809, one below the int64
// minimum, becomes Float. A fraction or an exponent gives Float. A magnitude above the largest
// double (about 1.7977e308) gives Huge: 1.8e308 qualifies, and so does 0.0000001e316, which equals
// 1e309.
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
        {"1.7976931348623157e308", Kind::Float},
        {"1e-400", Kind::Float},  // too close to zero: it reads as 0
        // Beyond a double's range: read, and kept as such.
        {"1e400", Kind::Huge},
        {"-1e400", Kind::Huge},
        {"1.8e308", Kind::Huge},
        {"0.0000001e316", Kind::Huge},
    };
    for (const auto& c : cases) {
        auto r = tarvex::json::parse(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
        EXPECT_EQ(r->root().kind, c.kind) << c.text;
    }
    EXPECT_EQ(tarvex::json::parse("18446744073709551615")->root().unsigned_value(), 18446744073709551615ull);
    EXPECT_EQ(tarvex::json::parse("1e-400")->root().float_value(), 0.0);
    // 310 nines is about 1e310, beyond a double, so it is Huge with either sign, even though it
    // has no exponent.
    EXPECT_EQ(tarvex::json::parse(std::string(310, '9'))->root().kind, Kind::Huge);
    EXPECT_EQ(tarvex::json::parse("-" + std::string(310, '9'))->root().kind, Kind::Huge);
}

// The key "b\"1e400" holds an escaped quote. Huge must still be decided per value, so a string
// that reads like 1e400, whether a value or part of a key, stays a string. The numbers around it
// keep their own kinds, and 1E+400 with an uppercase exponent and '+' is Huge too.
TEST(Json, KnowsEachNumberBeyondADoublesRangeByItsPlace) {
    // Strings that look like numbers, numbers between and after: each keeps what it is.
    auto r = tarvex::json::parse(R"({"a":[1e400,"1e400",2,-1e999],"b\"1e400":{"c":3.5,"d":1E+400},"e":7})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    const Value& root = r->root();
    const auto a = root.find("a")->items();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].kind, Kind::Huge);
    EXPECT_EQ(a[1].string(), "1e400");
    EXPECT_EQ(a[2].unsigned_value(), 2u);
    EXPECT_EQ(a[3].kind, Kind::Huge);
    const Value* b = root.find("b\"1e400");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->find("c")->float_value(), 3.5);
    EXPECT_EQ(b->find("d")->kind, Kind::Huge);
    EXPECT_EQ(root.find("e")->unsigned_value(), 7u);
    // A syntax error after such a number is still an error.
    EXPECT_FALSE(tarvex::json::parse("[1e400,]").ok());
    EXPECT_FALSE(tarvex::json::parse("[1e400 x]").ok());
}

// An error tells where the text broke, never what it held there: the token it stopped in may be
// megabytes long, or a secret.
TEST(Json, ErrorsNameThePlaceButQuoteNothingOfTheBadToken) {
    // Columns count from 1. "[\"" plus 2^20 x's ends at column 1048578, so the unclosed string
    // fails at 1048579, one past the end. In the second case the '.' sits at 100002 and the ']'
    // after it, which leaves the fraction without a digit, at 100003. In the third, the 0xFF byte
    // sits at 5003.
    struct Case {
        std::string text;
        char filler;
        const char* place;
    } cases[] = {
        {"[\"" + std::string(1 << 20, 'x'), 'x', "column 1048579"},  // never closed
        {"[" + std::string(100000, '1') + ".]", '1', "column 100003"},
        {"[\"" + std::string(5000, 'y') + "\xFF\"]", 'y', "column 5003"},
    };
    for (const auto& c : cases) {
        auto r = tarvex::json::parse(c.text);
        ASSERT_FALSE(r.ok());
        const std::string error = r.error().text();
        // The message must stay short and hold no run of four filler characters, so no part of the
        // bad token leaks into it.
        EXPECT_LT(error.size(), 300u) << error.substr(0, 400);
        EXPECT_EQ(error.find(std::string(4, c.filler)), std::string::npos) << error;
        EXPECT_NE(error.find(c.place), std::string::npos) << error;
    }
}

// The filter sees only the root's own keys. "skip" goes, leaving t, keep, t and n, four members.
// The "skip" inside keep's array stays, as does the null value under "n".
TEST(Json, KeepsOnlyTheRootMembersAsked) {
    auto r = tarvex::json::parse(R"({"t":"x","skip":{"deep":[1,{"t":2}],"t":3},"keep":[{"skip":1}],"t":"y","n":null})",
                                 [](std::string_view key) { return key != "skip"; });
    ASSERT_TRUE(r.ok()) << r.error().text();
    const Value& root = r->root();
    EXPECT_EQ(root.members().size(), 4u);
    EXPECT_EQ(root.count("t"), 2u);
    EXPECT_EQ(root.find("skip"), nullptr);
    // Only the root's own members are chosen from.
    EXPECT_EQ(root.find("keep")->items()[0].find("skip")->unsigned_value(), 1u);
    EXPECT_TRUE(root.find("n")->is_null());
    // What is dropped is still read: its faults are the text's.
    EXPECT_FALSE(tarvex::json::parse(R"({"skip":[1,}], "t":"x"})", [](std::string_view k) { return k == "t"; }).ok());
}

// The loop writes max_values zeros, and "0]" adds one more, so the text holds max_values+1 zeros
// plus the array: max_values+2 values, which is refused. Erasing "0,0," leaves max_values-1 zeros
// plus the array, exactly max_values, which is accepted. So the cap is inclusive.
TEST(Json, RefusesMoreValuesThanItHolds) {
    std::string many = "[";
    for (std::size_t i = 0; i < tarvex::json::max_values; ++i) many += "0,";
    many += "0]";
    auto r = tarvex::json::parse(many);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("more than"), std::string::npos) << r.error().text();
    many.erase(many.size() - 6, 4);  // the array itself is one of the values
    EXPECT_TRUE(tarvex::json::parse(many).ok());
}

TEST(Json, DecodesStrings) {
    auto r = tarvex::json::parse(R"(["a\u00e9\n\"\\\/", "\ud83d\ude00", "\u0000"])");
    ASSERT_TRUE(r.ok());
    const auto items = r->root().items();
    EXPECT_EQ(items[0].string(), "a\xC3\xA9\n\"\\/");
    EXPECT_EQ(items[1].string(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(items[2].string(), std::string(1, '\0'));
}

TEST(JsonWriter, EscapesExactlyTheControlCharacters) {
    tarvex::json::Writer w;
    w.begin_object().key("t").string("q\"b\\n\nc\x1f d\x7f \xC3\xA9 / \x08\x0c\r\t\x1b").end_object();
    auto r = std::move(w).finish();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "{\"t\":\"q\\\"b\\\\n\\nc\\u001f d\x7f \xC3\xA9 / \\b\\f\\r\\t\\u001b\"}");
}

// Bad UTF-8, whether in a value (a lone 0xFF) or in a key (a cut-off C3), only shows as a failed
// finish(). The calls before it still chain normally.
TEST(JsonWriter, RefusesInvalidUtf8) {
    tarvex::json::Writer w;
    w.begin_object().key("a").string("\xFF").end_object();
    EXPECT_FALSE(std::move(w).finish().ok());
    tarvex::json::Writer k;
    k.begin_object().key("\xC3").number(std::uint64_t{1}).end_object();
    EXPECT_FALSE(std::move(k).finish().ok());
}

// Numbers that a double would round, or cannot hold, are written back as they were read.
TEST(JsonWriter, NumbersWithAFractionOrBeyond64BitsAreWrittenAsTheyCame) {
    // Each number is written back as its text: 1.0 is not shortened to 1, 2.50e-3 keeps its zero
    // and 1e-400 is not written as 0. This holds even though item 0 is Float and float_value reads
    // 0.1 and 0.0025 as usual.
    const std::string text =
        R"([12345678901234567890123,1e400,-1E+999,0.1,1.0,2.50e-3,1e-400,)" + std::string(400, '9') + "]";
    auto tree = tarvex::json::parse(text);
    ASSERT_TRUE(tree.ok()) << tree.error().text();
    EXPECT_EQ(tree->root().items()[0].kind, tarvex::json::Value::Kind::Float);
    EXPECT_EQ(tree->root().items()[1].kind, tarvex::json::Value::Kind::Huge);
    EXPECT_EQ(tree->root().items()[3].float_value(), 0.1);
    EXPECT_EQ(tree->root().items()[5].float_value(), 0.0025);
    tarvex::json::Writer w;
    w.value(tree->root());
    EXPECT_EQ(*std::move(w).finish(), text);
}

// Compact output has no spaces at all. Pretty output indents two spaces per level, puts ": " after
// keys and one item per line, and leaves empty containers as {} and [].
TEST(JsonWriter, PrettyAndCompactForms) {
    auto tree = tarvex::json::parse(R"({"a":[1,true,null],"b":{},"c":[],"d":{"e":"f"}})");
    ASSERT_TRUE(tree.ok());
    tarvex::json::Writer compact;
    compact.value(tree->root());
    EXPECT_EQ(*std::move(compact).finish(), R"({"a":[1,true,null],"b":{},"c":[],"d":{"e":"f"}})");
    tarvex::json::Writer pretty(true);
    pretty.value(tree->root());
    EXPECT_EQ(*std::move(pretty).finish(),
              "{\n  \"a\": [\n    1,\n    true,\n    null\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": "
              "\"f\"\n  }\n}");
}

}  // namespace
