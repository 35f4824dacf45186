// Opening addresses outside: one thread, a short queue, paced launches, and every failure of a
// launch kept inside it.
#include "opener.hpp"

#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace tarvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Launches recorded, with a way to wait for them.
struct Launches {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> seen;
    std::vector<std::string> threads;  // the name of the thread each launch ran on

    app::Opener::Launch recorder(std::function<Result<void>(const std::string&)> answer = {}) {
        return [this, answer](const std::string& address) -> Result<void> {
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            {
                std::lock_guard held(lock);
                seen.push_back(address);
                threads.emplace_back(name);
                changed.notify_all();
            }
            return answer ? answer(address) : Result<void>{};
        };
    }
    bool wait_for(std::size_t n, std::chrono::seconds limit = 10s) {
        std::unique_lock held(lock);
        return changed.wait_for(held, limit, [&] { return seen.size() >= n; });
    }
    std::vector<std::string> all() {
        std::lock_guard held(lock);
        return seen;
    }
};

using OpenerTest = Logged;

TEST_F(OpenerTest, AFloodOfRequestsStartsOneThreadAndFewLaunches) {
    Launches launches;
    const std::size_t before = thread_count();
    const auto start = std::chrono::steady_clock::now();
    {
        app::Opener opener(launches.recorder());
        for (int i = 0; i < 1500; ++i) opener.open("https://flood.example/" + std::to_string(i % 3));
        EXPECT_LE(thread_count(), before + 1);
        ASSERT_TRUE(launches.wait_for(2));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Paced at one a second, whatever the machine's speed: at most one more than the seconds.
        // Rounded up: the second launch may come a hair before this clock's full second.
        EXPECT_LE(launches.all().size(), 1 + static_cast<std::size_t>(std::ceil(seconds)));
    }
    // The burst was said once; each address was launched as asked, never twice in a row.
    const std::string log = logged();
    const std::string warning = "WARN tarvex_desktop::app: addresses to open come too fast: ";
    const auto warned = log.find(warning);
    ASSERT_NE(warned, std::string::npos) << log;
    EXPECT_EQ(log.find("addresses to open come too fast", warned + warning.size()), std::string::npos);
    const auto seen = launches.all();
    EXPECT_EQ(seen[0], "https://flood.example/0");
    EXPECT_EQ(seen[1], "https://flood.example/1");
}

TEST_F(OpenerTest, LaunchesRunOnTheOpenersOwnThreadAndTheirFailuresAreLogged) {
    Launches launches;
    app::Opener opener(launches.recorder([](const std::string& address) -> Result<void> {
        if (address.ends_with("/refused")) return Error("no application handles it");
        if (address.ends_with("/throws")) throw std::runtime_error("the launcher broke");
        return {};
    }));
    opener.open("https://a.example/refused");
    opener.open("https://a.example/throws");
    opener.open("https://a.example/fine");
    ASSERT_TRUE(launches.wait_for(3));
    EXPECT_THAT(launches.all(), ElementsAre("https://a.example/refused", "https://a.example/throws", "https://a.example/fine"));
    EXPECT_THAT(launches.threads, ElementsAre("tarvex-open", "tarvex-open", "tarvex-open"));
    const std::string log = logged();
    EXPECT_THAT(log, HasSubstr("WARN tarvex_desktop::app: could not open https://a.example/refused: no application handles it"));
    EXPECT_THAT(log, HasSubstr("ERROR tarvex_desktop::app: a panic in opening an address was caught; that call was dropped"));
}

}  // namespace
}  // namespace tarvex::testing
