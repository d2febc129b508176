// A dump device in memory for the tests of the dump path itself: one partition of `blocks`
// 512-byte blocks held in physical memory the kernel does not use, so a dump never copies the
// device into itself. The dump slot copies pages through the crash-dump window at splhigh.
// Shared by the host tests and the kernel's shutdown scenario.
#pragma once

#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/shutdown/shutdown.h"
#include "kern/systm.h"
#include "machine/pmap.h"
#include "tty/cons.h"
#include "vm/page/vm_page.h"

namespace rk::memdump {

constexpr int MEMDUMP_MAJOR = 250;

struct device_state {
    vm_paddr_t base;
    u_int blocks;
};
inline device_state md0;

constexpr int kSrcWindow = 0, kDstWindow = 1;
constexpr u_int kPagesBetweenKeyChecks = 256;

inline uint8_t* window(vm_paddr_t pa, int i) {
    return reinterpret_cast<uint8_t*>(pmap_kenter_temporary(pa, i) + static_cast<vm_offset_t>(i) * PAGE_SIZE);
}

inline int psize(specinfo*) { return static_cast<int>(md0.blocks); }

inline int dump(specinfo*) {
    if (dumplo < 0 || dumplo + static_cast<long>(dumpsize) * BLOCKS_PER_PAGE > static_cast<long>(md0.blocks))
        return EINVAL;
    vm_paddr_t pa = 0;
    for (u_int i = 0; i < dumpsize; i++) {
        pa = dump_all ? static_cast<vm_paddr_t>(i) * PAGE_SIZE
                      : next_addr_to_dump(static_cast<int>(i), i == 0 ? 0 : pa + PAGE_SIZE);
        vm_paddr_t dst = md0.base + static_cast<vm_paddr_t>(dumplo + static_cast<long>(i) * BLOCKS_PER_PAGE) * DEV_BSIZE;
        memcpy(window(dst, kDstWindow), window(pa, kSrcWindow), PAGE_SIZE);
        if (i % kPagesBetweenKeyChecks == kPagesBetweenKeyChecks - 1 && cncheckc() != -1) return EINTR;
    }
    return 0;
}

inline cdevsw sw = {
    .d_name = "mddump",
    .d_maj = MEMDUMP_MAJOR,
    .d_dump = dump,
    .d_psize = psize,
    .d_bmaj = -1,
};

// Makes "mddump0" over physical [base, base + blocks * 512), a dump partition.
inline specinfo* attach(vm_paddr_t base, u_int blocks) {
    md0 = {base, blocks};
    if (cdevsw_table[MEMDUMP_MAJOR] != &sw && cdevsw_add(&sw) != 0) return nullptr;
    specinfo* dev = make_dev(&sw, 0, UID_ROOT, GID_WHEEL, 0600, "mddump0");
    dev->si_flags |= SI_DUMP_PART;
    return dev;
}

// Copies len bytes from block blkno of the device; EINVAL past its end.
[[nodiscard]] inline int read(specinfo*, long blkno, void* dst, size_t len) {
    if (blkno < 0 || static_cast<u_long>(blkno) * DEV_BSIZE + len > static_cast<u_long>(md0.blocks) * DEV_BSIZE)
        return EINVAL;
    auto* out = static_cast<uint8_t*>(dst);
    vm_paddr_t pa = md0.base + static_cast<vm_paddr_t>(blkno) * DEV_BSIZE;
    while (len > 0) {
        size_t off = pa % PAGE_SIZE, n = min<size_t>(len, PAGE_SIZE - off);
        memcpy(out, window(pa - off, kDstWindow) + off, n);
        out += n;
        pa += n;
        len -= n;
    }
    return 0;
}

}  // namespace rk::memdump
