// The boot-time device configuration editor: the operator (or a script the loader preloaded)
// changes the device hints before the probes read them.
#pragma once

#include "kern/sysctl/sysctl.h"
#include "kern/types.h"

namespace rk {

// One configurable device while the editor runs.
struct uc_device {
    uint32_t id;  // 1-based position; 0 ends the table
    char* name;
    uint32_t iobase;
    uint32_t irq;  // one-bit mask, 0 for none
    int32_t drq;
    uint32_t maddr;
    int32_t msize;
    int32_t unit;
    uint32_t flags;
    int32_t enabled;
};

static_assert(sizeof(uc_device) == 40, "the record part of machdep.uc_devlist");

// A changed device, kept until shutdown and exported by machdep.uc_devlist.
struct uc_devlist_rec {
    uc_device dev;  // its name a copy of its own
    uc_devlist_rec* next;
};
static_assert(sizeof(uc_devlist_rec) == 44, "exported record layout");

// What a reader of machdep.uc_devlist gets per record; the pointers are zeroed.
struct uc_devlist_export {
    uint32_t id, name, iobase, irq, drq, maddr, msize, unit, flags, enabled, next;
    char name8[8];
};
static_assert(sizeof(uc_devlist_export) == 52, "machdep.uc_devlist record");

extern uc_devlist_rec* uc_devlist;  // most recently changed first

// Runs the editor once (script first, then the console when RB_CONFIG is set).
void userconfig();
// Handler of machdep.uc_devlist: one uc_devlist_export per changed device, in list order.
int sysctl_machdep_uc_devlist(SYSCTL_HANDLER_ARGS);

}  // namespace rk
