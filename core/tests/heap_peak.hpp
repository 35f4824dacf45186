// The heap that a piece of work holds at most, above what was held before it, through the
// allocator's hooks (which cannot be removed once set: they count only while asked). Only in
// builds with AddressSanitizer, whose allocator has the hooks.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

// From the sanitizer's allocator interface (its header comes only with clang).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace tarvex::testing::heap {

inline std::atomic<bool> counting{false};
inline std::atomic<long long> held{0};
inline std::atomic<long long> most{0};

inline void on_malloc(const volatile void*, std::size_t size) {
    if (!counting) return;
    const long long now = held += static_cast<long long>(size);
    long long seen = most;
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
}

inline void on_free(const volatile void* p) {
    if (counting && p != nullptr) held -= static_cast<long long>(__sanitizer_get_allocated_size(p));
}

template <typename F>
long long peak(F&& work) {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    EXPECT_TRUE(installed);
    held = 0;
    most = 0;
    counting = true;
    work();
    counting = false;
    return most;
}

}  // namespace tarvex::testing::heap
#endif
