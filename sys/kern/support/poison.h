// Allocator poisoning for AddressSanitizer: in the host test build a pool poisons what it
// frees and unpoisons what it hands out, so a use after free of a kernel object is reported.
// Everywhere else (the kernel, the benchmarks) these compile to nothing.
#pragma once

#include "kern/types.h"

#if defined(RK_HOST) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define RK_POISONING 1
#endif
#endif

namespace rk {

inline void mem_poison([[maybe_unused]] const volatile void* p, [[maybe_unused]] size_t n) {
#ifdef RK_POISONING
    __asan_poison_memory_region(p, n);
#endif
}

inline void mem_unpoison([[maybe_unused]] const volatile void* p, [[maybe_unused]] size_t n) {
#ifdef RK_POISONING
    __asan_unpoison_memory_region(p, n);
#endif
}

// True when the byte at p is poisoned, i.e. lies in a block its pool holds as free.
inline bool mem_is_poisoned([[maybe_unused]] const volatile void* p) {
#ifdef RK_POISONING
    return __asan_address_is_poisoned(p) != 0;
#else
    return false;
#endif
}

}  // namespace rk
