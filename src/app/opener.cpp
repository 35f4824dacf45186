/*
 * Addresses given to open pass an OpenQueue, which keeps or drops them. The first kept one starts
 * a detached thread that runs State::run until closed, taking addresses as the queue releases them
 * and launching each with the lock released. Opener and thread share one State, which stays alive
 * for the thread; the destructor marks it closed and waits out a launch under way.
 */
#include "opener.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gio/gio.h>

#include "guarded.hpp"
#include "log.hpp"
#include "open_queue.hpp"
#include "thread.hpp"

namespace tarvex::app {

namespace {


// Pacing wants a clock that a corrected wall clock does not move.
OpenQueue::Millis steady_now() {
    using namespace std::chrono;
    // Milliseconds on the steady clock; run turns the queue's times back into steady_clock points
    // in the same unit.
    return static_cast<OpenQueue::Millis>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

struct Opener::State {
    Launch launch;
    std::mutex lock;
    std::condition_variable wake;
    OpenQueue queue;
    bool running = false;    // the launching thread is there
    bool launching = false;  // and in a launch
    bool closed = false;

    void run() {
        std::unique_lock held(lock);
        while (!closed) {
            OpenQueue::Next next = queue.next(steady_now());
            if (next.address) {
                // A copy, so that launch_with may replace the function while this one runs without
                // the lock.
                Launch current = launch;
                launching = true;
                // Unlocked so that open and launch_with do not wait behind a slow launch.
                held.unlock();
                guarded(targets::app, "opening an address", [&] {
                    if (auto opened = current(*next.address); !opened)
                        log::warn(targets::app, "could not open {}: {}", *next.address, opened.error().message());
                });
                held.lock();
                launching = false;
                // Wakes the destructor, which waits for launching to be false.
                wake.notify_all();
            } else if (next.at) {
                wake.wait_until(held, std::chrono::steady_clock::time_point(std::chrono::milliseconds(*next.at)));
            } else {
                // Nothing to launch or time: sleep until open notifies or the destructor closes.
                wake.wait(held);
            }
        }
    }
};

Opener::Opener(Launch launch) : state_(std::make_shared<State>()) { state_->launch = std::move(launch); }

Opener::~Opener() {
    std::unique_lock held(state_->lock);
    state_->closed = true;
    state_->wake.notify_all();
    // What the launch reaches may go with the owner.
    state_->wake.wait(held, [&] { return !state_->launching; });
}

void Opener::launch_with(Launch launch) {
    std::lock_guard held(state_->lock);
    state_->launch = std::move(launch);
}

void Opener::open(std::string address) {
    std::unique_lock held(state_->lock);
    const OpenQueue::Offered offered = state_->queue.offer(address, steady_now());
    if (!offered.queued) {
        if (offered.warn)
            log::warn(targets::app, "addresses to open come too fast: {} was dropped, and so are others for a while",
                      address);
        return;
    }
    if (state_->running) {
        state_->wake.notify_one();
        return;
    }
    // The thread holds the State by shared_ptr, so the State stays valid after the Opener is gone.
    auto started = spawn_detached("tarvex-open", [state = state_] { state->run(); });
    if (!started) {
        log::warn(targets::app, "could not open {}: {}", address, started.error().text());
        // No thread serves the queue, so what waits is dropped; running stays false, and the next
        // open tries to start one again.
        state_->queue.clear();
        return;
    }
    state_->running = true;
}

Opener& Opener::shared() {
    // Never destroyed: its thread may still be launching while the process ends.
    static Opener* const opener = new Opener(launch_default);
    return *opener;
}

Result<void> launch_default(const std::string& address) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return {};
    std::string why = error != nullptr ? error->message : "no application opens it";
    g_clear_error(&error);
    return Error(std::move(why));
}

}  // namespace tarvex::app
