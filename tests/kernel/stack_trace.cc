// The stack-trace helpers walk the saved frame pointers of the kernel stack.
#include "ktest.h"

namespace rk {

__attribute__((noinline)) static int trace_inner(void** a, int n) {
    int r = get_stack_trace(n, a);
    asm volatile("" ::: "memory");
    return r;
}

__attribute__((noinline)) static int trace_outer(void** a, int n) {
    int r = trace_inner(a, n);
    asm volatile("" ::: "memory");
    return r;
}

__attribute__((noinline)) static void* caller_of_inner() {
    void* r = get_caller();  // not a tail call: that would drop this frame
    asm volatile("" ::: "memory");
    return r;
}

__attribute__((noinline)) static void* call_caller_of_inner() {
    void* r = caller_of_inner();
    asm volatile("" ::: "memory");
    return r;
}

static bool within(void* addr, void* fn, uintptr_t len) {
    auto a = reinterpret_cast<uintptr_t>(addr);
    auto f = reinterpret_cast<uintptr_t>(fn);
    return a > f && a < f + len;
}

KSCENARIO(stack_trace, STARTUP_CONFIGURE) {
    void* a[8] = {};
    int n = trace_outer(a, 8);
    KCHECK(n >= 3, "the walk goes past the callers");
    KCHECK(within(a[0], reinterpret_cast<void*>(&trace_inner), 64), "first entry returns into the caller");
    KCHECK(within(a[1], reinterpret_cast<void*>(&trace_outer), 64), "second entry returns into its caller");
    KCHECK_EQ(trace_outer(a, 2), 2, "the walk stops after count entries");
    KCHECK(within(call_caller_of_inner(), reinterpret_cast<void*>(&call_caller_of_inner), 64),
           "get_caller names the caller's caller");
}

}  // namespace rk
