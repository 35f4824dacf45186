#include "platform.hpp"

#include <fmt/format.h>

#include <mutex>

#include "text.hpp"

namespace tarvex {

std::string Frame::debug() const { return fmt::format("Frame({}x{})", width_, height_); }

namespace platform {

std::string_view app_label(std::string_view key) {
    struct Label {
        std::string_view key, label;
    };
    static constexpr Label labels[] = {
        {"zoom", "Zoom"},       {"meet", "Google Meet"},       {"teams", "Microsoft Teams"},
        {"webex", "Webex"},     {"slack", "Slack"},            {"system", "Computer audio"},
        {"discord", "Discord"}, {"browser", "Browser"},        {"facetime", "FaceTime"},
    };
    for (const auto& l : labels)
        if (l.key == key) return l.label;
    return "Call";
}

std::string call_line(const Call& call) {
    return fmt::format("{}\t{}\tpid {}\t{}\t{}", text::visible(call.app), app_label(call.app), call.pid,
                       text::visible(call.bundle_id), text::visible(call.title.value_or("")));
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
