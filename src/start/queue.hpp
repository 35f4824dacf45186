// Queues between the app's threads: mutex-guarded, unbounded or bounded, many senders and one
// receiver. A queue closes when its last sender is gone, when either end closes it, or when the
// receiver is gone; items already in it are still received after a close, never lost.
// Awaiting a receive on the runtime is the connection's (queue_asio.hpp in net), which keeps Asio out
// of this header.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tarvex::queue {

// While one lives on a thread, the receivers' watchers of what that thread sends are called once
// each when it ends, rather than after every item: a thread that hands over a burst of items
// (the audio of both sources at each beat) then wakes the receiver's thread once for all of
// them. A send that must wait for room first calls what is held, so no receiver is left
// unwoken behind a full queue. Batches on one thread do not nest: an inner one adds to the
// outer.
class Batch {
public:
    Batch() : outer_(current_) {
        if (!outer_) current_ = this;
    }
    ~Batch() {
        if (outer_) return;
        current_ = nullptr;  // what the watchers send is not held any more
        for (auto& [key, watch] : held_) watch();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Calls the held watchers of this thread's batch, if any.
    static void flush() {
        if (!current_) return;
        auto held = std::exchange(current_->held_, {});
        for (auto& [key, watch] : held) watch();
    }

    // On a thread inside a batch, holds `watch` (once per queue) and answers true.
    static bool hold(const std::weak_ptr<const void>& queue, const std::function<void()>& watch) {
        if (!current_) return false;
        for (auto& [key, held] : current_->held_) {
            if (key.owner_before(queue) || queue.owner_before(key)) continue;
            held = watch;  // the newest, should the receiver have changed it meanwhile
            return true;
        }
        current_->held_.emplace_back(queue, watch);
        return true;
    }

private:
    static inline thread_local Batch* current_ = nullptr;
    Batch* outer_;
    std::vector<std::pair<std::weak_ptr<const void>, std::function<void()>>> held_;
};

// What a send without waiting did.
enum class Sent { Ok, Full, Closed };

namespace detail {

template <typename T>
struct Shared : std::enable_shared_from_this<Shared<T>> {
    explicit Shared(std::size_t capacity) : capacity(capacity) {}

    std::mutex lock;
    std::condition_variable items;  // a receiver waits for an item or the close
    std::condition_variable room;   // senders wait for room or the close
    std::deque<T> queue;
    const std::size_t capacity;  // 0: unbounded
    std::size_t senders = 1;
    bool closed = false;
    // Called after every item and at the close, outside the lock: wakes a receiver that waits
    // somewhere the condition variable cannot reach (the runtime).
    std::function<void()> watcher;

    bool full() const { return capacity != 0 && queue.size() >= capacity; }

    void close() {
        std::function<void()> watch;
        {
            std::lock_guard guard(lock);
            if (closed) return;
            closed = true;
            watch = watcher;
        }
        items.notify_all();
        room.notify_all();
        if (watch) watch();
    }

    // Under the lock: pushes and hands back the watcher to call once the lock is released
    // (none when a batch on this thread holds it).
    std::function<void()> push(std::unique_lock<std::mutex>& guard, T item) {
        queue.push_back(std::move(item));
        auto watch = watcher;
        guard.unlock();
        items.notify_one();
        if (watch && Batch::hold(this->weak_from_this(), watch)) return {};
        return watch;
    }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : shared_(other.shared_) { join(); }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            leave();
            shared_ = other.shared_;
            join();
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            leave();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~Sender() { leave(); }

    // Puts the item in, waiting for room when the queue is bounded and full. False, with the
    // item dropped, when the queue is closed.
    bool send(T item) const {
        if (!shared_) return false;
        auto& s = *shared_;
        std::unique_lock guard(s.lock);
        if (s.full()) {
            guard.unlock();
            Batch::flush();
            guard.lock();
        }
        s.room.wait(guard, [&] { return s.closed || !s.full(); });
        if (s.closed) return false;
        if (auto watch = s.push(guard, std::move(item))) watch();
        return true;
    }

