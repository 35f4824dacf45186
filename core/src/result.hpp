// Errors as values: an Error carries its chain of causes, outermost first, and reads as
// "what failed: why: deeper cause". Nothing is thrown across modules.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarvex {

// The messages are kept outermost at index 0. A default-constructed Error has an empty chain, and
// its text() is then the empty string.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error as the cause of a new, outer one.
    [[nodiscard]] Error context(std::string outer) && {
        // Inserting at the front keeps the outermost-first order, so each TRY_CONTEXT on the way
        // up adds the part that text() shows first.
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    [[nodiscard]] Error context(std::string outer) const& {
        // The const overload works on a copy, so the original keeps its shorter chain.
        Error copy = *this;
        return std::move(copy).context(std::move(outer));
    }

    // The outermost message alone, without its causes.
    const std::string& message() const {
        // The static empty string lets message() return a reference even when the chain is empty.
        static const std::string empty;
        return chain_.empty() ? empty : chain_.front();
    }
    const std::vector<std::string>& chain() const { return chain_; }

    std::string text() const {
        std::string out;
        for (const auto& part : chain_) {
            // The separator goes only between parts: {"in \"user\"", "\"id\" is missing"} reads as
            // "in \"user\": \"id\" is missing".
            if (!out.empty()) out += ": ";
            out += part;
        }
        return out;
    }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
    // Accepts any argument that T can be constructed from. The exclusions leave T, Error and
    // Result to the plain, copy and move constructors, so overload resolution stays unambiguous.
    template <typename U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Error> && !std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Precondition: ok() for value() and !ok() for error(). Only assert checks it.
    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    // The rvalue overloads let TRY and TRY_CONTEXT move the value or the error out of the held
    // Result.
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    // Index 0 holds the value and index 1 the error; ok() tests exactly this.
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    // A default-constructed Result<void> is a success; only this constructor makes a failure.
    Result(Error error) : error_(std::move(error)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void value() const { assert(ok_); }
    const Error& error() const& { assert(!ok_); return error_; }
    Error&& error() && { assert(!ok_); return std::move(error_); }

private:
    Error error_;
    bool ok_ = true;
};


}  // namespace tarvex

// TRY(expr): the value of a Result, or return its error from the enclosing function.
#define TARVEX_CONCAT_(a, b) a##b
// The extra level makes __LINE__ expand before pasting, giving names like try_42 rather than
// try___LINE__.
#define TARVEX_CONCAT(a, b) TARVEX_CONCAT_(a, b)
// Uses a GCC/Clang statement expression. The enclosing function must return a type that can be
// built from Error, such as any Result. auto&& binds the result of expr so it stays alive for the
// whole block.
#define TRY(expr)                                                          \
    ({                                                                     \
        auto&& TARVEX_CONCAT(try_, __LINE__) = (expr);                     \
        if (!TARVEX_CONCAT(try_, __LINE__).ok())                           \
            return std::move(TARVEX_CONCAT(try_, __LINE__)).error();       \
        std::move(TARVEX_CONCAT(try_, __LINE__)).value();                  \
    })
// TRY_CONTEXT(expr, text): as TRY, with the error wrapped under an outer message.
#define TRY_CONTEXT(expr, outer)                                                   \
    ({                                                                             \
        auto&& TARVEX_CONCAT(try_, __LINE__) = (expr);                             \
        if (!TARVEX_CONCAT(try_, __LINE__).ok())                                   \
            return std::move(TARVEX_CONCAT(try_, __LINE__)).error().context(outer); \
        std::move(TARVEX_CONCAT(try_, __LINE__)).value();                          \
    })
