// What the connection keeps of a listening session while the server may not have it yet: the
// newest audio frames (10 s of one source) and the newest screen capture, until streaming is
// switched on, and while streaming the frames that came while the socket could not take them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "audio.hpp"
#include "protocol.hpp"

namespace tarvex {

namespace outgoing {
struct Message {
    ClientMessage message;
    friend bool operator==(const Message&, const Message&) = default;
};
struct Audio {
    std::vector<std::uint8_t> frame;
    friend bool operator==(const Audio&, const Audio&) = default;
};
}  // namespace outgoing

// One item to send: a message as JSON text, or an audio frame as a binary message.
struct Outgoing {
    using Message = outgoing::Message;
    using Audio = outgoing::Audio;

    std::variant<Message, Audio> v;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <typename T>
    const T* get() const { return std::get_if<T>(&v); }

    friend bool operator==(const Outgoing&, const Outgoing&) = default;
};

struct Outbox {
    // How much audio is kept at most, as frames of one source (so half as long of both); the
    // frame that would go beyond pushes the oldest out.
    static constexpr std::chrono::milliseconds backlog_time = std::chrono::seconds(10);
    static constexpr std::size_t limit = audio::frames_in(backlog_time);
    static_assert(limit * audio::frame_length == backlog_time, "the outbox keeps whole frames");

    std::deque<std::vector<std::uint8_t>> backlog;  // oldest first
    std::optional<ClientMessage> waiting;           // the newest capture
    std::uint64_t dropped = 0;                      // frames thrown away since the start; only grows
    bool streaming = false;
    bool ready = false;  // the server's "meeting" came on this connection

    // The frame back when it must go out now (streaming, and no older frame waits); nothing
    // when it was kept.
    std::optional<std::vector<std::uint8_t>> audio(std::vector<std::uint8_t> frame);
    // Keeps the frame whatever the flags: a send is under way and the socket cannot take it.
    void keep(std::vector<std::uint8_t> frame);
    // While streaming: the oldest frame that waited for the socket, to go out now.
    std::optional<std::vector<std::uint8_t>> next();
    // What was not written whole when the connection was given up goes back ahead of what
    // waits, in its order: a frame counts as sent only once written. A capture goes back only
    // when no newer one waits. The newest frames up to the limit stay, as ever.
    void unsent(std::vector<Outgoing> items);
    // The listening session's captures stopped: forget what was kept for it. The flags and
    // the dropped count stay.
    void ended();
    // On: starts streaming when ready and not streaming yet, and hands back what waited, frames
    // oldest first and then the capture. Off: stops streaming and forgets what waited.
    std::vector<Outgoing> stream(bool on);

private:
    void trim();
};

}  // namespace tarvex
