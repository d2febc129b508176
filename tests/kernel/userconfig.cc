// The configuration editor's changes as the booted kernel sees them (scenario userconfig, driven
// by userconfig_session.py): the preloaded script set sio1's flags, the operator moved sio1's IRQ
// and disabled fdc0 at the command line, then in the full-screen editor moved psm0 to the
// inactive list and changed pcic0's port.
#include "dev/bus/bus.h"
#include "dev/bus/hints.h"
#include "dev/bus/resource_list.h"
#include "i386/userconfig/userconfig.h"
#include "kern/kernel.h"
#include "ktest.h"

namespace rk {

namespace {

int hint(const char* name, int unit, const char* key) {
    int v = -12345;
    (void)resource_int_value(name, unit, key, &v);
    return v;
}

}  // namespace

KSCENARIO(userconfig, STARTUP_CONFIGURE) {
    KCHECK(boothowto & RB_CONFIG, "-c sets the configuration flag");
    KCHECK_EQ(hint("sio", 1, "flags"), 0x30, "the script's change is in the hints");
    KCHECK_EQ(hint("sio", 1, "irq"), 9, "IRQ 2 was remapped to 9");
    KCHECK_EQ(hint("fdc", 0, "disabled"), 1, "fdc0 is disabled in the hints");
    KCHECK_EQ(hint("fdc", 0, "port"), 0x3f0, "its other values are written back as they were");
    devclass* dc = devclass_find("fdc");
    device* fdc = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
    KCHECK(fdc == nullptr || device_get_state(fdc) != DS_ATTACHED, "the disabled fdc0 was not attached");
    dc = devclass_find("sio");
    device* sio1 = dc != nullptr ? devclass_get_device(dc, 1) : nullptr;
    KCHECK(sio1 != nullptr && bus_get_resource_start(sio1, SYS_RES_IRQ, 0) == 9, "sio1 was given IRQ 9");
    KCHECK_EQ(hint("psm", 0, "disabled"), 1, "psm0 is disabled in the hints");
    KCHECK_EQ(hint("psm", 0, "irq"), 12, "and its IRQ written back as it was");
    dc = devclass_find("psm");
    device* psm = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
    KCHECK(psm == nullptr || device_get_state(psm) != DS_ATTACHED, "the disabled psm0 was not attached");
    KCHECK_EQ(hint("pcic", 0, "port"), 0x3e4, "pcic0's port edited in its field");
    KCHECK_EQ(hint("pcic", 0, "disabled"), 0, "pcic0 stays enabled");
    KCHECK_EQ(hint("pcic", 0, "maddr"), 0xd0000, "its memory address is untouched");

    sysctl_req req{};
    req.oldfunc = sysctl_old_kernel;
    KCHECK_EQ(sysctl_machdep_uc_devlist(nullptr, nullptr, 0, &req), 0, "the size query answers");
    KCHECK_EQ(req.oldidx, 4 * sizeof(uc_devlist_export), "four changed devices, one record each");
    uc_devlist_export recs[4] = {};
    req = {};
    req.oldfunc = sysctl_old_kernel;
    req.oldptr = recs;
    req.oldlen = sizeof recs;
    KCHECK_EQ(sysctl_machdep_uc_devlist(nullptr, nullptr, 0, &req), 0, "the list is read");
    // The visual editor saves the active list first, then the inactive one.
    KCHECK(strncmp(recs[0].name8, "psm", 8) == 0 && recs[0].enabled == 0, "psm0 saved last, first in the list");
    KCHECK(strncmp(recs[1].name8, "pcic", 8) == 0 && recs[1].iobase == 0x3e4 && recs[1].enabled == 1,
           "pcic0's record holds its new port");
    KCHECK(strncmp(recs[2].name8, "fdc", 8) == 0 && recs[2].enabled == 0, "fdc0 from the command line");
    KCHECK(strncmp(recs[3].name8, "sio", 8) == 0 && recs[3].irq == 1u << 9 && recs[3].flags == 0x30,
           "sio1's record holds both its changes");
    bool zeroed = true;
    for (const uc_devlist_export& r : recs) zeroed = zeroed && r.name == 0 && r.next == 0;
    KCHECK(zeroed, "no kernel pointer is exported");
}

}  // namespace rk
