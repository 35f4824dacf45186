#include "json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "text.hpp"

namespace tarvex::json {

double Value::float_value() const {
    double d = 0;
    // Read from its text, as written: a number too close to zero is left at 0.
    if (kind == Kind::Float) std::from_chars(data_.chars, data_.chars + size_, d);
    return d;
}

// A number beyond a double's range, by its place among the text's numbers and its text.
struct HugeNumber {
    std::size_t index;
    std::string_view text;
};

std::span<const Member> Value::members() const {
    return kind == Kind::Object ? std::span<const Member>(data_.members, size_) : std::span<const Member>();
}

const Value* Value::find(std::string_view key) const {
    for (const auto& m : members())
        if (m.key == key) return &m.value;
    return nullptr;
}

std::size_t Value::count(std::string_view key) const {
    std::size_t n = 0;
    for (const auto& m : members())
        if (m.key == key) ++n;
    return n;
}

std::string_view Value::kind_name() const {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return "a boolean";
        case Kind::Unsigned: return "an unsigned integer";
        case Kind::Negative: return "a negative integer";
        case Kind::Float: return "a number with a fraction or exponent";
        case Kind::Huge: return "a number beyond a double's range";
        case Kind::String: return "a string";
        case Kind::Array: return "an array";
        case Kind::Object: return "an object";
    }
    return "a value";
}

// Builds a Document from nlohmann's SAX events; nlohmann's own DOM would merge doubled keys,
// and its nodes cost many times the text they stand for.
//
// The elements or members of each open container wait on a stack of their kind; when the
// container closes they move, as one block, into the document's memory. A value thus costs its
// sixteen bytes (a member thirty-two) and its string's bytes, whatever its nesting.
class Builder {
public:
    using number_integer_t = std::int64_t;
    using number_unsigned_t = std::uint64_t;
    using number_float_t = double;
    using string_t = std::string;
    using binary_t = nlohmann::json::binary_t;

    Builder(KeepKey keep, std::span<const HugeNumber> huge) : keep_(keep), huge_(huge) {}

    bool null() { return put(Value{}); }
    bool boolean(bool b) {
        Value v;
        v.kind = Value::Kind::Bool;
        v.number_.boolean = b;
        return put(v);
    }
    bool number_integer(std::int64_t i) {
        Value v;
        v.kind = Value::Kind::Negative;
        v.number_.i = i;
        return number(v);
    }
    bool number_unsigned(std::uint64_t u) {
        Value v;
        v.kind = Value::Kind::Unsigned;
        v.number_.u = u;
        return number(v);
    }
    bool number_float(double, const std::string& text) {
        Value v;
        v.kind = Value::Kind::Float;
        return number(v, text);
    }
    bool string(std::string& s) {
        if (skip_ > 0) return skip_scalar();
        Value v;
        v.kind = Value::Kind::String;
        v.size_ = static_cast<std::uint32_t>(s.size());
        if (s.size() > large) {
            // The lexer starts its next token afresh: a long string is taken, not copied.
            v.data_.chars = document_.strings_.emplace_back(std::move(s)).data();
        } else {
            v.data_.chars = keep_chars(s);
        }
        return put(v);
    }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(Value::Kind::Object); }
    bool key(std::string& k) {
        if (skip_ > 0) return true;
        if (open_.size() == 1 && keep_ != nullptr && !keep_(k)) {
            skip_ = 1;  // the member's value, still to come, is read and dropped
            return true;
        }
        members_.push_back(Member{std::string_view(keep_chars(k), k.size()), Value{}});
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        if (e.id == 406) overflow_ = true;  // a number beyond a double's range
        return fail(describe(position, e.what()));
    }

    Document take() && { return std::move(document_); }
    const std::string& error() const { return error_; }
    bool overflow() const { return overflow_; }

