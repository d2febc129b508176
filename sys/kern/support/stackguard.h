// Libraries built with the stack protector (libmd) read their canary at %gs:0x14. While such
// code runs, %gs points at a small segment that holds a fixed canary; the guard restores %gs.
// Declared here for the machine-independent callers; the machine layer (support.cc) defines it.
#pragma once

namespace rk {

#ifdef RK_KERNEL
class StackGuardScope {
public:
    StackGuardScope();
    ~StackGuardScope();
    StackGuardScope(const StackGuardScope&) = delete;
    StackGuardScope& operator=(const StackGuardScope&) = delete;

private:
    unsigned short saved_gs_;
};
#else
// The host's C library keeps its own canary in %gs.
class StackGuardScope {
public:
    StackGuardScope() {}
    StackGuardScope(const StackGuardScope&) = delete;
    StackGuardScope& operator=(const StackGuardScope&) = delete;
};
#endif

}  // namespace rk
