// Memory disk units and their strategy routines. Requests arrive bounded by dscheck, so no
// transfer passes the image or the unit's size; the routines report no errors.
#include "dev/md/md.h"
#include "kern/conf/conf.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/linker/linker_preload.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"

namespace rk {

int mdunits;
bool mdrootready;
int md_debug;
SYSCTL_INT(_debug, OID_AUTO, mddebug, CTLFLAG_RW, &md_debug, 0);

namespace {

int md_read(specinfo* dev, uio* uio, int flags) { return physio(dev, uio, flags); }

cdevsw md_cdevsw = {
    mdopen, nullclose, md_read, md_read, mdioctl, seltrue, nommap, mdstrategy, "md", MD_MAJOR,
    nodump, nopsize, D_DISK | D_MEMDISK | D_CANFREE, MD_BMAJOR,
};
cdevsw disk_devsw;  // the proto all units share

void serve_preload(md_s* sc, buf* bp) {
    if (md_debug > 1)
        printf("mdstrategy_preload(%p) %s %lx, %d, %ld, %p)\n", static_cast<void*>(bp), devtoname(bp->b_dev),
               u_long{bp->b_flags}, static_cast<int>(bp->b_blkno), bp->b_bcount / 512,
               static_cast<void*>(bp->b_data));
    if (bp->b_flags & B_FREEBUF) return;
    uint8_t* at = sc->pl_ptr + static_cast<size_t>(bp->b_pblkno) * MD_SECTOR;
    if (bp->b_flags & B_READ) memcpy(bp->b_data, at, static_cast<size_t>(bp->b_bcount));
    else memcpy(at, bp->b_data, static_cast<size_t>(bp->b_bcount));
}

// Makes room in the sector table up to `want` entries; the new table is zeroed beyond the old.
void grow_table(md_s* sc, uint32_t want) {
    auto* table = static_cast<uintptr_t*>(malloc(want * sizeof(uintptr_t), M_MD, M_WAITOK | M_ZERO));
    if (sc->secp != nullptr) {
        memcpy(table, sc->secp, sc->nsecp * sizeof(uintptr_t));
        free(sc->secp, M_MD);
    }
    sc->secp = table;
    sc->nsecp = want;
}

// The byte every byte of the sector equals, or -1.
int uniform(const uint8_t* p) {
    for (u_int i = 1; i < MD_SECTOR; i++)
        if (p[i] != p[0]) return -1;
    return p[0];
}

void write_sector(md_s* sc, uint32_t secno, uint32_t left, const uint8_t* src) {
    uintptr_t* secpp = secno < sc->nsecp ? &sc->secp[secno] : nullptr;
    auto* secbuf = secpp != nullptr && *secpp > 255 ? reinterpret_cast<uint8_t*>(*secpp) : nullptr;
    int u = uniform(src);
    if (u == 0) {
        if (secbuf != nullptr) free(secbuf, M_MDSECT);
        if (secpp != nullptr) *secpp = 0;
        return;
    }
    if (secpp == nullptr) {
        grow_table(sc, secno + left + 1);
        secpp = &sc->secp[secno];
    }
    if (u > 0) {
        if (secbuf != nullptr) free(secbuf, M_MDSECT);
        *secpp = static_cast<uintptr_t>(u);
        return;
    }
    if (secbuf == nullptr) secbuf = static_cast<uint8_t*>(malloc(MD_SECTOR, M_MDSECT, M_WAITOK));
    memcpy(secbuf, src, MD_SECTOR);
    *secpp = reinterpret_cast<uintptr_t>(secbuf);
}

void serve_malloc(md_s* sc, buf* bp) {
    if (md_debug > 1)
        printf("mdstrategy_malloc(%p) %s %lx, %d, %ld, %p)\n", static_cast<void*>(bp), devtoname(bp->b_dev),
               u_long{bp->b_flags}, static_cast<int>(bp->b_blkno), bp->b_bcount / 512,
               static_cast<void*>(bp->b_data));
    auto* dst = reinterpret_cast<uint8_t*>(bp->b_data);
    uint32_t secno = static_cast<uint32_t>(bp->b_pblkno);
    for (uint32_t nsec = static_cast<uint32_t>(bp->b_bcount) / MD_SECTOR; nsec > 0; nsec--, secno++, dst += MD_SECTOR) {
        uintptr_t* secpp = secno < sc->nsecp ? &sc->secp[secno] : nullptr;
        uintptr_t entry = secpp != nullptr ? *secpp : 0;
        auto* secbuf = entry > 255 ? reinterpret_cast<uint8_t*>(entry) : nullptr;
        int fill = entry <= 255 ? static_cast<int>(entry) : 0;
        if (md_debug > 2)
            printf("%lx %p %p %d\n", u_long{bp->b_flags}, static_cast<void*>(secpp), static_cast<void*>(secbuf), fill);
        if (bp->b_flags & B_FREEBUF) {
            if (secpp == nullptr) continue;
            if (secbuf != nullptr) free(secbuf, M_MDSECT);
            *secpp = 0;
        } else if (bp->b_flags & B_READ) {
            if (secbuf != nullptr) memcpy(dst, secbuf, MD_SECTOR);
            else memset(dst, fill, MD_SECTOR);
        } else {
            write_sector(sc, secno, nsec, dst);
        }
    }
}

md_s* mdcreate() {
    void* mem = malloc(sizeof(md_s), M_MD, M_WAITOK | M_ZERO);
    auto* sc = new (mem) md_s{};
    sc->unit = mdunits++;
    bufq_init(&sc->queue);
    devstat_add_entry(&sc->stats, "md", sc->unit, MD_SECTOR, DEVSTAT_NO_ORDERED_TAGS, 0x30, 0x20);
    sc->dev = disk_create(sc->unit, &sc->dk, 0, &md_cdevsw, &disk_devsw);
    sc->dev->si_drv1 = sc;
    sc->dev->si_iosize_max = 64 * 1024;
    return sc;
}

}  // namespace

md_s* mdcreate_preload(uint8_t* image, size_t len) {
    md_s* sc = mdcreate();
    sc->type = md_type::preload;
    sc->nsect = static_cast<uint32_t>(len / MD_SECTOR);
    sc->pl_ptr = image;
    sc->pl_len = len;
    if (sc->unit == 0) mdrootready = true;
    return sc;
}

md_s* mdcreate_malloc() {
    md_s* sc = mdcreate();
    sc->type = md_type::malloc;
    sc->nsect = MD_MALLOC_SECTORS;
    grow_table(sc, 1);
    return sc;
}

int mdopen(specinfo* dev, int flags, int mode, proc* p) {
    if (md_debug) printf("mdopen(%s %x %x %p)\n", devtoname(dev), flags, mode, static_cast<void*>(p));
    auto* sc = static_cast<md_s*>(dev->si_drv1);
    disklabel* lp = &sc->dk.d_label;
    *lp = disklabel{};
    lp->d_secsize = MD_SECTOR;
    lp->d_nsectors = 1024;
    lp->d_ntracks = 1;
    lp->d_secpercyl = 1024;
    lp->d_secperunit = sc->nsect;
    lp->d_ncylinders = lp->d_secperunit / lp->d_secpercyl;
    return 0;
}

int mdioctl(specinfo* dev, u_long cmd, caddr_t data, int flags, proc* p) {
    if (md_debug)
        printf("mdioctl(%s %lx %p %x %p)\n", devtoname(dev), cmd, static_cast<void*>(data), flags,
               static_cast<void*>(p));
    return ENOIOCTL;
}

void mdstrategy(buf* bp) {
    auto* sc = static_cast<md_s*>(bp->b_dev->si_drv1);
    if (md_debug > 1)
        printf("mdstrategy(%p) %s %lx, %d, %ld, %p)\n", static_cast<void*>(bp), devtoname(bp->b_dev),
               u_long{bp->b_flags}, static_cast<int>(bp->b_blkno), bp->b_bcount / 512,
               static_cast<void*>(bp->b_data));
    bufqdisksort(&sc->queue, bp);
    if (sc->busy) return;  // the running call serves it
    sc->busy = 1;
    while (buf* next = bufq_take_first(&sc->queue)) {
        devstat_start_transaction(&sc->stats);
        if (sc->type == md_type::preload) serve_preload(sc, next);
        else serve_malloc(sc, next);
        next->b_resid = 0;
        devstat_end_transaction_buf(&sc->stats, next);
        biodone(next);
    }
    sc->busy = 0;
}

void md_drvinit(void*) {
    for (caddr_t mod = preload_search_next_name(nullptr); mod != nullptr; mod = preload_search_next_name(mod)) {
        const char* name = preload_search_info(mod, MODINFO_NAME);
        const char* type = preload_search_info(mod, MODINFO_TYPE);
        if (name == nullptr || type == nullptr) continue;
        if (strcmp(type, "md_image") != 0 && strcmp(type, "mfs_root") != 0) continue;
        caddr_t addr = preload_search_info(mod, MODINFO_ADDR);
        caddr_t size = preload_search_info(mod, MODINFO_SIZE);
        if (addr == nullptr || size == nullptr) continue;
        auto* image = *reinterpret_cast<uint8_t**>(addr);
        size_t len = *reinterpret_cast<uint32_t*>(size);
        printf("md%d: Preloaded image <%s> %d bytes at %p\n", mdunits, name, static_cast<int>(len),
               static_cast<void*>(image));
        (void)mdcreate_preload(image, len);
    }
    printf("md%d: Malloc disk\n", mdunits);
    (void)mdcreate_malloc();
}
SYSINIT(mddev, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE + MD_MAJOR, md_drvinit, nullptr);

}  // namespace rk
