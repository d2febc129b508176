// Single-instruction processor primitives.
#pragma once

#include "kern/types.h"

namespace rk {

inline uint8_t inb(uint16_t port) { uint8_t v; __asm__ volatile("inb %w1, %0" : "=a"(v) : "Nd"(port)); return v; }
inline uint16_t inw(uint16_t port) { uint16_t v; __asm__ volatile("inw %w1, %0" : "=a"(v) : "Nd"(port)); return v; }
inline uint32_t inl(uint16_t port) { uint32_t v; __asm__ volatile("inl %w1, %0" : "=a"(v) : "Nd"(port)); return v; }
inline void outb(uint16_t port, uint8_t v) { __asm__ volatile("outb %0, %w1" : : "a"(v), "Nd"(port)); }
inline void outw(uint16_t port, uint16_t v) { __asm__ volatile("outw %0, %w1" : : "a"(v), "Nd"(port)); }
inline void outl(uint16_t port, uint32_t v) { __asm__ volatile("outl %0, %w1" : : "a"(v), "Nd"(port)); }

inline void disable_intr() { __asm__ volatile("cli" ::: "memory"); }
inline void enable_intr() { __asm__ volatile("sti" ::: "memory"); }
inline void halt() { __asm__ volatile("hlt"); }
inline uint32_t read_eflags() { uint32_t f; __asm__ volatile("pushfl; popl %0" : "=r"(f)); return f; }
inline void write_eflags(uint32_t f) { __asm__ volatile("pushl %0; popfl" : : "r"(f) : "memory", "cc"); }
constexpr uint32_t PSL_I = 0x00000200;  // eflags: interrupts enabled

// Interrupts disabled for the guard's scope; the previous flags come back on exit.
class IntrDisabled {
public:
    IntrDisabled() : flags_(read_eflags()) { disable_intr(); }
    ~IntrDisabled() { write_eflags(flags_); }
    IntrDisabled(const IntrDisabled&) = delete;
    IntrDisabled& operator=(const IntrDisabled&) = delete;
    bool were_disabled() const { return (flags_ & PSL_I) == 0; }

private:
    uint32_t flags_;
};

inline uint64_t rdtsc() { uint32_t lo, hi; __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi)); return (uint64_t(hi) << 32) | lo; }

inline uint32_t rcr0() { uint32_t v; __asm__ volatile("movl %%cr0, %0" : "=r"(v)); return v; }
inline void load_cr0(uint32_t v) { __asm__ volatile("movl %0, %%cr0" : : "r"(v) : "memory"); }
inline uint32_t rcr2() { uint32_t v; __asm__ volatile("movl %%cr2, %0" : "=r"(v)); return v; }
inline uint32_t rcr3() { uint32_t v; __asm__ volatile("movl %%cr3, %0" : "=r"(v)); return v; }
inline void load_cr3(uint32_t v) { __asm__ volatile("movl %0, %%cr3" : : "r"(v) : "memory"); }
inline uint32_t rcr4() { uint32_t v; __asm__ volatile("movl %%cr4, %0" : "=r"(v)); return v; }
inline void load_cr4(uint32_t v) { __asm__ volatile("movl %0, %%cr4" : : "r"(v) : "memory"); }
inline void invltlb() { load_cr3(rcr3()); }
inline uint32_t rdr6() { uint32_t v; __asm__ volatile("movl %%dr6, %0" : "=r"(v)); return v; }
inline void load_dr6(uint32_t v) { __asm__ volatile("movl %0, %%dr6" : : "r"(v)); }
inline void invlpg(uint32_t va) { __asm__ volatile("invlpg (%0)" : : "r"(va) : "memory"); }

}  // namespace rk
