/*
 * Tests the text helpers and Result's error chains. They cover UTF-8 checks and trimming,
 * ASCII-only case folding, strict decimal parsing and saturating sums. They also cover code point
 * counts, truncation, escaping of control characters, and how TRY and TRY_CONTEXT build error
 * text.
 */
#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "result.hpp"
#include "text.hpp"

namespace {

using namespace tarvex;

// Well-formed means the shortest encoding, no surrogates, nothing above U+10FFFF and no sequence
// cut short; an embedded NUL is valid.
TEST(Utf8, ValidatesWellFormedness) {
    struct Case {
        std::string s;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9", true},
        {"\xE2\x80\xA6", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xED\xA0\x80", false},      // surrogate
        {"\xC0\x80", false},          // overlong NUL
        {"\xE0\x80\xAF", false},      // overlong
        {"\xC3", false},              // cut short
        {"\x80", false},              // lone continuation
        {"\xFF", false},
        {std::string("a\0b", 3), true},
    };
    // PrintToString shows the failing bytes escaped in the message.
    for (const auto& c : cases) EXPECT_EQ(text::valid_utf8(c.s), c.valid) << testing::PrintToString(c.s);
}

// Only Unicode White_Space is trimmed, from both ends; invalid bytes at the ends stay.
TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\xC2\xA0\xE2\x80\x83" "x" "\xE3\x80\x80\xC2\x85", "x"},  // NBSP, em space, ideographic space, NEL
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},                     // zero-width space is not White_Space
        {"   ", ""},
        {"", ""},
        {"\xFF x \xFF", "\xFF x \xFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << testing::PrintToString(c.in);
}

// Only A–Z and a–z change case, so É and é are left alone and compare unequal.
TEST(Text, AsciiCaseOnly) {
    EXPECT_EQ(text::ascii_lower("AbC\xC3\x89Z"), "abc\xC3\x89z");
    EXPECT_EQ(text::ascii_upper("abc\xC3\xA9z"), "ABC\xC3\xA9Z");
    EXPECT_TRUE(text::ascii_iequals("HTTPS", "https"));
    EXPECT_FALSE(text::ascii_iequals("\xC3\x89", "\xC3\xA9"));
    EXPECT_TRUE(text::ascii_istarts_with("DATA:xyz", "data:"));
}

TEST(Text, ParsesDecimalU64) {
    EXPECT_EQ(text::parse_u64("0"), 0u);
    EXPECT_EQ(text::parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    // Only plain decimal digits parse, and the value one above the maximum is refused as overflow.
    for (const char* bad : {"", "18446744073709551616", "-1", "+1", " 1", "1 ", "0x10", "1e3"})
        EXPECT_FALSE(text::parse_u64(bad).has_value()) << bad;
}

// Results clamp at the top of uint64 and at zero.
TEST(Text, SaturatingTimeSums) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(sat_add(max, 1), max);
    EXPECT_EQ(sat_add(max - 5, 5), max);
    EXPECT_EQ(sat_add(2, 3), 5u);
    EXPECT_EQ(sat_mul(max, 1000), max);
    EXPECT_EQ(sat_mul(0, max), 0u);
    EXPECT_EQ(sat_sub(1, 2), 0u);
}

TEST(Text, CountsCodePoints) {
    EXPECT_EQ(text::code_points("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
    // Each byte that is not UTF-8 counts as one code point.
    EXPECT_EQ(text::code_points("\xFF\xFE"), 2u);
}

// Fails on odd input, so quarter can fail at either of its two halvings.
Result<int> half(int x) {
    if (x % 2) return Error("odd number");
    return x / 2;
}
Result<int> quarter(int x) {
    // TRY_CONTEXT wraps a failure in a message, while the plain TRY passes the error on unchanged.
    int h = TRY_CONTEXT(half(x), fmt::format("cannot halve {}", x));
    return TRY(half(h));
}

// Keeps the first n characters and adds an ellipsis only when something was cut.
TEST(Text, CutsToWholeCharacters) {
    EXPECT_EQ(text::cut("abc", 3), "abc");
    EXPECT_EQ(text::cut("abcd", 3), "abc\u2026");
    EXPECT_EQ(text::cut("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9\u2026");
    EXPECT_EQ(text::cut("\xFF\xFEx", 2), "\xFF\xFE\u2026");  // a byte that is no UTF-8 is one
    EXPECT_EQ(text::cut("", 0), "");
}

TEST(Text, VisibleWritesControlCharactersOut) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text / \"quoted\" \\", "plain text / \"quoted\" \\"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"\x1b[31mred\x07\x7f", "\\u001b[31mred\\u0007\\u007f"},
        {"one\r\ntwo\tthree", "one\\u000d\\u000atwo\\u0009three"},
        {"\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0\xC3\xA9\xE2\x80\xA8", "\\u0080\\u009b\\u009f\xC2\xA0\xC3\xA9\xE2\x80\xA8"},
        {"\xFF\xC2 \xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::visible(in), out) << testing::PrintToString(in);
    // The second argument lists characters to leave as they are: the tab stays, the newline is
    // escaped.
    EXPECT_EQ(text::visible("a\tb\nc", "\t"), "a\tb\\u000ac");
}

// quarter(3) fails in the first halving and gets the context. quarter(6) fails in the second,
// under plain TRY, so only the cause shows. message() gives the outermost part alone.
TEST(ErrorChain, JoinsCausesWithColons) {
    EXPECT_EQ(*quarter(8), 2);
    auto r = quarter(3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "cannot halve 3: odd number");
    EXPECT_EQ(r.error().message(), "cannot halve 3");
    auto deeper = quarter(6);
    EXPECT_EQ(deeper.error().text(), "odd number");
    // The newest context comes first.
    EXPECT_EQ(Error("a").context("b").context("c").text(), "c: b: a");
}

}  // namespace
