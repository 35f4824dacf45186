#include "json.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "text.hpp"

namespace tarvex::json {

const Value* Value::find(std::string_view key) const {
    for (const auto& m : members)
        if (m.key == key) return &m.value;
    return nullptr;
}

std::size_t Value::count(std::string_view key) const {
    std::size_t n = 0;
    for (const auto& m : members)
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
        case Kind::String: return "a string";
        case Kind::Array: return "an array";
        case Kind::Object: return "an object";
    }
    return "a value";
}

Value Value::make_string(std::string s) {
    Value v;
    v.kind = Kind::String;
    v.string = std::move(s);
    return v;
}
Value Value::make_unsigned(std::uint64_t u) {
    Value v;
    v.kind = Kind::Unsigned;
    v.unsigned_value = u;
    return v;
}
Value Value::make_bool(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
}
Value Value::make_object() {
    Value v;
    v.kind = Kind::Object;
    return v;
}
Value Value::make_array() {
    Value v;
    v.kind = Kind::Array;
    return v;
}

namespace {

// Builds our tree from nlohmann's SAX events; nlohmann's own DOM would merge doubled keys.
class Builder {
public:
    using number_integer_t = std::int64_t;
    using number_unsigned_t = std::uint64_t;
    using number_float_t = double;
    using string_t = std::string;
    using binary_t = nlohmann::json::binary_t;

    bool null() { return put(Value{}); }
    bool boolean(bool b) { return put(Value::make_bool(b)); }
    bool number_integer(std::int64_t i) {
        Value v;
        v.kind = Value::Kind::Negative;
        v.negative_value = i;
        return put(std::move(v));
    }
    bool number_unsigned(std::uint64_t u) { return put(Value::make_unsigned(u)); }
    bool number_float(double f, const std::string& raw) {
        Value v;
        v.kind = Value::Kind::Float;
        v.float_value = f;
        v.string = raw;
        return put(std::move(v));
    }
    bool string(std::string& s) { return put(Value::make_string(std::move(s))); }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(Value::make_object()); }
    bool key(std::string& k) {
        stack_.back()->members.push_back(Member{std::move(k), Value{}});
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::make_array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        if (error_.empty()) {
            // nlohmann's message begins with its own tag ("[json.exception.parse_error.101] ");
            // keep only the part that says what was wrong.
            std::string what = e.what();
            auto tag_end = what.find("] ");
            if (tag_end != std::string::npos) what = what.substr(tag_end + 2);
            error_ = what.empty() ? fmt::format("invalid JSON at byte {}", position) : what;
        }
        return false;
    }

    Value root;
    std::string error_;

private:
    bool fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        return false;
    }
    // Where the next value goes: the root, the last array element or the last member's value.
    Value* slot() {
        if (stack_.empty()) return &root;
        Value* top = stack_.back();
        if (top->kind == Value::Kind::Array) {
            top->items.emplace_back();
            return &top->items.back();
        }
        return &top->members.back().value;
    }
    bool put(Value v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(Value v) {
        if (stack_.size() >= static_cast<std::size_t>(max_depth))
            return fail(fmt::format("JSON nested deeper than {} levels", max_depth));
        Value* s = slot();
        *s = std::move(v);
        stack_.push_back(s);
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<Value*> stack_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return Error("JSON text must not begin with a byte-order mark");
    // nlohmann's lexer takes a NUL byte for the end of the input, so "{}\0junk" would pass as
    // "{}". A raw NUL is never valid JSON (inside a string it must be escaped), so refuse it.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return Error(fmt::format("invalid JSON: a NUL byte at byte {}", nul));
    Builder builder;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        return Error(fmt::format("invalid JSON: {}", e.what()));
    }
    if (!ok) return Error(builder.error_.empty() ? std::string("invalid JSON") : builder.error_);
    return std::move(builder.root);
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
        case Value::Kind::Bool: return boolean(v.boolean);
        case Value::Kind::Unsigned: return number(v.unsigned_value);
        case Value::Kind::Negative: return number(v.negative_value);
        case Value::Kind::Float:
            before_value();
            out_ += v.string.empty() ? fmt::format("{}", v.float_value) : v.string;
            return *this;
        case Value::Kind::String: return string(v.string);
        case Value::Kind::Array:
            begin_array();
            for (const auto& item : v.items) value(item);
            return end_array();
        case Value::Kind::Object:
            begin_object();
            for (const auto& m : v.members) key(m.key).value(m.value);
            return end_object();
    }
    return *this;
}

Result<std::string> Writer::finish() && {
    if (!error_.empty()) return Error(error_);
    return std::move(out_);
}

}  // namespace tarvex::json
