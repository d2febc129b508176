// Basic kernel types, shared by the kernel and the host test build.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

namespace rk {

using u_char = unsigned char;
using u_short = unsigned short;
using u_int = unsigned int;
using u_long = unsigned long;
using quad_t = int64_t;
using u_quad_t = uint64_t;
using caddr_t = char*;
using vm_offset_t = uint32_t;   // the kernel is 32-bit: addresses are 32-bit words
using vm_size_t = uint32_t;
using vm_paddr_t = uint32_t;
using intrmask_t = uint32_t;
using dev_t = uint32_t;
using pid_t = int32_t;
using uid_t = uint32_t;
using gid_t = uint32_t;
using off_t = int64_t;
using time_t = int32_t;
using ssize_t = int32_t;

constexpr u_int PAGE_SIZE = 4096;
constexpr u_int PAGE_SHIFT = 12;
constexpr u_int PAGE_MASK = PAGE_SIZE - 1;
constexpr uint32_t KERNBASE = 0xc0000000u;

constexpr uint32_t round_page(uint32_t x) { return (x + PAGE_MASK) & ~PAGE_MASK; }
constexpr uint32_t trunc_page(uint32_t x) { return x & ~PAGE_MASK; }

// Pointers as 32-bit words: external records store addresses in u32 fields.
inline uint32_t ptr_word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
template <typename T = void>
inline T* word_ptr(uint32_t w) { return reinterpret_cast<T*>(static_cast<uintptr_t>(w)); }

template <typename T, size_t N>
constexpr size_t nitems(const T (&)[N]) { return N; }

template <typename T>
constexpr const T& min(const T& a, const T& b) { return b < a ? b : a; }
template <typename T>
constexpr const T& max(const T& a, const T& b) { return a < b ? b : a; }

}  // namespace rk

#if !defined(RK_HOST)
// Placement new: the kernel has no C++ library.
inline void* operator new(size_t, void* p) noexcept { return p; }
#else
#include <new>
#endif
