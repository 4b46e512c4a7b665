// The memory the test program has taken from its allocator and not given back, for the
// suites that check what a connection or a bridge holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count of what is allocated, and its hooks on every allocation (this
// compiler ships no header for them).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, std::size_t),
                                                         void (*on_free)(const volatile void*));
#else
#include <malloc.h>
#endif

namespace corvane::testkit {

inline std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The bytes taken from the allocator in blocks of 16 KiB or more since the first call: what
// growing and copying large buffers (a long head's) costs, apart from the small blocks that
// everything else takes. None without the sanitizer, whose hooks count them.
inline std::optional<std::size_t> large_blocks_taken() {
#if defined(__SANITIZE_ADDRESS__)
    static std::atomic<std::size_t> taken{0};
    static const int installed = __sanitizer_install_malloc_and_free_hooks(
        [](const volatile void*, std::size_t size) {
            if (size >= 16 * 1024) taken.fetch_add(size, std::memory_order_relaxed);
        },
        [](const volatile void*) {});
    if (installed == 0) return std::nullopt;
    return taken.load(std::memory_order_relaxed);
#else
    return std::nullopt;
#endif
}

}  // namespace corvane::testkit
