// Device switches and device-number records: the switch table by major, the record hash by
// number, the static stash that serves records before the allocator can, and device naming.
// Process context at start-up and driver attach and detach; no locking beyond the single
// processor.
#include "ddb/ddb.h"
#include "kern/conf/conf.h"
#include "kern/support/malloc.h"
#include "kern/event/select.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "tty/tty.h"

namespace rk {

cdevsw* cdevsw_table[NUMCDEVSW];
uint8_t bmaj2cmaj[NUMCDEVSW];
int free_devt;
SYSCTL_INT(_debug, OID_AUTO, free_devt, CTLFLAG_RW, &free_devt, 0);
void (*devfs_create_hook)(specinfo*, uid_t, gid_t, int);
void (*devfs_remove_hook)(specinfo*);

namespace {

struct maker {
    const char* prefix;
    dev_maker fn;
};
maker makers[32];  // one per name prefix: disks take two to four each

}  // namespace

void dev_maker_add(const char* prefix, dev_maker fn) {
    for (maker& m : makers)
        if (m.fn == nullptr) {
            m = {prefix, fn};
            return;
        }
    printf("dev_maker_add: no room for %s\n", prefix);
}

specinfo* dev_make_on_demand(const char* name) {
    for (const maker& m : makers)
        if (m.fn != nullptr && strncmp(name, m.prefix, strlen(m.prefix)) == 0)
            if (specinfo* dev = m.fn(name); dev != nullptr) return dev;
    return nullptr;
}

constexpr int DEVT_HASH = 83;
constexpr int DEVT_STASH = 50;

using dev_list = List<specinfo, &specinfo::si_hash>;
static dev_list dev_hash[DEVT_HASH];
static specinfo devt_stash[DEVT_STASH];
static int devt_stashed;   // stash records handed out so far
static dev_list dev_free;  // released stash records, reused while the stash lasts
static dev_list dev_orphans;  // destroyed records that vnodes still alias

int noopen(specinfo*, int, int, proc*) { return ENODEV; }
int noclose(specinfo*, int, int, proc*) { return ENODEV; }
int noread(specinfo*, uio*, int) { return ENODEV; }
int nowrite(specinfo*, uio*, int) { return ENODEV; }
int noioctl(specinfo*, u_long, caddr_t, int, proc*) { return ENODEV; }
// Write-normal has POLLOUT's value.
int seltrue(specinfo*, int events, proc*) { return events & (POLLIN | POLLOUT | POLLRDNORM); }
int nommap(specinfo*, vm_offset_t, int) { return -1; }
void nostrategy(buf*) {}
int nodump(specinfo*) { return ENODEV; }
int nopsize(specinfo*) { return -1; }
int nullopen(specinfo*, int, int, proc*) { return 0; }
int nullclose(specinfo*, int, int, proc*) { return 0; }

cdevsw* devsw(specinfo* dev) {
    return dev->si_devsw != nullptr ? dev->si_devsw : cdevsw_table[major(dev)];
}

static void bmaj2cmaj_init() {
    static bool done;
    if (done) return;
    done = true;
    for (uint8_t& m : bmaj2cmaj)
        if (m == 0) m = NOMAJ;
}

int cdevsw_add(cdevsw* sw) {
    bmaj2cmaj_init();
    if (static_cast<u_int>(sw->d_maj) >= NUMCDEVSW) {
        printf("%s: ERROR: driver has bogus cdevsw->d_maj = %d\n", sw->d_name, sw->d_maj);
        return EINVAL;
    }
    if (sw->d_bmaj >= NUMCDEVSW) {
        printf("%s: ERROR: driver has bogus cdevsw->d_bmaj = %d\n", sw->d_name, sw->d_bmaj);
        return EINVAL;
    }
    if (sw->d_bmaj >= 0 && (sw->d_flags & D_TYPEMASK) != D_DISK) {
        printf("ERROR: \"%s\" bmaj but is not a disk\n", sw->d_name);
        return EINVAL;
    }
    if (cdevsw* old = cdevsw_table[sw->d_maj]; old != nullptr)
        printf("WARNING: \"%s\" is usurping \"%s\"'s cdevsw[]\n", sw->d_name, old->d_name);
    cdevsw_table[sw->d_maj] = sw;
    if (sw->d_bmaj >= 0) {
        if (int old = bmaj2cmaj[sw->d_bmaj]; old != NOMAJ) {
            cdevsw* holder = cdevsw_table[old];
            printf("WARNING: \"%s\" is usurping \"%s\"'s bmaj\n", sw->d_name,
                   holder != nullptr ? holder->d_name : "?");
        }
        bmaj2cmaj[sw->d_bmaj] = static_cast<uint8_t>(sw->d_maj);
    }
    return 0;
}

int cdevsw_remove(cdevsw* sw) {
    if (static_cast<u_int>(sw->d_maj) >= NUMCDEVSW) {
        printf("%s: ERROR: driver has bogus cdevsw->d_maj = %d\n", sw->d_name, sw->d_maj);
        return EINVAL;
    }
    cdevsw_table[sw->d_maj] = nullptr;
    if (sw->d_bmaj >= 0 && sw->d_bmaj < NUMCDEVSW) bmaj2cmaj[sw->d_bmaj] = NOMAJ;
    return 0;
}

static specinfo* devt_take() {
    if (devt_stashed < DEVT_STASH) {
        specinfo* dev = dev_free.first();
        if (dev != nullptr) {
            dev_list::remove(dev);
        } else {
            dev = &devt_stash[devt_stashed++];
        }
        dev->si_flags = SI_STASHED;
        return dev;
    }
    return static_cast<specinfo*>(malloc(sizeof(specinfo), M_DEVT, M_NOWAIT | M_ZERO));
}

specinfo* dev_lookup(int x, int y) {
    udev_t udev = makeudev(x, y);
    for (specinfo* dev : dev_hash[udev % DEVT_HASH])
        if (dev->si_udev == udev) return dev;
    return nullptr;
}

specinfo* makedev(int x, int y) {
    if (x == umajor(NOUDEV) && y == uminor(NOUDEV)) Debugger("makedev of NOUDEV");
    if (specinfo* dev = dev_lookup(x, y); dev != nullptr) return dev;
    specinfo* dev = devt_take();
    if (dev == nullptr) panic("makedev: out of device records");
    udev_t udev = makeudev(x, y);
    dev->si_udev = udev;
    dev_hash[udev % DEVT_HASH].insert_head(dev);
    return dev;
}

specinfo* makebdev(int x, int y) {
    if (x == umajor(NOUDEV) && y == uminor(NOUDEV)) Debugger("makebdev of NOUDEV");
    return makedev(bmaj2cmaj[x & 0xff], y);
}

static void release_record(specinfo* dev) {
    dev_list::remove(dev);
    if (dev->si_flags & SI_STASHED) {
        *dev = specinfo{};
        dev_free.insert_head(dev);
    } else {
        free(dev, M_DEVT);
    }
}

void dev_release_unnamed(specinfo* dev) {
    // The driver data a transfer copied in is no hold; a name or an alias is.
    if (dev->si_devsw != nullptr || dev->si_hlist != nullptr || (dev->si_flags & SI_ORPHAN)) return;
    release_record(dev);
}

bool dev_orphans_hold_tty(const tty* tp) {
    for (specinfo* dev : dev_orphans)
        if ((dev->si_flags & SI_TTY_LEFT) && dev->si_un.tty.si_tty == tp) return true;
    return false;
}

void freedev(specinfo* dev) {
    if (dev->si_flags & SI_ORPHAN) {
        // Nothing can find an orphan again: it goes with its last alias, whatever free_devt says.
        if (dev->si_hlist != nullptr) return;
        tty* tp = (dev->si_flags & SI_TTY_LEFT) ? dev->si_un.tty.si_tty : nullptr;
        release_record(dev);
        if (tp != nullptr && !dev_orphans_hold_tty(tp)) ttyfree(tp);
        return;
    }
    if (free_devt == 0 || dev->si_hlist != nullptr) return;
    if (dev->si_devsw != nullptr || dev->si_drv1 != nullptr || dev->si_drv2 != nullptr) return;
    release_record(dev);
}

udev_t dev2udev(specinfo* dev) { return dev == NODEV ? NOUDEV : dev->si_udev; }

specinfo* udev2dev(udev_t udev, int type) {
    if (udev == NOUDEV) return NODEV;
    switch (type) {
    case UDEV_CHR:
        return makedev(umajor(udev), uminor(udev));
    case UDEV_BLK:
        return makebdev(umajor(udev), uminor(udev));
    default: {
        char msg[32];
        snprintf(msg, sizeof msg, "udev2dev(...,%d)", type);
        Debugger(msg);
        return NODEV;
    }
    }
}

specinfo* make_dev(cdevsw* sw, int minor, uid_t uid, gid_t gid, int perms, const char* fmt, ...) {
    if (sw == nullptr) panic("make_dev: null devsw");
    specinfo* dev = makedev(sw->d_maj, minor);
    // The name field is fixed; a longer name is cut rather than spilled over the record.
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(dev->si_name, sizeof dev->si_name, fmt, ap);
    va_end(ap);
    dev->si_devsw = sw;
    if (devfs_create_hook != nullptr) devfs_create_hook(dev, uid, gid, perms);
    return dev;
}

void destroy_dev(specinfo* dev) {
    if (devfs_remove_hook != nullptr) devfs_remove_hook(dev);
    dev->si_devsw = nullptr;
    dev->si_drv1 = nullptr;
    dev->si_drv2 = nullptr;
    if (dev->si_hlist != nullptr && !(dev->si_flags & SI_ORPHAN)) {
        // An open descriptor still reaches the record: left as it is, it would reach whatever
        // device is made next under the same numbers.
        dev_list::remove(dev);
        dev->si_flags |= SI_ORPHAN;
        dev_orphans.insert_head(dev);
        return;
    }
    if (dev->si_flags & SI_TTY_LEFT) dev->si_un.tty.si_tty = nullptr;  // its driver frees it
    dev->si_flags &= ~SI_TTY_LEFT;
    freedev(dev);
}

const char* devtoname(specinfo* dev) {
    if (dev->si_name[0] != '\0' && dev->si_name[0] != '#') return dev->si_name;
    char* p = dev->si_name;
    size_t room = sizeof dev->si_name;
    int len;
    if (cdevsw* sw = devsw(dev); sw != nullptr)
        len = snprintf(p, room, "#%s/", sw->d_name);
    else
        len = snprintf(p, room, "#%d/", major(dev));
    if (len < 0 || static_cast<size_t>(len) >= room) return p;
    int mynor = minor(dev);
    if (mynor >= 0 && mynor < 256)
        snprintf(p + len, room - len, "%d", mynor);
    else
        snprintf(p + len, room - len, "%#x", static_cast<u_int>(mynor));
    return p;
}

}  // namespace rk
