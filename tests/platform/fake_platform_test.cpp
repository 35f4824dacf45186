// The fake platform that the capture and app tests drive: it must behave as a platform does.
#include <gtest/gtest.h>

#include <thread>

#include "fake_platform.hpp"

namespace {

using namespace tarvex;

TEST(FakePlatformTest, ReportsWhatItIsGivenAndCountsWhatItIsAsked) {
    FakePlatform fake;
    const Call zoom{"zoom", "zoom", "Zoom Meeting", 42};
    fake.set_calls({zoom});
    // The first set is what permissions() reports before any request; the second is what it
    // reports once request_permissions() has been called.
    fake.set_permissions({Permission::NotAsked, Permission::Denied, Permission::Denied},
                         Permissions{Permission::Granted, Permission::Denied, Permission::Denied});
    // Everything is read through the Platform base, so the fake's overrides are what is exercised,
    // while the counters are read on the fake itself.
    const Platform& platform = fake;
    EXPECT_EQ(platform.calls(), std::vector<Call>{zoom});
    EXPECT_EQ(platform.permissions().microphone, Permission::NotAsked);
    platform.request_permissions();
    EXPECT_EQ(platform.permissions(), (Permissions{Permission::Granted, Permission::Denied, Permission::Denied}));
    EXPECT_EQ(fake.listings(), 1);
    EXPECT_EQ(fake.permission_requests(), 1);
}

TEST(FakePlatformTest, FeedsTheNewestCaptureUntilItStops) {
    FakePlatform fake;
    const Call zoom{"zoom", "zoom", std::nullopt, 42};
    int blocks = 0;
    // The sink holds the only remaining owner once the local copy is reset below, so the weak
    // pointer expiring after stop shows that stop released the sink.
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> alive = owned;
    auto capture = fake.call_audio(&zoom, [&blocks, owned](const Samples& s) { blocks += s.channels; }, {});
    owned.reset();
    ASSERT_TRUE(capture.ok());
    EXPECT_EQ(fake.audio_running(), 1);

    const float data[2] = {0.5f, -0.5f};
    // Samples are pushed from another thread, as a system audio thread would push them; with a
    // capture running, push_samples returns true and the sink sees 2 channels.
    std::thread system([&] { EXPECT_TRUE(fake.push_samples(Samples{data, 48000, 2})); });
    system.join();
    EXPECT_EQ(blocks, 2);

    std::move(*capture).stop();
    EXPECT_TRUE(alive.expired()) << "the sink is dropped when its capture stops";
    EXPECT_FALSE(fake.push_samples(Samples{data, 48000, 2}));
    EXPECT_EQ(fake.audio_running(), 0);
    EXPECT_EQ(fake.audio_stops(), 1);
    EXPECT_EQ(fake.audio_starts(), (std::vector<std::optional<Call>>{zoom}));
}

TEST(FakePlatformTest, FailsCapturesWhenToldTo) {
    FakePlatform fake;
    // The error set here fails every later frame capture until it is cleared with nullopt, and a
    // failed start leaves nothing running.
    fake.fail_frames(Error("the window capture stopped"));
    const Call meet{"meet", "chrome", "Meet", 7};
    const auto failed = fake.call_frames(meet, [](Frame) {}, {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "the window capture stopped");
    EXPECT_EQ(fake.frames_running(), 0);
    fake.fail_frames(std::nullopt);
    std::optional<std::string> seen;
    {
        auto capture = fake.call_frames(meet, [&](Frame f) { seen = f.debug(); }, {});
        ASSERT_TRUE(capture.ok());
        EXPECT_TRUE(fake.push_frame(*Frame::of(2, 1, std::vector<std::uint8_t>(8))));
    }  // dropped: stopped too
    EXPECT_EQ(seen, "Frame(2x1)");
    EXPECT_EQ(fake.frame_stops(), 1);
    // Both the failed start and the successful one are recorded.
    EXPECT_EQ(fake.frame_starts().size(), 2u);
    // The whole computer: no call.
    EXPECT_TRUE(fake.call_audio(nullptr, [](const Samples&) {}, {}).ok());
    EXPECT_EQ(fake.audio_starts(), (std::vector<std::optional<Call>>{std::nullopt}));
    // The temporary capture is dropped at the end of the statement, which counts as its one stop.
    EXPECT_EQ(fake.audio_stops(), 1);
}

}  // namespace
