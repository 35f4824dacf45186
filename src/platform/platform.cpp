/*
 * Gives the platform header's out-of-line parts: a frame's size text, a call's tab-joined line,
 * and the process-wide microphone choice, guarded by a mutex so any thread may set or read it.
 */
#include "platform.hpp"

#include <fmt/format.h>

#include <mutex>

#include "calls.hpp"
#include "text.hpp"

namespace tarvex {

std::string Frame::debug() const { return fmt::format("Frame({}x{})", width_, height_); }

namespace platform {

std::string call_line(const Call& call) {
    // A call without a title still gets an empty last field.
    return fmt::format("{}\t{}\tpid {}\t{}\t{}", text::visible(call.app), calls::app_label(call.app), call.pid,
                       text::visible(call.app_id), text::visible(call.title.value_or("")));
}

namespace {
std::mutex chosen_mutex;
std::optional<std::string> chosen;
}  // namespace

void choose_microphone(std::optional<std::string> name) {
    std::lock_guard lock(chosen_mutex);
    chosen = std::move(name);
}

std::optional<std::string> chosen_microphone() {
    std::lock_guard lock(chosen_mutex);
    return chosen;
}

}  // namespace platform
}  // namespace tarvex
