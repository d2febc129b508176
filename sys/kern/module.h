// Stand-in until kernel modules land (module records, the module list and its events): only
// the event numbers, the handler type and the module-specific data word loadable system
// calls need.
#pragma once

#include "kern/types.h"

namespace rk {

struct module;
using module_t = module*;

enum : int { MOD_LOAD = 0, MOD_UNLOAD = 1, MOD_SHUTDOWN = 2 };
using modeventhand_t = int (*)(module_t mod, int what, void* arg);

// The record's specific-data word; the stand-in record holds nothing else.
struct module {
    intptr_t data;
};
void module_setspecific(module_t mod, void* datap);

}  // namespace rk