private:
    struct Open {
        Value::Kind kind;
        std::size_t first;  // where its elements or members begin on their stack
    };

    bool fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        return false;
    }

    // nlohmann's message begins with its own tag ("[json.exception.parse_error.101] ") and ends
    // by quoting the token it stopped in: the text read, which may be a secret (a token the
    // server sent with a stray control character) and reaches the log. Its place is enough.
    static std::string describe(std::size_t position, std::string what) {
        if (const auto tag_end = what.find("] "); tag_end != std::string::npos) what.erase(0, tag_end + 2);
        if (const auto quote = what.find("; last read: "); quote != std::string::npos) what.erase(quote);
        if (what.empty()) return fmt::format("invalid JSON at byte {}", position);
        return what;
    }

    // While skip_ is above 0 a member of the root object is being dropped: 1 before its value,
    // then 1 + the depth inside it.
    bool skip_scalar() {
        if (skip_ == 1) skip_ = 0;
        return true;
    }

    // Numbers are counted in the order written, so that those that a first reading found beyond
    // a double's range (and that now read as 0) are known again.
    bool number(Value v, std::string_view text = {}) {
        const std::size_t index = numbers_++;
        if (next_huge_ < huge_.size() && huge_[next_huge_].index == index) {
            text = huge_[next_huge_++].text;
            v = Value{};
            v.kind = Value::Kind::Huge;
        }
        if (skip_ > 0) return skip_scalar();
        if (v.kind == Value::Kind::Float || v.kind == Value::Kind::Huge) {
            v.size_ = static_cast<std::uint32_t>(text.size());
            v.data_.chars = keep_chars(text);
        }
        return put(v);
    }

    bool put(const Value& v) {
        if (skip_ > 0) return skip_scalar();
        if (++values_ > max_values) return fail(fmt::format("JSON with more than {} values", max_values));
        if (open_.empty())
            document_.root_ = v;
        else if (open_.back().kind == Value::Kind::Array)
            items_.push_back(v);
        else
            members_.back().value = v;
        return true;
    }

    bool open(Value::Kind kind) {
        // The levels of a member being dropped count as much as those of one that is kept.
        if (open_.size() + (skip_ > 0 ? skip_ - 1 : 0) >= static_cast<std::size_t>(max_depth))
            return fail(fmt::format("JSON nested deeper than {} levels", max_depth));
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        Value v;
        v.kind = kind;
        if (!put(v)) return false;
        open_.push_back(Open{kind, kind == Value::Kind::Array ? items_.size() : members_.size()});
        return true;
    }

    bool close() {
        if (skip_ > 0) {
            if (--skip_ == 1) skip_ = 0;
            return true;
        }
        const Open done = open_.back();
        open_.pop_back();
        const void* block = nullptr;
        std::size_t size = 0;
        if (done.kind == Value::Kind::Array) {
            size = items_.size() - done.first;
            block = move_out(items_, done.first, document_.items_);
        } else {
            size = members_.size() - done.first;
            block = move_out(members_, done.first, document_.members_);
        }
        // Its own value is the last one put where its parent keeps them.
        Value& self = open_.empty()                               ? document_.root_
                      : open_.back().kind == Value::Kind::Array ? items_.back()
                                                                 : members_.back().value;
        self.size_ = static_cast<std::uint32_t>(size);
        if (done.kind == Value::Kind::Array)
            self.data_.items = static_cast<const Value*>(block);
        else
            self.data_.members = static_cast<const Member*>(block);
        return true;
    }

    // The block of a closing container. When it is the whole stack and large (a long list),
    // the stack itself becomes the block: copying it would hold it twice for a moment.
    template <typename T>
    const void* move_out(std::vector<T>& stack, std::size_t first, std::vector<std::vector<T>>& taken) {
        const std::size_t n = stack.size() - first;
        if (n == 0) return nullptr;
        if (first == 0 && n * sizeof(T) > large) {
            const T* block = taken.emplace_back(std::move(stack)).data();
            stack = std::vector<T>();
            return block;
        }
        void* to = allocate(n * sizeof(T), alignof(T));
        std::memcpy(to, stack.data() + first, n * sizeof(T));
        stack.resize(first);
        return to;
    }

    const char* keep_chars(std::string_view s) {
        if (s.empty()) return nullptr;
        void* to = allocate(s.size(), 1);
        std::memcpy(to, s.data(), s.size());
        return static_cast<const char*>(to);
    }

    // Small pieces share blocks; a large one gets a block of its own.
    void* allocate(std::size_t size, std::size_t align) {
        const std::size_t pad = free_ == nullptr ? 0 : (align - reinterpret_cast<std::uintptr_t>(free_) % align) % align;
        if (free_ == nullptr || pad + size > room_) {
            if (size > large) return document_.blocks_.emplace_back(std::make_unique_for_overwrite<std::byte[]>(size)).get();
            free_ = document_.blocks_.emplace_back(std::make_unique_for_overwrite<std::byte[]>(block_size)).get();
            room_ = block_size;
            return allocate(size, align);
        }
        std::byte* at = free_ + pad;
        free_ = at + size;
        room_ -= pad + size;
        return at;
    }

    static constexpr std::size_t block_size = 64 * 1024;
    static constexpr std::size_t large = block_size / 4;

    KeepKey keep_;
    std::span<const HugeNumber> huge_;
    std::size_t next_huge_ = 0;
    std::size_t numbers_ = 0;
    std::size_t values_ = 0;
    std::size_t skip_ = 0;
    bool overflow_ = false;
    Document document_;
    std::vector<Open> open_;
    std::vector<Value> items_;
    std::vector<Member> members_;
    std::string error_;
    std::byte* free_ = nullptr;
    std::size_t room_ = 0;
};

