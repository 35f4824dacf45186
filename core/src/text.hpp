// Small text and number helpers shared by the core and the app.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::text {

// Decodes the code point that starts at `pos`; advances `pos` past it. Returns nothing for an
// ill-formed sequence (overlong forms, surrogates, values above U+10FFFF, truncation), leaving
// `pos` unchanged.
std::optional<char32_t> decode(std::string_view s, std::size_t& pos);

bool valid_utf8(std::string_view s);

// Appends the UTF-8 form of a code point (which must be a scalar value).
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes White_Space code points from both ends. Invalid UTF-8 is kept as it is.
std::string_view trim(std::string_view s);

// Only ASCII letters change case; every other byte stays.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);

// Counts code points; ill-formed bytes count one each.
std::size_t code_points(std::string_view s);

// The first `characters` characters of `s` (a byte that is not UTF-8 counts as one), followed by
// "…" when there were more: for quoting outside text in an error without its whole length.
std::string cut(std::string_view s, std::size_t characters);

// Outside text made safe to print or log: control characters (C0, DEL and C1) are written as
// \u00xx, so that no text can move a terminal's cursor, set its title or start a log record of
// its own, and bytes that are not UTF-8 become U+FFFD. Control characters in `keep` stay.
std::string visible(std::string_view s, std::string_view keep = {});

// Parses an unsigned decimal number made of digits only (no sign, no blanks); nothing on
// overflow or any other character.
std::optional<std::uint64_t> parse_u64(std::string_view s);

}  // namespace tarvex::text

namespace tarvex {

// Times are u64 milliseconds; sums saturate so that a huge duration never wraps.
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    return (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) ? std::numeric_limits<std::uint64_t>::max()
                                                                        : a * b;
}
constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace tarvex
