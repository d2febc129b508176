// Device switches and device-number records (stand-in: a switch table and a small fixed
// set of records).
#include "kern/conf.h"
#include "kern/systm.h"

namespace rk {

static cdevsw* cdevsw_table[256];
static specinfo devt_stash[50];
static int devt_used;

int nowrite(specinfo*, uio*, int) { return ENODEV; }
int nommap(specinfo*, vm_offset_t, int) { return -1; }
int nodump(specinfo*) { return ENODEV; }

cdevsw* devsw(specinfo* dev) {
    return dev->si_devsw != nullptr ? dev->si_devsw : cdevsw_table[(dev->si_udev >> 8) & 0xff];
}

specinfo* udev2dev(dev_t udev) {
    for (int i = 0; i < devt_used; i++)
        if (devt_stash[i].si_udev == udev) return &devt_stash[i];
    return nullptr;
}

const char* devtoname(specinfo* dev) { return dev->si_name; }

int cdevsw_add(cdevsw* sw) {
    if (static_cast<u_int>(sw->d_maj) > 255) return EINVAL;
    cdevsw_table[sw->d_maj] = sw;
    return 0;
}

specinfo* make_dev(cdevsw* sw, int minor, uid_t, gid_t, int, const char* fmt, ...) {
    if (sw == nullptr) panic("make_dev: null devsw");
    uint32_t udev = (static_cast<uint32_t>(sw->d_maj) << 8) | static_cast<uint32_t>(minor);
    specinfo* dev = udev2dev(udev);
    if (dev == nullptr) {
        if (devt_used == static_cast<int>(nitems(devt_stash))) panic("make_dev: out of records");
        dev = &devt_stash[devt_used++];
        dev->si_flags = 1;
        dev->si_udev = udev;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(dev->si_name, sizeof dev->si_name, fmt, ap);
    va_end(ap);
    dev->si_devsw = sw;
    return dev;
}

}  // namespace rk
