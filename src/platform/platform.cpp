#include "platform.hpp"

#include <fmt/format.h>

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

}  // namespace platform
}  // namespace tarvex
