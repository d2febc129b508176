// A loadable module built with the kernel: an allocator type of its own, a start-up record
// and a module whose load event depends on that record having run. Loaded, it holds memory of
// its type and tells modstat the word KLD_DEMO_LOADED; unloaded, it gives everything back.
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"
#include "kern/support/malloc.h"

namespace rk {
namespace {

constexpr intptr_t KLD_DEMO_LOADED = 0x6b6c6400;  // "kld" and the count of start-up runs
constexpr unsigned long KLD_DEMO_BYTES = 3000;

MALLOC_DEFINE(M_KLDDEMO, "kld_demo");

int startups;
void* block;

void demo_startup(void*) { startups++; }
SYSINIT(kld_demo_startup, STARTUP_DRIVERS, STARTUP_ORDER_FIRST, demo_startup, nullptr);

int demo_event(module_t mod, int what, void*) {
    switch (what) {
    case MOD_LOAD: {
        if (startups != 1) return EINVAL;
        block = malloc(KLD_DEMO_BYTES, M_KLDDEMO, M_WAITOK | M_ZERO);
        if (block == nullptr) return ENOMEM;
        intptr_t word = KLD_DEMO_LOADED | startups;
        module_setspecific(mod, &word);
        return 0;
    }
    case MOD_UNLOAD:
        if (block != nullptr) free(block, M_KLDDEMO);
        block = nullptr;
        return 0;
    default: return 0;
    }
}

moduledata demo_mod = {"kld_demo", demo_event, nullptr};

}  // namespace

DECLARE_MODULE(kld_demo, demo_mod, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
