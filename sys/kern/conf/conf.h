// Character-device switches, indexed by major number, and device-number records found by
// their number in a small hash. Called at start-up and from driver attach and detach in
// process context; the single processor is the only exclusion.
#pragma once

#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

struct buf;
struct proc;
struct uio;
struct cdevsw;
struct vnode;
struct tty;
struct disk;
struct mount;

using udev_t = uint32_t;  // a device number as user space and the file systems see it

constexpr size_t SPECNAMELEN = 15;  // characters of a device name, the NUL apart
constexpr uint32_t SI_STASHED = 0x1;  // the record comes from the static stash
// Destroyed while vnodes still aliased it: off its hash chain, so that a device made again
// under its numbers gets a record of its own; released with its last alias.
constexpr uint32_t SI_ORPHAN = 0x2;
// The record's terminal is its driver's no longer: it goes with the last orphaned record that
// holds it (the driver sets this before destroy_dev).
constexpr uint32_t SI_TTY_LEFT = 0x4;

// A device-number record: the kernel's handle of one device instance.
struct specinfo {
    uint32_t si_flags;
    udev_t si_udev;  // major in bits 8-15, minor in bits 0-7 and 16-31
    ListEntry<specinfo> si_hash;
    vnode* si_hlist;  // vnodes that alias this device
    char si_name[SPECNAMELEN + 1];
    void* si_drv1;
    void* si_drv2;
    cdevsw* si_devsw;  // null for a record made by makedev alone
    void* si_devfs;    // the device file system's node
    uint32_t si_reserved;
    int si_iosize_max;  // the driver's largest transfer
    union {
        struct {
            tty* si_tty;
        } tty;
        struct {
            disk* si_disk;
            mount* si_mountpoint;
            int si_bsize_phys;
            int si_bsize_best;
        } disk;
    } si_un;
};
static_assert(sizeof(specinfo) == 76);
static_assert(offsetof(specinfo, si_name) == 20);
static_assert(offsetof(specinfo, si_devsw) == 44);
static_assert(offsetof(specinfo, si_iosize_max) == 56);

constexpr uint32_t SI_DUMP_PART = 0x100;  // a swap or dump partition: a dump may overwrite it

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

// Device types in the low 16 bits of d_flags.
constexpr uint32_t D_TAPE = 0x1;
constexpr uint32_t D_DISK = 0x2;
constexpr uint32_t D_TTY = 0x4;
constexpr uint32_t D_MEM = 0x8;
constexpr uint32_t D_TYPEMASK = 0xffff;
constexpr uint32_t D_MEMDISK = 0x10000;          // a disk in memory
constexpr uint32_t D_SPEC_COMPLAINED = 0x20000;  // the special-file code complained once
constexpr uint32_t D_CANFREE = 0x40000;          // takes requests that free blocks
constexpr uint32_t D_TRACKCLOSE = 0x80000;       // sees every close, not only the last

constexpr int NUMCDEVSW = 256;
constexpr int NOMAJ = 254;  // bmaj2cmaj: the block major has no character major

constexpr int IO_NDELAY = 0x10;  // read/write flag: do not block

constexpr int UID_ROOT = 0;
constexpr int UID_BIN = 3;
constexpr int GID_WHEEL = 0;
constexpr int GID_TTY = 4;
constexpr int GID_OPERATOR = 5;
constexpr int GID_SYS = 7;

constexpr udev_t NOUDEV = 0xffffffff;
inline specinfo* const NODEV = reinterpret_cast<specinfo*>(~uintptr_t{0});

// udev2dev types.
constexpr int UDEV_CHR = 0;
constexpr int UDEV_BLK = 1;

// Device-number arithmetic on numbers.
constexpr int umajor(udev_t d) { return static_cast<int>((d >> 8) & 0xff); }
constexpr int uminor(udev_t d) { return static_cast<int>(d & 0xffff00ffu); }
constexpr udev_t makeudev(int x, int y) { return (static_cast<udev_t>(x) << 8) | static_cast<udev_t>(y); }

// ... and on records.
inline int major(const specinfo* dev) { return umajor(dev->si_udev); }
inline int minor(const specinfo* dev) { return uminor(dev->si_udev); }
inline int lminor(const specinfo* dev) {
    int m = minor(dev);
    return (m & 0xff) | (static_cast<int>(static_cast<u_int>(m) >> 8));
}
udev_t dev2udev(specinfo* dev);
specinfo* udev2dev(udev_t udev, int type);

// Shared entries for what a driver does not implement.
int noopen(specinfo* dev, int flags, int mode, proc* p);
int noclose(specinfo* dev, int flags, int mode, proc* p);
int noread(specinfo* dev, uio* uio, int flags);
int nowrite(specinfo* dev, uio* uio, int flags);
int noioctl(specinfo* dev, u_long cmd, caddr_t data, int flags, proc* p);
int seltrue(specinfo* dev, int events, proc* p);
int nommap(specinfo* dev, vm_offset_t offset, int prot);
void nostrategy(buf* bp);
int nodump(specinfo* dev);
int nopsize(specinfo* dev);
// Opens and closes that succeed without doing anything.
int nullopen(specinfo* dev, int flags, int mode, proc* p);
int nullclose(specinfo* dev, int flags, int mode, proc* p);

extern cdevsw* cdevsw_table[NUMCDEVSW];  // by character major, null when free
extern uint8_t bmaj2cmaj[NUMCDEVSW];      // block major -> character major, NOMAJ for none
extern int free_devt;                     // 0: records are never released

// Hooks of the device file system: the creation hook makes a node for a named record.
extern void (*devfs_create_hook)(specinfo* dev, uid_t uid, gid_t gid, int perms);
extern void (*devfs_remove_hook)(specinfo* dev);

cdevsw* devsw(specinfo* dev);
[[nodiscard]] int cdevsw_add(cdevsw* sw);
[[nodiscard]] int cdevsw_remove(cdevsw* sw);
// The record of (major, minor), created when missing.
specinfo* makedev(int x, int y);
// The record of (major, minor) if there is one; makes none.
specinfo* dev_lookup(int x, int y);
specinfo* makebdev(int x, int y);
void freedev(specinfo* dev);
// Gives back, whatever free_devt says, a record its caller made for its own use alone, unless
// a driver named it or a vnode aliases it meanwhile.
void dev_release_unnamed(specinfo* dev);
// True while an orphaned record still holds tp (see SI_TTY_LEFT).
bool dev_orphans_hold_tty(const tty* tp);
// Names a device instance of sw; a name longer than SPECNAMELEN is cut there.
specinfo* make_dev(cdevsw* sw, int minor, uid_t uid, gid_t gid, int perms, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
void destroy_dev(specinfo* dev);
// Devices made when a lookup first asks for them (disk names with slices and partitions): a
// driver's maker gets names beginning with its prefix and makes the device (make_dev) or
// answers null. The device file system asks the makers for the names it misses.
using dev_maker = specinfo* (*)(const char* name);
void dev_maker_add(const char* prefix, dev_maker fn);
specinfo* dev_make_on_demand(const char* name);
const char* devtoname(specinfo* dev);

}  // namespace rk
