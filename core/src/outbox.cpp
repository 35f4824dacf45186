#include "outbox.hpp"

#include <utility>

namespace tarvex {

std::optional<std::vector<std::uint8_t>> Outbox::audio(std::vector<std::uint8_t> frame) {
    if (streaming) return frame;
    backlog.push_back(std::move(frame));
    while (backlog.size() > limit) {
        backlog.pop_front();
        ++dropped;
    }
    return std::nullopt;
}

void Outbox::ended() {
    backlog.clear();
    waiting.reset();
}

std::vector<Outgoing> Outbox::stream(bool on) {
    std::vector<Outgoing> out;
    if (!on) {
        streaming = false;
        ended();
        return out;
    }
    if (!ready || streaming) return out;
    streaming = true;
    out.reserve(backlog.size() + (waiting ? 1 : 0));
    for (auto& frame : backlog) out.push_back(Outgoing{Outgoing::Audio{std::move(frame)}});
    backlog.clear();
    if (waiting) out.push_back(Outgoing{Outgoing::Message{std::move(*waiting)}});
    waiting.reset();
    return out;
}

}  // namespace tarvex
