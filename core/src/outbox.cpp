/*
 * Keeps audio and the newest capture until streaming can start. audio passes a frame straight
 * through only when nothing older waits. keep and unsent feed the backlog, trim caps it, and
 * stream(true) drains it.
 */
#include "outbox.hpp"

#include <utility>

namespace tarvex {

std::optional<std::vector<std::uint8_t>> Outbox::audio(std::vector<std::uint8_t> frame) {
    if (streaming && backlog.empty()) return frame;
    keep(std::move(frame));
    return std::nullopt;
}

void Outbox::keep(std::vector<std::uint8_t> frame) {
    backlog.push_back(std::move(frame));
    trim();
}

std::optional<std::vector<std::uint8_t>> Outbox::next() {
    if (!streaming || backlog.empty()) return std::nullopt;
    auto frame = std::move(backlog.front());
    backlog.pop_front();
    return frame;
}

void Outbox::unsent(std::vector<Outgoing> items) {
    // Walking backwards and pushing to the front restores the items' order ahead of the backlog.
    // waiting is set only when empty, so a newer capture keeps its place.
    for (auto item = items.rbegin(); item != items.rend(); ++item) {
        if (auto* audio = std::get_if<Outgoing::Audio>(&item->v))
            backlog.push_front(std::move(audio->frame));
        else if (!waiting)
            waiting = std::move(std::get<Outgoing::Message>(item->v).message);
    }
    trim();
}

void Outbox::trim() {
    while (backlog.size() > limit) {
        // Oldest frames go first, so unsent frames put back at the front are the first dropped.
        backlog.pop_front();
        ++dropped;
    }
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
    // Asking again while streaming, or before the meeting arrived, returns nothing and keeps the
    // backlog.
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
