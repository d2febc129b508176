// Character-device switches and device-number records (stand-in: registration and naming
// only, until the device-switch code lands).
#pragma once

#include "kern/types.h"

namespace rk {

struct buf;
struct proc;
struct uio;
struct cdevsw;

// A device-number record: the kernel's handle of one device instance.
struct specinfo {
    uint32_t si_flags;
    uint32_t si_udev;  // major in bits 8-15, minor in bits 0-7 and 16-31
    char si_name[16];
    void* si_drv1;
    void* si_drv2;
    cdevsw* si_devsw;
    int si_iosize_max;  // the driver's largest transfer
};

using d_open_t = int (*)(specinfo* dev, int flags, int mode, proc* p);
using d_close_t = int (*)(specinfo* dev, int flags, int mode, proc* p);
using d_read_t = int (*)(specinfo* dev, uio* uio, int flags);
using d_write_t = int (*)(specinfo* dev, uio* uio, int flags);
using d_ioctl_t = int (*)(specinfo* dev, u_long cmd, caddr_t data, int flags, proc* p);
using d_poll_t = int (*)(specinfo* dev, int events, proc* p);
using d_mmap_t = int (*)(specinfo* dev, vm_offset_t offset, int prot);
using d_strategy_t = void (*)(buf* bp);
using d_dump_t = int (*)(specinfo* dev);
using d_psize_t = int (*)(specinfo* dev);

struct cdevsw {
    d_open_t d_open;
    d_close_t d_close;
    d_read_t d_read;
    d_write_t d_write;
    d_ioctl_t d_ioctl;
    d_poll_t d_poll;
    d_mmap_t d_mmap;
    d_strategy_t d_strategy;
    const char* d_name;
    int d_maj;
    d_dump_t d_dump;
    d_psize_t d_psize;
    uint32_t d_flags;
    int d_bmaj;
};

constexpr int IO_NDELAY = 0x10;  // read/write flag: do not block

constexpr int UID_ROOT = 0;
constexpr int GID_WHEEL = 0;

// Shared entries for what a driver does not implement.
int nowrite(specinfo* dev, uio* uio, int flags);
int nommap(specinfo* dev, vm_offset_t offset, int prot);
int nodump(specinfo* dev);

cdevsw* devsw(specinfo* dev);
[[nodiscard]] int cdevsw_add(cdevsw* sw);
specinfo* make_dev(cdevsw* sw, int minor, uid_t uid, gid_t gid, int perms, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));

}  // namespace rk
