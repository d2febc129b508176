// The /dev/fd device in the booted kernel: its switch at major 22, its named records, and an
// open that hands the descriptor number to the open path.
#include "kern/conf/conf.h"
#include "kern/proc/proc.h"
#include "ktest.h"

namespace rk {

KSCENARIO(fildesc_dev, STARTUP_CONFIG_HOOKS) {
    cdevsw* sw = cdevsw_table[22];
    KCHECK(sw != nullptr && strcmp(sw->d_name, "FD") == 0, "the FD switch sits at major 22");
    KCHECK_STR(devtoname(makedev(22, 5)), "fd/5", "minor 5 is named fd/5");
    KCHECK_STR(devtoname(makedev(22, 63)), "fd/63", "up to minor 63");
    KCHECK_STR(devtoname(makedev(22, 2)), "stderr", "minor 2 is also stderr, named last");
    KCHECK_STR(devtoname(makedev(22, 64)), "#FD/64", "a minor past them has the switch's name");
    proc p{};
    specinfo* dev = makedev(22, 7);
    KCHECK_EQ(devsw(dev)->d_open(dev, 0, 0, &p), ENODEV, "opening fd/7 fails with ENODEV");
    KCHECK_EQ(p.p_dupfd, 7, "and leaves 7 for the open path to duplicate");
}

}  // namespace rk
