#include "platform.hpp"

#include <fmt/format.h>

#include "calls.hpp"
#include "text.hpp"

namespace tarvex {

std::string Frame::debug() const { return fmt::format("Frame({}x{})", width_, height_); }

namespace platform {

std::string call_line(const Call& call) {
    return fmt::format("{}\t{}\tpid {}\t{}\t{}", text::visible(call.app), calls::app_label(call.app), call.pid,
                       text::visible(call.bundle_id), text::visible(call.title.value_or("")));
}

}  // namespace platform
}  // namespace tarvex
