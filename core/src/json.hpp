// The one JSON reader and writer of the app. The reader keeps every member in the order
// written, doubled keys included, so that callers can refuse them; it tells unsigned
// integers from negative ones and from numbers with a fraction or an exponent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tarvex::json {

struct Member;

struct Value {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;  // Unsigned
    std::int64_t negative_value = 0;   // Negative (always below zero, or "-0")
    double float_value = 0;            // Float: any number with a fraction or exponent, or too large
    std::string string;                // String (decoded), or the number's text for Float
    std::vector<Value> items;          // Array
    std::vector<Member> members;       // Object, in the order written, doubled keys kept

    bool is_null() const { return kind == Kind::Null; }
    bool is_bool() const { return kind == Kind::Bool; }
    bool is_unsigned() const { return kind == Kind::Unsigned; }
    bool is_string() const { return kind == Kind::String; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_object() const { return kind == Kind::Object; }

    // The first member with this key, or null.
    const Value* find(std::string_view key) const;
    // How many members have this key.
    std::size_t count(std::string_view key) const;

    // A short name of the kind, for error texts ("a string", "an object", …).
    std::string_view kind_name() const;

    static Value make_string(std::string s);
    static Value make_unsigned(std::uint64_t v);
    static Value make_bool(bool b);
    static Value make_object();
    static Value make_array();
};

struct Member {
    std::string key;
    Value value;
};

inline constexpr int max_depth = 64;

// Parses exactly one JSON value, white space around it allowed. A leading byte-order mark,
// invalid UTF-8, nesting deeper than 64 and anything after the value are errors. Never throws.
Result<Value> parse(std::string_view text);

// Builds JSON text. Members go out in the order they are written. Strings are escaped with
// \" \\ \b \f \n \r \t and \u00xx for other control characters; everything else is written as
// it is. A string that is not valid UTF-8 makes the result an error.
class Writer {
public:
    explicit Writer(bool pretty = false) : pretty_(pretty) {}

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
