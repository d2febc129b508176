// Benchmarks with large tables: a second kernel map of 272 MB, since the 256 MB machine of
// the host tests is too small for them.
#pragma once

#include <string>

#include "kern/start/kern_environment.h"

namespace rk {
void kmeminit(void*);
}

namespace rk::host {

inline void bench_kmem_setup() {
    static std::string kenv = std::string("kern.vm.kmem.size=0x11000000") + '\0' + '\0';
    kern_envp = kenv.data();
    kmeminit(nullptr);
    kern_envp = nullptr;
}

}  // namespace rk::host
