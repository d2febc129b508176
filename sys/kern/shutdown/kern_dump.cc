// The crash dump and the reboot record at the end of the dump partition: a selective dump is
// the bitmap pages, the chosen pages in frame order and the header page last; a full dump is
// memory from address 0. Runs at splhigh on the shutdown path, with the disk polled.
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/kernel.h"
#include "kern/shutdown/shutdown.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "machine/pmap.h"
#include "vm/page/vm_page.h"

namespace rk {

int dodump = 1;
int dump_all;
dev_t dumpdev = NOUDEV;
dev_t dumpdev_conf = NOUDEV;
long dumplo;
long dump_psize;
u_int dumpsize;
int dumping;

static dumphdr* dump_header() { return reinterpret_cast<dumphdr*>(dump_meta); }

u_int dump_bitmap_pages() { return (4 * dump_map_size + PAGE_SIZE) / PAGE_SIZE; }

static bool full_dump() { return dump_all || dump_psize == 0; }

static cdevsw* dump_switch(specinfo* dev) { return dev != nullptr ? devsw(dev) : nullptr; }

int pre_dump_checks() {
    if (!dodump || dumpdev == NOUDEV) return 0;
    cdevsw* sw = dump_switch(udev2dev(dumpdev, UDEV_CHR));
    return sw != nullptr && sw->d_dump != nullptr;
}

// The error texts both writers share; the reboot record knows fewer of them.
static bool print_dump_error(int error, bool reboot_record) {
    const char* why = nullptr;
    switch (error) {
        case EINTR: why = "aborted from console\n"; break;
        case EIO: why = "i/o error\n"; break;
        case ENXIO: why = "device bad\n"; break;
        case EFAULT: why = "device not ready\n"; break;
        case EINVAL: why = "area improper\n"; break;
        case ENODEV: why = reboot_record ? nullptr : "device doesn't support a dump routine\n"; break;
        default: break;
    }
    if (why == nullptr && reboot_record) return false;
    printf("failed, reason: ");
    if (why != nullptr) printf("%s", why);
    else printf("unknown, error = %d\n", error);
    return true;
}

static void copy_text(char* dst, const char* src) {
    strlcpy(dst, src != nullptr ? src : "", DUMP_TEXT_LEN);
    dst[DUMP_TEXT_LEN - 1] = '\0';
}

static void fill_header(u_int bitmap_pages, u_int data_pages) {
    dumphdr* h = dump_header();
    bzero(h, sizeof *h);
    h->dh_dev = dumpdev;
    h->dh_dumplo = static_cast<uint32_t>(dumplo);
    timeval tv;
    getmicrotime(&tv);
    h->dh_time_sec = static_cast<uint32_t>(tv.tv_sec);
    h->dh_time_usec = static_cast<uint32_t>(tv.tv_usec);
    h->dh_dumpsize = dumpsize;
    h->dh_bitmap_pages = bitmap_pages;
    h->dh_map_words = dump_map_size;
    h->dh_data_pages = data_pages;
    copy_text(h->dh_version, version);
    copy_text(h->dh_panic, panicstr);
    h->dh_magic = DUMP_MAGIC;
}

// Sizes the dump; EINVAL when it does not fit the partition (it would start before it).
static int size_dump() {
    if (full_dump()) {
        dumpsize = Maxmem;
        printf("\nFull dump\n");
        if (dump_psize != 0 && dumplo + static_cast<long>(dumpsize) * BLOCKS_PER_PAGE > dump_psize)
            return EINVAL;
        return 0;
    }
    u_int data_pages = pmap_compute_pages_to_dump();
    u_int bitmap_pages = dump_bitmap_pages();
    dumpsize = data_pages + bitmap_pages + 1;
    printf("\nSelective dump\n");
    if (static_cast<long>(dumpsize) > dump_psize / BLOCKS_PER_PAGE) return EINVAL;
    dumplo = dump_psize - static_cast<long>(dumpsize) * BLOCKS_PER_PAGE;
    fill_header(bitmap_pages, data_pages);
    return 0;
}

void dumpsys() {
    savectx(&dumppcb);
    if (dumping++ != 0) {
        printf("Dump already in progress, bailing...\n");
        return;
    }
    if (!pre_dump_checks()) return;
    specinfo* dev = udev2dev(dumpdev, UDEV_CHR);
    int error = size_dump();
    if (error == 0) {
        printf("\ndumping to dev %s, offset %ld\n", devtoname(dev), dumplo);
        error = dump_switch(dev)->d_dump(dev);
    }
    if (error == 0) printf("succeeded\n");
    else print_dump_error(error, false);
}

void mark_shutdown() {
    if (!pre_dump_checks() || full_dump()) return;
    if (dump_psize < BLOCKS_PER_PAGE) return;  // not even the record fits
    dumphdr* h = dump_header();
    bzero(h, sizeof *h);
    h->dh_magic = REBOOT_MAGIC;
    dumpsize = 1;
    dumplo = dump_psize - BLOCKS_PER_PAGE;
    specinfo* dev = udev2dev(dumpdev, UDEV_CHR);
    int error = dump_switch(dev)->d_dump(dev);
    if (error == 0) return;
    print_dump_error(error, true);
    printf("Could not write reboot record!\n");
}

// The next set bit of the bitmap at or after frame `from`; 0 when none is left below Maxmem.
static vm_paddr_t next_dumped_frame(u_int from) {
    for (u_int f = from; f < Maxmem; f++)
        if (dump_map[f / 32] & (1u << (f % 32))) return static_cast<vm_paddr_t>(f) * PAGE_SIZE;
    return 0;
}

vm_paddr_t next_addr_to_dump(int index, vm_paddr_t next) {
    u_int bitmap_pages = dump_bitmap_pages();
    u_int i = static_cast<u_int>(index);
    if (dumpsize == 1 || i + 1 >= dumpsize) return pmap_kextract(dump_meta);
    if (next == 0 && i == 0) return pmap_kextract(reinterpret_cast<vm_offset_t>(dump_map));
    if (i < bitmap_pages)
        return pmap_kextract(reinterpret_cast<vm_offset_t>(dump_map) + i * PAGE_SIZE);
    if (i == bitmap_pages) return next_dumped_frame(0);
    return next_dumped_frame(static_cast<u_int>(next / PAGE_SIZE));
}

int setdumpdev(dev_t dev) {
    if (dev == NOUDEV) {
        dumpdev = NOUDEV;
        return 0;
    }
    specinfo* sd = udev2dev(dev, UDEV_CHR);
    cdevsw* sw = dump_switch(sd);
    if (sw == nullptr || sw->d_psize == nullptr) return ENXIO;
    // Only a swap or dump partition may be overwritten by a dump.
    if (!(sd->si_flags & SI_DUMP_PART)) return ENXIO;
    int size = sw->d_psize(sd);
    if (size == -1) return ENXIO;
    dumpdev = dev;
    dumplo = 0;
    dump_psize = size;
    return 0;
}

static void dump_conf(void*) {
    if (setdumpdev(dumpdev_conf) != 0) dumpdev = NOUDEV;
}
SYSINIT(dump_conf, STARTUP_DUMP_CONF, STARTUP_ORDER_FIRST, dump_conf, nullptr);

int sysctl_kern_dumpdev(proc* p, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) {
    if (oldp != nullptr) {
        if (*oldlenp < sizeof(dev_t)) return ENOMEM;
        memcpy(oldp, &dumpdev, sizeof(dev_t));
    }
    if (oldlenp != nullptr) *oldlenp = sizeof(dev_t);
    if (newp == nullptr) return 0;
    if (p != nullptr) {
        if (int error = suser(p)) return error;
    }
    if (newlen != sizeof(dev_t)) return EINVAL;
    dev_t dev;
    memcpy(&dev, newp, sizeof dev);
    return setdumpdev(dev);
}

}  // namespace rk
