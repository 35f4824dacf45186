#include "linux/pulse_events.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace tarvex::platform::linux::pulse {

namespace {

using Clock = Events::Clock;

// libpulse marks a time on its monotonic clock with this bit of tv_usec; a time without it is
// on the wall clock. Every loop that libpulse runs on must read the mark the same way.
constexpr suseconds_t monotonic_mark = suseconds_t(1) << 30;

Clock::time_point due_of(const struct timeval& tv) {
    if (tv.tv_usec & monotonic_mark) {
        const auto usec = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec & ~monotonic_mark);
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(usec));
    }
    struct timeval now {};
    gettimeofday(&now, nullptr);
    const auto ahead = std::chrono::seconds(tv.tv_sec - now.tv_sec) + std::chrono::microseconds(tv.tv_usec - now.tv_usec);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(ahead);
}

short poll_flags(pa_io_event_flags_t f) {
    return static_cast<short>(((f & PA_IO_EVENT_INPUT) ? POLLIN : 0) | ((f & PA_IO_EVENT_OUTPUT) ? POLLOUT : 0) |
                              ((f & PA_IO_EVENT_HANGUP) ? POLLHUP : 0) | ((f & PA_IO_EVENT_ERROR) ? POLLERR : 0));
}

pa_io_event_flags_t event_flags(short r) {
    return static_cast<pa_io_event_flags_t>(((r & POLLIN) ? PA_IO_EVENT_INPUT : 0) | ((r & POLLOUT) ? PA_IO_EVENT_OUTPUT : 0) |
                                            ((r & POLLHUP) ? PA_IO_EVENT_HANGUP : 0) |
                                            ((r & (POLLERR | POLLNVAL)) ? PA_IO_EVENT_ERROR : 0));
}

}  // namespace

// What every kind of event holds. An event freed by its owner stays in its list, dead, until the
// pass that may still hold it ends; its destroy callback runs then.
template <typename Callback, typename Destroy>
struct Kind {
    Events* owner;
    Callback callback;
    void* user;
    Destroy destroy = nullptr;
    bool dead = false;
};

struct Events::Io : Kind<pa_io_event_cb_t, pa_io_event_destroy_cb_t> {
    int fd;
    pa_io_event_flags_t flags;
};

struct Events::Timer : Kind<pa_time_event_cb_t, pa_time_event_destroy_cb_t> {
    bool armed;
    Clock::time_point due;
    struct timeval asked;  // handed back to the callback as it came
};

struct Events::Defer : Kind<pa_defer_event_cb_t, pa_defer_event_destroy_cb_t> {
    bool enabled = true;
};

namespace {

template <typename Out, typename In>
Out* as(In* e) {
    return reinterpret_cast<Out*>(e);
}

pa_io_event* handle(Events::Io* e) { return as<pa_io_event>(e); }
pa_time_event* handle(Events::Timer* e) { return as<pa_time_event>(e); }
pa_defer_event* handle(Events::Defer* e) { return as<pa_defer_event>(e); }

template <typename Event, typename Handle, typename Destroy>
void set_destroy(Handle* h, Destroy cb) {
    as<Event>(h)->destroy = cb;
}

}  // namespace

template <typename Event, typename Handle>
void Events::free_event(Handle* handle) {
    auto* e = as<Event>(handle);
    e->dead = true;
    e->owner->freed_ = true;
}

Events::Events() {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    api_.userdata = this;
    api_.io_new = [](pa_mainloop_api* a, int fd, pa_io_event_flags_t flags, pa_io_event_cb_t cb, void* user) {
        auto* self = static_cast<Events*>(a->userdata);
        auto io = std::make_unique<Io>();
        io->owner = self;
        io->callback = cb;
        io->user = user;
        io->fd = fd;
        io->flags = flags;
        self->ios_.push_back(std::move(io));
        return as<pa_io_event>(self->ios_.back().get());
    };
    api_.io_enable = [](pa_io_event* e, pa_io_event_flags_t flags) { as<Io>(e)->flags = flags; };
    api_.io_free = free_event<Io, pa_io_event>;
    api_.io_set_destroy = set_destroy<Io, pa_io_event, pa_io_event_destroy_cb_t>;

    api_.time_new = [](pa_mainloop_api* a, const struct timeval* tv, pa_time_event_cb_t cb, void* user) {
        auto* self = static_cast<Events*>(a->userdata);
        auto t = std::make_unique<Timer>();
        t->owner = self;
        t->callback = cb;
        t->user = user;
        t->armed = tv != nullptr;
        t->due = tv ? due_of(*tv) : Clock::time_point{};
        t->asked = tv ? *tv : timeval{};
        self->timers_.push_back(std::move(t));
        return as<pa_time_event>(self->timers_.back().get());
    };
    api_.time_restart = [](pa_time_event* e, const struct timeval* tv) {
        auto* t = as<Timer>(e);
        t->armed = tv != nullptr;
        if (tv) {
            t->due = due_of(*tv);
            t->asked = *tv;
        }
    };
    api_.time_free = free_event<Timer, pa_time_event>;
    api_.time_set_destroy = set_destroy<Timer, pa_time_event, pa_time_event_destroy_cb_t>;

    api_.defer_new = [](pa_mainloop_api* a, pa_defer_event_cb_t cb, void* user) {
        auto* self = static_cast<Events*>(a->userdata);
        auto d = std::make_unique<Defer>();
        d->owner = self;
        d->callback = cb;
        d->user = user;
        self->defers_.push_back(std::move(d));
        return as<pa_defer_event>(self->defers_.back().get());
    };
    api_.defer_enable = [](pa_defer_event* e, int b) { as<Defer>(e)->enabled = b != 0; };
    api_.defer_free = free_event<Defer, pa_defer_event>;
    api_.defer_set_destroy = set_destroy<Defer, pa_defer_event, pa_defer_event_destroy_cb_t>;
    // Nobody runs this loop through libpulse, so there is no run to quit.
    api_.quit = [](pa_mainloop_api*, int) {};
}

