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

// A description row of the visual editor: device name, what it is, attributes, class.
struct uc_devinfo {
    char dev[16];
    char desc[60];
    uint32_t attrib;
    int devclass;
};

// Attribute bits of a description row.
constexpr uint32_t UC_HIDDEN = 0x1, UC_MANDATORY = 0x2, UC_FIXED_IRQ = 0x4, UC_FIXED_PORT = 0x8,
                   UC_FIXED_MADDR = 0x10, UC_FIXED_MSIZE = 0x20, UC_FIXED_DRQ = 0x40;
constexpr uint32_t UC_FIXED_ALL = UC_FIXED_IRQ | UC_FIXED_PORT | UC_FIXED_MADDR | UC_FIXED_MSIZE | UC_FIXED_DRQ;
// Device classes, in the order the visual editor shows them.
enum uc_class : int {
    UC_STORAGE = 1,
    UC_NETWORK = 2,
    UC_COMMS = 3,
    UC_INPUT = 4,
    UC_MULTIMEDIA = 5,
    UC_MISC = 255,
};

constexpr int UC_DEVINFO_ROWS = 74;
extern const uc_devinfo device_info[UC_DEVINFO_ROWS + 1];  // ended by an empty row
constexpr int UC_HELP_LINES = 49;
extern const char* const uc_visual_help[UC_HELP_LINES];

// Shared by the command line and the visual editor while the editor runs.
extern uc_device* uc_devtab;  // ended by id 0
int uc_getc();                // -1 at end of input
void save_dev(const uc_device* d);
int irq_number(uint32_t mask);  // lowest set bit, -1 for none
// The full-screen editor; returns when the operator leaves it, saved or not.
void visuserconfig();

// Runs the editor once (script first, then the console when RB_CONFIG is set).
void userconfig();
// Handler of machdep.uc_devlist: one uc_devlist_export per changed device, in list order.
int sysctl_machdep_uc_devlist(SYSCTL_HANDLER_ARGS);

}  // namespace rk
