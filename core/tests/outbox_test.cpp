#include "outbox.hpp"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

std::vector<std::uint8_t> frame(std::uint32_t n) {
    // Distinct frames: the source byte, then the number as four bytes.
    return {1, std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
}

ClientMessage capture(std::uint32_t width) {
    return ClientMessage{ClientMessage::Capture{"image/jpeg", "AAAA", width, 10}};
}

std::vector<Outgoing> frames(std::uint32_t from, std::uint32_t to) {
    std::vector<Outgoing> out;
    for (auto n = from; n < to; ++n) out.push_back(Outgoing{Outgoing::Audio{frame(n)}});
    return out;
}

// The outbox keeps its time (10 s) in frames.
constexpr auto limit = static_cast<std::uint32_t>(Outbox::limit);

TEST(Outbox, KeepsTheNewestFramesUpToItsLimitAndCountsTheRest) {
    Outbox box;
    for (std::uint32_t n = 0; n < limit + 50; ++n) EXPECT_FALSE(box.audio(frame(n)));
    EXPECT_EQ(box.backlog.size(), limit);
    EXPECT_EQ(box.dropped, 50u);

    // The frame that fills the outbox pushes nothing out; the next one pushes exactly one.
    Outbox edge;
    for (std::uint32_t n = 0; n < limit; ++n) (void)edge.audio(frame(n));
    EXPECT_EQ(edge.dropped, 0u);
    (void)edge.audio(frame(limit));
    EXPECT_EQ(edge.dropped, 1u);
    EXPECT_EQ(edge.backlog.front(), frame(1));

    box.ready = true;
    EXPECT_EQ(box.stream(true), frames(50, limit + 50));
    EXPECT_TRUE(box.streaming);
    EXPECT_TRUE(box.backlog.empty());
    EXPECT_EQ(box.dropped, 50u);
}

TEST(Outbox, StreamsOnlyOnceReadyAndOnlyOnce) {
    Outbox box;
    (void)box.audio(frame(1));
    box.waiting = capture(1);

    EXPECT_TRUE(box.stream(true).empty());  // the server has not said "meeting"
    EXPECT_FALSE(box.streaming);
    EXPECT_EQ(box.backlog.size(), 1u);
    EXPECT_TRUE(box.waiting);

    box.ready = true;
    auto out = frames(1, 2);
    out.push_back(Outgoing{Outgoing::Message{capture(1)}});
    EXPECT_EQ(box.stream(true), out);  // frames first, the capture last
    EXPECT_FALSE(box.waiting);

    EXPECT_TRUE(box.stream(true).empty());  // already streaming
    EXPECT_TRUE(box.streaming);
    EXPECT_EQ(box.audio(frame(7)), frame(7));  // passes straight through
    EXPECT_TRUE(box.backlog.empty());
}

TEST(Outbox, OnlyTheNewestCaptureWaits) {
    // The connection replaces the waiting capture itself; streaming hands back the last one.
    Outbox box;
    box.waiting = capture(1);
    box.waiting = capture(2);
    box.ready = true;
    EXPECT_EQ(box.stream(true), (std::vector<Outgoing>{Outgoing{Outgoing::Message{capture(2)}}}));
}

TEST(Outbox, StreamOffForgetsWhatWaitedButStaysReady) {
    Outbox box;
    box.ready = true;
    EXPECT_TRUE(box.stream(true).empty());
    EXPECT_TRUE(box.stream(false).empty());
    EXPECT_FALSE(box.streaming);
    EXPECT_TRUE(box.ready);

    (void)box.audio(frame(1));
    box.waiting = capture(1);
    EXPECT_TRUE(box.stream(false).empty());
    EXPECT_TRUE(box.backlog.empty());
    EXPECT_FALSE(box.waiting);

    // Same connection: streams again without a new "meeting".
    (void)box.audio(frame(2));
    EXPECT_EQ(box.stream(true), frames(2, 3));
}

TEST(Outbox, EndMarkersForgetTheSessionAndKeepTheFlags) {
    Outbox kept;
    for (std::uint32_t n = 0; n < limit + 20; ++n) (void)kept.audio(frame(n));
    kept.waiting = capture(1);
    kept.ready = true;
    kept.ended();
    EXPECT_TRUE(kept.backlog.empty());
    EXPECT_FALSE(kept.waiting);
    EXPECT_TRUE(kept.ready);
    EXPECT_FALSE(kept.streaming);
    EXPECT_EQ(kept.dropped, 20u);
    EXPECT_TRUE(kept.stream(true).empty());  // nothing left to send

    Outbox streaming;
    streaming.ready = true;
    (void)streaming.stream(true);
    streaming.ended();
    EXPECT_TRUE(streaming.streaming);
    EXPECT_EQ(streaming.audio(frame(3)), frame(3));
}

TEST(Outbox, BacklogOutlivesAReconnection) {
    Outbox box;
    for (std::uint32_t n = 0; n < 3; ++n) (void)box.audio(frame(n));
    box.ready = true;
    // The connection drops: both flags fall back, the frames stay.
    box.ready = false;
    box.streaming = false;
    EXPECT_TRUE(box.stream(true).empty());
    (void)box.audio(frame(3));
    box.ready = true;
    EXPECT_EQ(box.stream(true), frames(0, 4));
}

// A send that is under way holds the socket: what comes meanwhile waits, and goes out in order
// before anything newer.
TEST(Outbox, WhileStreamingFramesWaitForTheSocketInTheirOrder) {
    Outbox box;
    box.ready = true;
    (void)box.stream(true);
    box.keep(frame(1));
    box.keep(frame(2));
    EXPECT_FALSE(box.audio(frame(3)));  // older frames wait: this one goes behind them
    EXPECT_EQ(box.next(), frame(1));
    EXPECT_EQ(box.next(), frame(2));
    EXPECT_EQ(box.next(), frame(3));
    EXPECT_FALSE(box.next());
    EXPECT_EQ(box.audio(frame(4)), frame(4));

    // Not streaming (the connection dropped): nothing goes out, the frames stay for the next one.
    box.keep(frame(5));
    box.streaming = false;
    box.ready = false;
    EXPECT_FALSE(box.next());
    box.ready = true;
    EXPECT_EQ(box.stream(true), frames(5, 6));
}

TEST(Outbox, WhatWasNotWrittenGoesBackAheadWithinTheBound) {
    Outbox box;
    box.ready = true;
    box.keep(frame(3));
    std::vector<Outgoing> rest = frames(1, 3);
    rest.push_back(Outgoing{Outgoing::Message{capture(1)}});
    box.unsent(rest);
    auto all = frames(1, 4);  // 1 and 2 put back ahead of 3; the capture last
    all.push_back(Outgoing{Outgoing::Message{capture(1)}});
    EXPECT_EQ(box.stream(true), all);
    EXPECT_EQ(box.dropped, 0u);

    // A newer capture that waits stays; the unsent one is the older.
    Outbox newer;
    newer.waiting = capture(2);
    newer.unsent({Outgoing{Outgoing::Message{capture(1)}}});
    EXPECT_EQ(newer.waiting, capture(2));

    // With the backlog full, the frame put back is the oldest, and the one pushed out.
    Outbox full;
    for (std::uint32_t n = 1; n <= limit; ++n) full.keep(frame(n));
    full.unsent(frames(0, 1));
    EXPECT_EQ(full.dropped, 1u);
    EXPECT_EQ(full.backlog.front(), frame(1));
    EXPECT_EQ(full.backlog.size(), limit);
}

}  // namespace
}  // namespace tarvex