Events::~Events() {
    // What its owners did not free goes now, with their destroy callbacks as a free would; a
    // destroy callback may free or make others, so until nothing is left.
    while (!ios_.empty() || !timers_.empty() || !defers_.empty()) {
        for (auto& e : ios_) e->dead = true;
        for (auto& e : timers_) e->dead = true;
        for (auto& e : defers_) e->dead = true;
        sweep(ios_);
        sweep(timers_);
        sweep(defers_);
    }
    if (wake_fd_ >= 0) close(wake_fd_);
}

template <typename Event>
void Events::sweep(std::vector<std::unique_ptr<Event>>& events) {
    // The destroy callbacks run after their events left the list: one may free, or make, more.
    std::vector<std::unique_ptr<Event>> gone;
    for (auto& e : events)
        if (e->dead) gone.push_back(std::move(e));
    std::erase(events, nullptr);
    for (auto& e : gone)
        if (e->destroy) e->destroy(&api_, handle(e.get()), e->user);
}

int Events::iterate(int timeout_ms) {
    bool deferred = false;
    for (const auto& d : defers_) deferred = deferred || (d->enabled && !d->dead);
    Clock::time_point next = Clock::time_point::max();
    for (const auto& t : timers_)
        if (t->armed && !t->dead) next = std::min(next, t->due);

    int timeout = timeout_ms;
    if (deferred) {
        timeout = 0;
    } else if (next != Clock::time_point::max()) {
        // Whole milliseconds rounded up, so a timer is never found not yet due after the wait.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        const int until = static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
        timeout = timeout < 0 ? until : std::min(timeout, until);
    }

    // Kept from pass to pass: a beat beside a call is a hundred passes.
    auto& fds = polled_fds_;
    auto& polled = polled_ios_;
    fds.clear();
    polled.clear();
    fds.push_back(pollfd{wake_fd_, POLLIN, 0});
    for (const auto& io : ios_) {
        if (io->dead || io->flags == PA_IO_EVENT_NULL) continue;
        fds.push_back(pollfd{io->fd, poll_flags(io->flags), 0});
        polled.push_back(io.get());
    }
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) return -1;

    int ran = 0;
    if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!read(wake_fd_, &count, sizeof count);
    }
    // By index: a callback may add events, which wait for the next pass.
    for (std::size_t i = 0, n = defers_.size(); i < n; ++i) {
        Defer* d = defers_[i].get();
        if (d->dead || !d->enabled) continue;
        d->callback(&api_, as<pa_defer_event>(d), d->user);
        ++ran;
    }
    const auto now = Clock::now();
    for (std::size_t i = 0, n = timers_.size(); i < n; ++i) {
        Timer* t = timers_[i].get();
        if (t->dead || !t->armed || t->due > now) continue;
        t->armed = false;  // a timer fires once; its callback restarts it when it wants more
        t->callback(&api_, as<pa_time_event>(t), &t->asked, t->user);
        ++ran;
    }
    if (ready > 0) {
        for (std::size_t i = 0; i < polled.size(); ++i) {
            Io* io = polled[i];
            const short got = fds[i + 1].revents;
            if (io->dead || got == 0) continue;
            io->callback(&api_, as<pa_io_event>(io), io->fd, event_flags(got), io->user);
            ++ran;
        }
    }
    if (freed_) {
        freed_ = false;
        sweep(ios_);
        sweep(timers_);
        sweep(defers_);
    }
    return ran;
}

}  // namespace tarvex::platform::linux::pulse