namespace {

// The end of the number that starts at `pos` by JSON's grammar, or nothing when it breaks it.
std::optional<std::size_t> number_end(std::string_view s, std::size_t pos) {
    const auto digit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
    const auto digits = [&](std::size_t& i) {
        const std::size_t from = i;
        while (digit(i)) ++i;
        return i > from;
    };
    if (pos < s.size() && s[pos] == '-') ++pos;
    if (pos < s.size() && s[pos] == '0')
        ++pos;
    else if (!digits(pos))
        return std::nullopt;
    if (pos < s.size() && s[pos] == '.' && !digits(++pos)) return std::nullopt;
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        ++pos;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
        if (!digits(pos)) return std::nullopt;
    }
    return pos;
}

// Whether a number (valid by JSON's grammar) is beyond what the reader can hold: an integer
// outside 64 bits that is also beyond a double's range, or any number whose size is. Numbers too
// close to zero read as 0 and are not beyond it.
bool beyond_double(std::string_view number) {
    const char* const first = number.data();
    const char* const last = first + number.size();
    if (number.find_first_of(".eE") == std::string_view::npos) {
        std::uint64_t u = 0;
        std::int64_t i = 0;
        if (number.front() == '-' ? std::from_chars(first, last, i).ec == std::errc{}
                                  : std::from_chars(first, last, u).ec == std::errc{})
            return false;
    }
    double d = 0;
    if (std::from_chars(first, last, d).ec != std::errc::result_out_of_range) return false;
    // Out of range: too large, or too close to zero. Its decimal exponent tells which.
    std::string_view digits = number.substr(number.front() == '-' ? 1 : 0);
    const auto e = digits.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view power = digits.substr(e + 1);
        const bool down = !power.empty() && power.front() == '-';
        if (!power.empty() && (power.front() == '-' || power.front() == '+')) power.remove_prefix(1);
        for (char c : power) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
        if (down) exponent = -exponent;
        digits = digits.substr(0, e);
    }
    const auto point = digits.find('.');
    const std::string_view whole = digits.substr(0, point);
    if (whole != "0") return static_cast<long long>(whole.size()) + exponent > 0;
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : digits.substr(point + 1);
    const auto nonzero = fraction.find_first_not_of('0');
    return nonzero != std::string_view::npos && exponent - static_cast<long long>(nonzero) > 0;
}

// Writes "0" and blanks over every number beyond a double's range (so that every byte keeps its
// place) and gives their indexes among the numbers of the text, in order, with their text in
// `original`. Strings are passed over; at the first break of the grammar it stops, since the
// reader stops there too.
std::vector<HugeNumber> tame_huge_numbers(std::string& text, std::string_view original) {
    std::vector<HugeNumber> huge;
    std::size_t index = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            ++i;
            continue;
        }
        const auto end = number_end(text, i);
        if (!end) break;
        if (beyond_double(std::string_view(text).substr(i, *end - i))) {
            huge.push_back(HugeNumber{index, original.substr(i, *end - i)});
            text[i] = '0';
            std::fill(text.begin() + static_cast<std::ptrdiff_t>(i) + 1, text.begin() + static_cast<std::ptrdiff_t>(*end), ' ');
        }
        ++index;
        i = *end;
    }
    return huge;
}

}  // namespace

