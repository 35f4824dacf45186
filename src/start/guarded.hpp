// The edge of every callback that C code calls into (GTK, GLib, WebKit, the sound and window
// servers' libraries): nothing may unwind through it. What a callback's body throws is caught
// here, logged, and that one call is dropped.
#pragma once

#include <cstddef>
#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "log.hpp"

namespace tarvex {

// Runs `body`; when it throws, logs ERROR "a panic in {name} was caught; that call was dropped"
// under `target` and runs `stop` (which must not throw either; what it throws is dropped).
template <typename Body, typename Stop>
void guarded(std::string_view target, std::string_view name, Body&& body, Stop&& stop) noexcept {
    try {
        std::forward<Body>(body)();
        return;
    } catch (...) {
    }
    try {
        log::error(target, "a panic in {} was caught; that call was dropped", name);
        std::forward<Stop>(stop)();
    } catch (...) {
    }
}

template <typename Body>
void guarded(std::string_view target, std::string_view name, Body&& body) noexcept {
    guarded(target, name, std::forward<Body>(body), [] {});
}

// The same for a callback that answers: `dropped` is the answer of a call that threw.
template <typename Body, typename R = std::invoke_result_t<Body&>>
R guarded_or(std::string_view target, std::string_view name, R dropped, Body&& body) noexcept {
    R answer = dropped;
    guarded(target, name, [&] { answer = std::forward<Body>(body)(); });
    return answer;
}

// A text as a template argument: the name of a guarded C callback.
template <std::size_t N>
struct Text {
    char chars[N] = {};
    constexpr Text(const char (&text)[N]) {
        for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
    }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

template <const std::string_view& target, Text name, auto F>
struct Caught;

template <const std::string_view& target, Text name, typename R, typename... A, R (*F)(A...)>
struct Caught<target, name, F> {
    static R call(A... args) noexcept {
        if constexpr (std::is_void_v<R>)
            guarded(target, name.view(), [&] { F(args...); });
        else
            return guarded_or(target, name.view(), R{}, [&] { return F(args...); });
    }
};

// `F` as a C library may call it: what it throws is caught, logged under `target` with `name`,
// and the call answers the zero value of its type (FALSE, NULL: the library's default).
// `target` is one of `targets`.
template <const std::string_view& target, Text name, auto F>
inline constexpr auto caught = &Caught<target, name, F>::call;

}  // namespace tarvex
