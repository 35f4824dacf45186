// The one way the app starts a thread of its own: named, so that `top -H` and a debugger tell
// them apart, and failing as a value when the system has no thread to give.
#pragma once

#include <pthread.h>

#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "result.hpp"

namespace tarvex {

// Starts `body` on a new thread called `name`, cut to the 15 bytes Linux keeps. The starter sets
// the name right away, so the thread carries it before anyone can look.
template <typename F>
    requires std::is_invocable_v<std::decay_t<F>&>
Result<std::thread> spawn(std::string_view name, F&& body) {
    char cut[16] = {};
    name.copy(cut, sizeof cut - 1);
    try {
        std::thread thread(std::forward<F>(body));
        ::pthread_setname_np(thread.native_handle(), cut);
        return thread;
    } catch (const std::system_error& e) {
        return Error(fmt::format("cannot start the thread {}: {}", cut, e.what()));
    }
}

// A thread that nobody waits for: it ends by itself, or with the process.
template <typename F>
    requires std::is_invocable_v<std::decay_t<F>&>
Result<void> spawn_detached(std::string_view name, F&& body) {
    auto thread = spawn(name, std::forward<F>(body));
    if (!thread) return std::move(thread).error();
    thread->detach();
    return {};
}

}  // namespace tarvex