Result<Document> parse(std::string_view text, KeepKey keep) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return Error("JSON text must not begin with a byte-order mark");
    // nlohmann's lexer takes a NUL byte for the end of the input, so "{}\0junk" would pass as
    // "{}". A raw NUL is never valid JSON (inside a string it must be escaped), so refuse it.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return Error(fmt::format("invalid JSON: a NUL byte at byte {}", nul));
    // Sizes inside a document are 32 bits wide.
    if (text.size() > UINT32_MAX) return Error("a JSON text larger than 4 GiB");

    // nlohmann refuses a number beyond a double's range outright. When it met one, the text is
    // read again with such numbers written over and known by their places.
    std::string tamed;
    std::vector<HugeNumber> huge;
    for (;;) {
        Builder builder(keep, huge);
        const std::string_view input = huge.empty() ? text : std::string_view(tamed);
        bool ok = false;
        try {
            ok = nlohmann::json::sax_parse(input.begin(), input.end(), &builder, nlohmann::json::input_format_t::json,
                                           /*strict=*/true, /*ignore_comments=*/false);
        } catch (const std::exception& e) {
            return Error(fmt::format("invalid JSON: {}", e.what()));
        }
        if (ok) return std::move(builder).take();
        std::string error = builder.error().empty() ? std::string("invalid JSON") : builder.error();
        if (!huge.empty() || !builder.overflow()) return Error(std::move(error));
        tamed = std::string(text);
        huge = tame_huge_numbers(tamed, text);
        if (huge.empty()) return Error(std::move(error));
    }
}

// ---- writing ----

bool append_string(std::string& out, std::string_view s) {
    if (!text::valid_utf8(s)) return false;
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    std::size_t run = 0;  // start of the pending run of bytes that need no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
    return true;
}

void Writer::newline() {
    out_ += '\n';
    out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) out_ += ',';
    level.empty = false;
    if (pretty_) newline();
}

Writer& Writer::begin_object() {
    before_value();
    out_ += '{';
    levels_.push_back({true, true});
    return *this;
}

void Writer::close(char bracket) {
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    if (pretty_ && !empty) newline();
    out_ += bracket;
}

Writer& Writer::end_object() {
    close('}');
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_ += '[';
    levels_.push_back({false, true});
    return *this;
}

Writer& Writer::end_array() {
    close(']');
    return *this;
}

Writer& Writer::key(std::string_view k) {
    before_value();
    if (!append_string(out_, k) && error_.empty()) error_ = "a key is not valid UTF-8";
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    before_value();
    if (!append_string(out_, s) && error_.empty()) error_ = "a string is not valid UTF-8";
    return *this;
}

Writer& Writer::number(std::uint64_t v) {
    before_value();
    out_ += fmt::format_int(v).str();
    return *this;
}

Writer& Writer::number(std::int64_t v) {
    before_value();
    out_ += fmt::format_int(v).str();
    return *this;
}

Writer& Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::value(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return null();
        case Value::Kind::Bool: return boolean(v.boolean());
        case Value::Kind::Unsigned: return number(v.unsigned_value());
        case Value::Kind::Negative: return number(v.negative_value());
        case Value::Kind::Float:
        case Value::Kind::Huge:
            // As written: a double would round a long integer and cannot hold a huge one.
            before_value();
            out_ += v.number_text();
            return *this;
        case Value::Kind::String: return string(v.string());
        case Value::Kind::Array:
            begin_array();
            for (const auto& item : v.items()) value(item);
            return end_array();
        case Value::Kind::Object:
            begin_object();
            for (const auto& m : v.members()) key(m.key).value(m.value);
            return end_object();
    }
    return *this;
}

Result<std::string> Writer::finish() && {
    if (!error_.empty()) return Error(error_);
    return std::move(out_);
}

}  // namespace tarvex::json
