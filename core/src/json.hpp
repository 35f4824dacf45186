// The one JSON reader and writer of the app. The reader keeps every member in the order
// written, doubled keys included, so that callers can refuse them; it tells unsigned
// integers from negative ones and from numbers with a fraction or an exponent.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tarvex::json {

struct Member;

// One value of a parsed document. A value is small and holds no memory of its own: its
// strings, elements and members live in the Document it came from, and as long as it does.
class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, Huge, String, Array, Object };

    Kind kind = Kind::Null;

    bool is_null() const { return kind == Kind::Null; }
    bool is_bool() const { return kind == Kind::Bool; }
    bool is_unsigned() const { return kind == Kind::Unsigned; }
    bool is_string() const { return kind == Kind::String; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_object() const { return kind == Kind::Object; }

    // Each gives its kind's content, and an empty one for any other kind.
    bool boolean() const { return kind == Kind::Bool && number_.boolean; }
    std::uint64_t unsigned_value() const { return kind == Kind::Unsigned ? number_.u : 0; }
    // Always below zero, or "-0".
    std::int64_t negative_value() const { return kind == Kind::Negative ? number_.i : 0; }
    // Any number with a fraction or an exponent, or an integer too large for 64 bits.
    double float_value() const;
    // A Float's or a Huge number's text as written, so that it can be written back unrounded.
    std::string_view number_text() const {
        return kind == Kind::Float || kind == Kind::Huge ? std::string_view(data_.chars, size_) : std::string_view();
    }
    std::string_view string() const { return kind == Kind::String ? std::string_view(data_.chars, size_) : std::string_view(); }
    std::span<const Value> items() const { return kind == Kind::Array ? std::span<const Value>(data_.items, size_) : std::span<const Value>(); }
    // In the order written, doubled keys kept.
    std::span<const Member> members() const;

    // The first member with this key, or null.
    const Value* find(std::string_view key) const;
    // How many members have this key.
    std::size_t count(std::string_view key) const;

    // A short name of the kind, for error texts ("a string", "an object", …).
    std::string_view kind_name() const;

private:
    friend class Builder;

    std::uint32_t size_ = 0;  // bytes of a string or a number's text, elements of an array, members of an object
    union Number {
        bool boolean;
        std::uint64_t u;
        std::int64_t i;
    };
    union Data {
        const char* chars;
        const Value* items;
        const Member* members;
    };
    // A value holds a number or a place in its document (a string's, a container's, or a
    // Float's or Huge number's text), never both.
    union {
        Number number_{.u = 0};
        Data data_;
    };
};

struct Member {
    std::string_view key;
    Value value;
};

// A parsed JSON text: its root value and the memory every value in it points into. Moving a
// document keeps its values where they are.
class Document {
public:
    const Value& root() const { return root_; }

private:
    friend class Builder;
    Value root_;
    // Where the values point: blocks of small pieces, and large pieces taken over whole.
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::vector<std::vector<Value>> items_;
    std::vector<std::vector<Member>> members_;
    std::vector<std::string> strings_;
};

inline constexpr int max_depth = 64;
// Values a document may hold (keys not counted): what one message may cost stays bounded
// however it is made.
inline constexpr std::size_t max_values = std::size_t{1} << 21;
// How much of a bad token an error text quotes, in characters.
inline constexpr std::size_t quoted_characters = 64;

// Which members of the root object are kept; the others are read, checked and dropped.
using KeepKey = bool (*)(std::string_view key);

// Parses exactly one JSON value, white space around it allowed. A leading byte-order mark,
// invalid UTF-8, nesting deeper than 64, more than `max_values` values and anything after the
// value are errors. A number beyond a double's range is read as a Huge value, which is an error
// only to whoever needs its value; its text, like a Float's, is kept and written back as it came.
// Never throws.
Result<Document> parse(std::string_view text, KeepKey keep = nullptr);

// Builds JSON text. Members go out in the order they are written. Strings are escaped with
// \" \\ \b \f \n \r \t and \u00xx for other control characters; everything else is written as
// it is. A string that is not valid UTF-8 makes the result an error.
class Writer {
public:
    explicit Writer(bool pretty = false) : pretty_(pretty) {}

    // Room for this many bytes of text, for a caller that knows a large one is coming.
    Writer& reserve(std::size_t bytes) {
        out_.reserve(bytes);
        return *this;
    }

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);
    Writer& string(std::string_view s);
    Writer& number(std::uint64_t v);
    Writer& number(std::int64_t v);
    Writer& boolean(bool b);
    Writer& null();
    // A whole tree.
    Writer& value(const Value& v);

    bool ok() const { return error_.empty(); }
    // The text written so far, or the first error met.
    Result<std::string> finish() &&;

private:
    void before_value();
    void newline();
    void close(char bracket);

    std::string out_;
    std::string error_;
    struct Level {
        bool object;
        bool empty;
    };
    std::vector<Level> levels_;
    bool after_key_ = false;
    bool pretty_;
};

// Appends `s` as a JSON string; false (and nothing appended) when it is not valid UTF-8.
bool append_string(std::string& out, std::string_view s);

}  // namespace tarvex::json
