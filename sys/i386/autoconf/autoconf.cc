// Device configuration at start-up: the whole device tree probed and attached below the root
// bus, then interrupts let in; and the names the root mount tries, from the loader's
// boot-device word.
#include "chassis/crv_cmos.h"
#include "dev/bus/bus.h"
#include "dev/isa/isavar.h"
#include "dev/md/md.h"
#include "i386/autoconf/autoconf.h"
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/intr/icu.h"
#include "kern/kernel.h"
#include "kern/systm.h"
#include "tty/cons.h"

namespace rk {

namespace {

void configure_first(void*) {}
SYSINIT(configure1, STARTUP_CONFIGURE, STARTUP_ORDER_FIRST, configure_first, nullptr);

void configure(void*) {
    enable_intr();
    imen = imen & ~(1u << ICU_SLAVEID);  // the cascade
    icu_write_masks();
    if (root_bus != nullptr && device_add_child(root_bus, "nexus", 0) != nullptr) root_bus_configure();
    else printf("configure: no root bus, no devices attached\n");
    // The ISA bus's children are probed last, once every bus that can find its own devices has.
    if (isa_bus_device != nullptr) (void)isa_probe_children(isa_bus_device);
    spl0();
    safepri = cpl;
}
SYSINIT(configure2, STARTUP_CONFIGURE, STARTUP_ORDER_THIRD, configure, nullptr);

constexpr uint32_t NO_GEOMETRY = 0x004f010f;

void configure_final(void*) {
    cninit_finish();
    if (bootverbose) {
        printf("BIOS Geometries:\n");
        for (int i = 0; i < N_BIOS_GEOM; i++) {
            uint32_t g = bootinfo.bi_bios_geometry[i];
            if (g == NO_GEOMETRY) continue;
            unsigned cyls = g >> 16, heads = (g >> 8) & 0xff, secs = g & 0xff;
            printf(" %x:%08x ", i, g);
            printf("0..%u=%u cylinders, 0..%u=%u heads, 1..%u=%u sectors\n", cyls, cyls + 1, heads, heads + 1,
                   secs, secs);
        }
        printf(" %u accounted for\n", bootinfo.bi_bios_disks);
        printf("Device configuration finished.\n");
    }
    crvhost_determine_currbootdev();
    // From here a sleep sleeps: process 0 waits in the idle loop until an interrupt or a callout
    // wakes it, so an interrupt-driven configuration hook that does not finish at once can wait.
    cold = 0;
}
SYSINIT(configure3, STARTUP_CONFIGURE, STARTUP_ORDER_LAST, configure_final, nullptr);

// The memory disk or the loader may have chosen already.
void cpu_rootconf(void*) {
    if (rootdevnames[0] == nullptr) setroot(bootdev);
}
SYSINIT(cpu_rootconf, STARTUP_ROOT_DEV, STARTUP_ORDER_SECOND, cpu_rootconf, nullptr);

// A preloaded image as md0 is the root, whatever the boot-device word named.
void md_takeroot(void*) {
    if (mdrootready) rootdevnames[0] = "ufs:/dev/md0c";
}
SYSINIT(md_root, STARTUP_MOUNT_ROOT, STARTUP_ORDER_FIRST, md_takeroot, nullptr);

}  // namespace

}  // namespace rk
