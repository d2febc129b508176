// Software RAID "rd": an array over ATA disks described by "ata.swraid.conf", read once
// after the disks attached and before the root is chosen. Requests go to the first stripe's
// subdisk; writes inside the mirrored ranges also go to its mirror, and a read that fails is
// tried once more on the mirror. A rebuild is a read of the array written back: the read
// comes from whichever side still answers, the write lands on both.
#include "dev/ata/ata.h"
#include "dev/ata/ata_raid.h"
#include "dev/disk/disk.h"
#include "dev/disk/diskslice.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/start/kern_environment.h"
#include "kern/start/kern_mountroot.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"

namespace rk {

int as_tokenize(char* text, char** words, int max) {
    int n = 0;
    char* p = text;
    while (*p != '\0' && n < max) {
        while (*p == ' ' || *p == '\t') p++;
        if (*p == '\0') break;
        words[n++] = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') p++;
        if (*p != '\0') *p++ = '\0';
    }
    return n;
}

namespace {

// A decimal number that fits an int32: an optional sign and digits, nothing else.
bool as_number(const char* s, int32_t* v) {
    bool neg = *s == '-';
    if (*s == '-' || *s == '+') s++;
    if (*s == '\0') return false;
    int64_t n = 0;
    for (; *s != '\0'; s++) {
        if (*s < '0' || *s > '9') return false;
        n = n * 10 + (*s - '0');
        if (n > 0x80000000LL) return false;
    }
    if (neg) n = -n;
    if (n > 0x7fffffffLL) return false;
    *v = static_cast<int32_t>(n);
    return true;
}

bool as_triples(char** words, int* at, int nwords, int count, as_triple* out) {
    if (*at + 3 * count > nwords) return false;
    for (int i = 0; i < count; i++) {
        if (!as_number(words[*at], &out[i].disk) || !as_number(words[*at + 1], &out[i].start) ||
            !as_number(words[*at + 2], &out[i].length))
            return false;
        *at += 3;
    }
    return true;
}

}  // namespace

int as_parse_conf(char* text, as_config* out, int max) {
    char* words[AS_MAX_WORDS];
    const int nwords = as_tokenize(text, words, AS_MAX_WORDS);
    if (nwords <= 2) return 0;
    int found = 0;
    int at = 0;
    while (nwords - at >= 3 && found < max) {
        as_config c{};
        if (!as_number(words[at], &c.unit) || !as_number(words[at + 1], &c.flags) ||
            !as_number(words[at + 2], &c.stripes)) {
            printf("rd: \"%s %s %s\" is no array description, configuration ends\n", words[at], words[at + 1],
                   words[at + 2]);
            break;
        }
        at += 3;
        // The stripe count says where the next description starts: a wrong one leaves no way on.
        if (c.stripes < 1 || c.stripes > AS_MAX_STRIPES) {
            printf("rd%d: %d stripes out of range 1-%d, configuration ends\n", c.unit, c.stripes, AS_MAX_STRIPES);
            break;
        }
        if (!as_triples(words, &at, nwords, c.stripes, c.stripe)) break;
        if ((c.flags & AS_F_MIRROR) && !as_triples(words, &at, nwords, c.stripes, c.mirror)) break;
        if (c.unit < 0 || c.unit >= AS_MAX_ARRAYS) {
            printf("rd%d: array number out of range 0-%d, ignored\n", c.unit, AS_MAX_ARRAYS - 1);
            continue;
        }
        out[found++] = c;
    }
    return found;
}

bool as_in_range(const as_triple& t, int64_t block) {
    return t.start <= block && (t.length == 0 || block <= static_cast<int64_t>(t.start) + t.length);
}

namespace {

constexpr int AS_MAJOR = 210;

struct as_softc {
    as_config conf;
    ad_softc* subdisk[AS_MAX_STRIPES];
    ad_softc* mirror[AS_MAX_STRIPES];
    uint16_t heads;
    uint16_t sectors;
    uint32_t cylinders;
    uint32_t total_secs;
    disk disk;
    specinfo* dev;
};

// A request's piece on one disk.
struct as_buf {
    buf b;
    buf* parent;
    as_buf* partner;  // the other side of a mirrored write
    as_softc* array;
    int stripe;
    bool mirror_tried;
    bool partner_done;
};

as_softc* as_table[AS_MAX_ARRAYS];

int as_open(specinfo* dev, int flags, int mode, proc* p);
void as_strategy(buf* bp);
int as_rw(specinfo* dev, uio* uio, int flags) { return physio(dev, uio, flags); }
int no_ioctl(specinfo*, u_long, caddr_t, int, proc*) { return ENOTTY; }
int no_dump(specinfo*) { return ENODEV; }

cdevsw as_cdevsw = {
    as_open, nullclose, as_rw, as_rw, no_ioctl, seltrue, nommap, as_strategy, "rd", AS_MAJOR,
    no_dump, nopsize, D_DISK, -1,
};
cdevsw asdisk_cdevsw;

bool mirrored(const as_softc* sc) { return (sc->conf.flags & AS_F_MIRROR) != 0; }

bool in_every_range(const as_softc* sc, int64_t block) {
    for (int i = 0; i < sc->conf.stripes; i++)
        if (!as_in_range(sc->conf.stripe[i], block)) return false;
    return true;
}

void as_iodone(buf* bp);

// To the disk driver itself, at the block the array's own slice check produced: a mirror is a
// copy of the whole disk, whatever its own label says.
void as_issue(as_buf* ab, ad_softc* target) {
    ab->b.b_dev = target->dev;
    ab->b.b_flags &= ~(B_ERROR | B_DONE);
    ab->b.b_error = 0;
    ab->b.b_resid = ab->b.b_bcount;
    ab->b.b_flags |= B_CALL;
    ab->b.b_iodone = as_iodone;
    target->disk.d_devsw->d_strategy(&ab->b);
}

as_buf* as_newbuf(as_softc* sc, buf* parent) {
    auto* ab = static_cast<as_buf*>(malloc(sizeof(as_buf), M_AS, M_NOWAIT | M_ZERO));
    if (ab == nullptr) return nullptr;
    new (ab) as_buf{};
    ab->parent = parent;
    ab->array = sc;
    ab->b.b_flags = parent->b_flags & B_READ;
    ab->b.b_blkno = parent->b_blkno;
    ab->b.b_pblkno = parent->b_pblkno;
    ab->b.b_bcount = parent->b_bcount;
    ab->b.b_bufsize = parent->b_bcount;
    ab->b.b_data = parent->b_data;
    return ab;
}

void as_fail(buf* bp, int error) {
    bp->b_error = error;
    bp->b_flags |= B_ERROR;
    bp->b_resid = bp->b_bcount;
    biodone(bp);
}

void as_strategy(buf* bp) {
    auto* sc = static_cast<as_softc*>(bp->b_dev->si_drv1);
    bp->b_resid = bp->b_bcount;
    if (bp->b_bcount == 0) {
        biodone(bp);
        return;
    }
    if (sc == nullptr) {
        as_fail(bp, ENXIO);
        return;
    }
    SplGuard g(splbio);
    as_buf* b1 = as_newbuf(sc, bp);
    if (b1 == nullptr) {
        printf("rd%d: out of memory in as_strategy (buf1)\n", sc->conf.unit);
        as_fail(bp, ENOMEM);
        return;
    }
    const bool write = !(bp->b_flags & B_READ);
    if (mirrored(sc) && write && in_every_range(sc, bp->b_pblkno)) {
        as_buf* b2 = as_newbuf(sc, bp);
        if (b2 == nullptr) {
            printf("rd%d: out of memory in as_strategy (buf2)\n", sc->conf.unit);
            free(b1, M_AS);
            as_fail(bp, ENOMEM);
            return;
        }
        b1->partner = b2;
        b2->partner = b1;
        as_issue(b2, sc->mirror[0]);
    }
    as_issue(b1, sc->subdisk[0]);
}

void as_iodone(buf* bp) {
    auto* ab = reinterpret_cast<as_buf*>(bp);
    as_softc* sc = ab->array;
    buf* parent = ab->parent;
    SplGuard g(splbio);
    const bool read = (bp->b_flags & B_READ) != 0;
    const bool in_range = mirrored(sc) && in_every_range(sc, parent->b_pblkno);
    if (bp->b_flags & B_ERROR) {
        auto* adp = static_cast<ad_softc*>(bp->b_dev->si_drv1);
        printf("rd%d: %s error in subdisk ad%d blk %d pblk %d\n", sc->conf.unit, read ? "read" : "write",
               adp->lun, static_cast<int>(bp->b_blkno), static_cast<int>(bp->b_pblkno));
        if (!(read && in_range && !ab->mirror_tried)) {
            parent->b_flags |= B_ERROR;
            parent->b_error = bp->b_error != 0 ? bp->b_error : EIO;
        }
    }
    if (in_range) {
        if (!read && ab->partner != nullptr && !ab->partner_done) {
            ab->partner->partner_done = true;
            free(ab, M_AS);
            return;
        }
        if (read && (bp->b_flags & B_ERROR) && !ab->mirror_tried) {
            ab->mirror_tried = true;
            ad_softc* m = sc->mirror[ab->stripe];
            printf("rd%d: reading mirror ad%d blk %d pblk %d\n", sc->conf.unit, m->lun,
                   static_cast<int>(bp->b_blkno), static_cast<int>(bp->b_pblkno));
            as_issue(ab, m);
            return;
        }
    }
    parent->b_resid = (parent->b_flags & B_ERROR) ? parent->b_bcount : bp->b_resid;
    biodone(parent);
    free(ab, M_AS);
}

int as_open(specinfo* dev, int flags, int mode, proc* p) {
    auto* sc = static_cast<as_softc*>(dev->si_drv1);
    if (sc == nullptr) return ENXIO;
    disklabel* lp = &sc->disk.d_label;
    *lp = disklabel{};
    lp->d_secsize = 512;
    lp->d_nsectors = sc->sectors;
    lp->d_ntracks = sc->heads;
    lp->d_ncylinders = sc->cylinders;
    lp->d_secpercyl = static_cast<uint32_t>(sc->heads) * sc->sectors;
    lp->d_secperunit = sc->total_secs;
    for (int i = 0; i < sc->conf.stripes; i++) {
        ad_softc* sides[2] = {sc->subdisk[i], mirrored(sc) ? sc->mirror[i] : nullptr};
        for (ad_softc* adp : sides) {
            if (adp == nullptr) continue;
            if (int error = devsw(adp->dev)->d_open(adp->dev, flags, mode, p); error != 0) return error;
        }
    }
    return 0;
}

// The arrays' I/O all goes to stripe 0 (and its mirror): the array is as large as that disk,
// and no larger than its mirror, so no block of it lies where a request must fail.
void as_attach(as_softc* sc) {
    const int unit = sc->conf.unit;
    printf("rd%d: ATA SW-RAID configuring %d subdisks\n", unit, sc->conf.stripes);
    for (int i = 0; i < sc->conf.stripes; i++) {
        sc->subdisk[i] = ad_by_lun(sc->conf.stripe[i].disk);
        if (mirrored(sc)) {
            sc->mirror[i] = ad_by_lun(sc->conf.mirror[i].disk);
            if (sc->mirror[i] == nullptr) {
                printf("rd%d: mirrordisk ad%d not found, mirroring disabled\n", unit, sc->conf.mirror[i].disk);
                sc->conf.flags &= ~AS_F_MIRROR;
            }
        }
        if (sc->subdisk[i] == nullptr) {
            if (mirrored(sc)) {
                printf("rd%d: subdisk ad%d not found, using mirrordisk ad%d, mirroring disabled\n", unit,
                       sc->conf.stripe[i].disk, sc->conf.mirror[i].disk);
                sc->subdisk[i] = sc->mirror[i];
                sc->conf.stripe[i] = sc->conf.mirror[i];
                sc->conf.flags &= ~AS_F_MIRROR;
            } else {
                printf("rd%d: subdisk ad%d not found\n", unit, sc->conf.stripe[i].disk);
                printf("rd%d: attach failed\n", unit);
                return;
            }
        }
    }
    for (int i = 0; i < sc->conf.stripes; i++) {
        char mirror[12] = "-";
        if (mirrored(sc)) snprintf(mirror, sizeof mirror, "ad%d", sc->mirror[i]->lun);
        printf("rd%d: stripe %d: subdisk ad%d mirrordisk %s\n", unit, i, sc->subdisk[i]->lun, mirror);
    }
    ad_softc* first = sc->subdisk[0];
    sc->heads = first->heads;
    sc->sectors = first->sectors;
    sc->total_secs = first->total_secs;
    if (mirrored(sc) && sc->mirror[0]->total_secs < sc->total_secs) sc->total_secs = sc->mirror[0]->total_secs;
    const uint32_t per_cyl = static_cast<uint32_t>(sc->heads) * sc->sectors;
    sc->cylinders = per_cyl != 0 ? sc->total_secs / per_cyl : 0;
    sc->dev = disk_create(unit, &sc->disk, 0, &as_cdevsw, &asdisk_cdevsw);
    sc->dev->si_drv1 = sc;
    sc->dev->si_iosize_max = 131072;
}

// "rd0", "rd0s1e", "rrd0c": made on first lookup for an attached array.
specinfo* as_devfs_auto_handler(const char* name) {
    if (bootverbose) printf("as devfs: %s\n", name);
    const char* rest = strncmp(name, "rrd", 3) == 0 ? name + 1 : name;
    if (strncmp(rest, "rd", 2) != 0) return nullptr;
    if (rest[2] == '0' && rest[3] >= '0' && rest[3] <= '9') return nullptr;
    const int minor = getdiskminordev(rest + 2);
    if (minor < 0) return nullptr;
    const int unit = dkunit_of(minor);
    if (unit >= AS_MAX_ARRAYS || as_table[unit] == nullptr || as_table[unit]->dev == nullptr) return nullptr;
    return make_dev(&asdisk_cdevsw, minor, UID_ROOT, GID_OPERATOR, 0640, "%s", name);
}

void ata_swraid_init(void*) {
    const char* text = getenv("ata.swraid.conf");
    if (text == nullptr) return;
    char copy[512];
    strlcpy(copy, text, sizeof copy);
    as_config conf[AS_MAX_WORDS / 6 + 1];
    const int n = as_parse_conf(copy, conf, static_cast<int>(sizeof conf / sizeof conf[0]));
    for (int i = 0; i < n; i++) {
        const int unit = conf[i].unit;
        if (as_table[unit] != nullptr) {
            printf("rd%d: already configured\n", unit);
            continue;
        }
        auto* sc = static_cast<as_softc*>(malloc(sizeof(as_softc), M_AS, M_NOWAIT | M_ZERO));
        if (sc == nullptr) {
            printf("rd%d: unable to allocate storage for raid config\n", unit);
            return;
        }
        new (sc) as_softc{};
        sc->conf = conf[i];
        as_attach(sc);
        as_table[unit] = sc;
    }
    dev_maker_add("rd", as_devfs_auto_handler);
    dev_maker_add("rrd", as_devfs_auto_handler);
}
SYSINIT(swraid, STARTUP_ROOT_CONF, STARTUP_ORDER_SECOND, ata_swraid_init, nullptr);

}  // namespace

}  // namespace rk
