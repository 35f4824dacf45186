/*
 * Decodes, checks, encodes and measures UTF-8, and provides ASCII-only case helpers, trimming,
 * cutting, escaping of control characters and parsing of unsigned numbers. decode is the core: it
 * reads one code point at pos and advances only on success, so code_points and cut step over a bad
 * byte by one themselves and count it as one character. trim, cut, code_points and visible never
 * reject malformed input; only decode and valid_utf8 report it.
 */
#include "text.hpp"

namespace tarvex::text {

// min rejects overlong forms; for example, C0 80 decodes to 0, below 0x80. Values past 0x10FFFF,
// surrogates, truncated sequences, stray continuation bytes and lead bytes from F8 up fail as
// well, and pos is left unchanged on every failure.
std::optional<char32_t> decode(std::string_view s, std::size_t& pos) {
    if (pos >= s.size()) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // pos < size holds here, so the subtraction cannot wrap.
    if (s.size() - pos < len) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits; for example, E2 82 AC gives 0x2, then 0x82, then
        // 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    pos += len;
    return cp;
}

bool valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!decode(s, pos)) return false;
    }
    return true;
}

// Picks the byte count by range; for example, 0xE9 is below 0x800 and becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Covers tab through carriage return, the space, and non-ASCII spaces such as NEL, the no-break
// space and the ideographic space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Trimming stops at an undecodable byte, so malformed bytes at either edge are kept.
std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        auto cp = decode(s, next);
        if (!cp || !is_white_space(*cp)) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        // The loop above backs over at most three continuation bytes to a lead byte; if the
        // decoded point does not end exactly at `end`, the tail is malformed and trimming stops
        // there.
        std::size_t next = start;
        auto cp = decode(s, next);
        if (!cp || next != end || !is_white_space(*cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// Only A–Z change; bytes from 0x80 up pass through, so UTF-8 text stays intact.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

static char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares byte by byte, folding only A–Z, so non-ASCII letters must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// An undecodable byte counts as one; for example, "a", 0xFF, "é" gives 3.
std::size_t code_points(std::string_view s) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (!decode(s, pos)) ++pos;
        ++count;
    }
    return count;
}

// Counts characters as code_points does. An ellipsis is added only when something was cut, so the
// result may be one character longer than asked: "abcdef" with 3 gives "abc…", while "abc" with 3
// comes back unchanged.
std::string cut(std::string_view s, std::size_t characters) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < characters && pos < s.size(); ++n)
        if (!decode(s, pos)) ++pos;
    if (pos == s.size()) return std::string(s);
    std::string out(s.substr(0, pos));
    out += "\u2026";
    return out;
}

std::string visible(std::string_view s, std::string_view keep) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t pos = 0;
    while (pos < s.size() && s[pos] >= 0x20 && s[pos] < 0x7F) ++pos;
    // An all-printable-ASCII string is returned as is, without building anything.
    if (pos == s.size()) return std::string(s);
    std::string out(s.substr(0, pos));
    out.reserve(s.size() + 16);
    while (pos < s.size()) {
        const std::size_t start = pos;
        const auto c = decode(s, pos);
        // An undecodable byte becomes U+FFFD and is stepped over by one.
        if (!c) {
            out += "\xEF\xBF\xBD";
            ++pos;
        } else if ((*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) &&
                   (*c >= 0x80 || keep.find(static_cast<char>(*c)) == std::string_view::npos)) {
            out += "\\u00";
            out += hex[*c >> 4];
            out += hex[*c & 0xF];
        } else {
            out.append(s, start, pos - start);
        }
    }
    return out;
}

// Accepts digits only, with no sign, spaces or empty input. The test before multiplying refuses
// anything past the uint64 maximum; for example, "18446744073709551616" gives nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace tarvex::text