    // Puts the item in without waiting; a full or closed queue drops it and says which.
    Sent try_send(T item) const {
        if (!shared_) return Sent::Closed;
        auto& s = *shared_;
        std::unique_lock guard(s.lock);
        if (s.closed) return Sent::Closed;
        if (s.full()) return Sent::Full;
        if (auto watch = s.push(guard, std::move(item))) watch();
        return Sent::Ok;
    }

    // Puts the item in without waiting: a full queue first drops its oldest item. For a marker
    // that must get through while the receiver is held up elsewhere. False when closed.
    bool send_over(T item) const {
        if (!shared_) return false;
        auto& s = *shared_;
        std::unique_lock guard(s.lock);
        if (s.closed) return false;
        if (s.full()) s.queue.pop_front();
        if (auto watch = s.push(guard, std::move(item))) watch();
        return true;
    }

    // Closes the queue for every sender; the receiver still gets what is in it.
    void close() const {
        if (shared_) shared_->close();
    }

    bool closed() const {
        if (!shared_) return true;
        std::lock_guard guard(shared_->lock);
        return shared_->closed;
    }

    // How many items wait in the queue now.
    std::size_t size() const {
        if (!shared_) return 0;
        std::lock_guard guard(shared_->lock);
        return shared_->queue.size();
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    void join() {
        if (!shared_) return;
        std::lock_guard guard(shared_->lock);
        ++shared_->senders;
    }
    void leave() {
        if (!shared_) return;
        bool last;
        {
            std::lock_guard guard(shared_->lock);
            last = --shared_->senders == 0;
        }
        if (last) shared_->close();
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            gone();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { gone(); }

    // Waits for the next item; nothing once the queue is closed and empty.
    std::optional<T> receive() {
        if (!shared_) return std::nullopt;
        auto& s = *shared_;
        std::unique_lock guard(s.lock);
        s.items.wait(guard, [&] { return s.closed || !s.queue.empty(); });
        return take(guard);
    }

    // As receive, waiting at most that long; nothing also when the time passed (see closed()).
    template <typename Rep, typename Period>
    std::optional<T> receive_for(std::chrono::duration<Rep, Period> limit) {
        if (!shared_) return std::nullopt;
        auto& s = *shared_;
        std::unique_lock guard(s.lock);
        s.items.wait_for(guard, limit, [&] { return s.closed || !s.queue.empty(); });
        return take(guard);
    }

    // The next item if there is one, without waiting.
    std::optional<T> try_receive() {
        if (!shared_) return std::nullopt;
        std::unique_lock guard(shared_->lock);
        return take(guard);
    }

    // Closed and nothing left in it: no item will ever come again.
    bool done() const {
        if (!shared_) return true;
        std::lock_guard guard(shared_->lock);
        return shared_->closed && shared_->queue.empty();
    }

    // How many items wait in the queue now.
    std::size_t size() const {
        if (!shared_) return 0;
        std::lock_guard guard(shared_->lock);
        return shared_->queue.size();
    }

    // Refuses further items; what is in the queue can still be received.
    void close() {
        if (shared_) shared_->close();
    }

    // Calls `watch` (from the sending thread, no lock held) after every new item and at the
    // close; an empty function removes it. The queue's own lock makes a removal final: once
    // this returns, no later item calls the old watcher, though a call already under way may
    // still be finishing.
    void watch(std::function<void()> watch) {
        if (!shared_) return;
        std::lock_guard guard(shared_->lock);
        shared_->watcher = std::move(watch);
    }

    explicit operator bool() const { return shared_ != nullptr; }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    std::optional<T> take(std::unique_lock<std::mutex>& guard) {
        auto& s = *shared_;
        if (s.queue.empty()) return std::nullopt;
        std::optional<T> item(std::move(s.queue.front()));
        s.queue.pop_front();
        guard.unlock();
        s.room.notify_one();
        return item;
    }

    // Nobody will receive any more: senders stop waiting for room, and the items go with it.
    void gone() {
        if (!shared_) return;
        {
            std::lock_guard guard(shared_->lock);
            shared_->watcher = nullptr;
        }
        shared_->close();
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
    auto shared = std::make_shared<detail::Shared<T>>(capacity);
    return {Sender<T>(shared), Receiver<T>(shared)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    return make<T>(0);
}

// A queue that holds at most `capacity` items (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    return make<T>(capacity == 0 ? 1 : capacity);
}

}  // namespace tarvex::queue
