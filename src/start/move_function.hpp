// A callable that is moved, never copied: what one thread hands another to run (a capture's
// sinks, a blocking job) often owns what cannot be copied.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace tarvex {

template <typename Signature>
class MoveFunction;

template <typename R, typename... Args>
class MoveFunction<R(Args...)> {
public:
    MoveFunction() = default;
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, MoveFunction> && std::is_invocable_r_v<R, F&, Args...>)
    MoveFunction(F&& f) : held_(std::make_unique<Held<std::decay_t<F>>>(std::forward<F>(f))) {}
    MoveFunction(MoveFunction&&) noexcept = default;
    MoveFunction& operator=(MoveFunction&&) noexcept = default;

    explicit operator bool() const { return held_ != nullptr; }
    R operator()(Args... args) { return held_->call(std::forward<Args>(args)...); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual R call(Args... args) = 0;
    };
    template <typename F>
    struct Held final : Base {
        template <typename G>
        explicit Held(G&& g) : f(std::forward<G>(g)) {}
        R call(Args... args) override { return f(std::forward<Args>(args)...); }
        F f;
    };
    std::unique_ptr<Base> held_;
};

}  // namespace tarvex
