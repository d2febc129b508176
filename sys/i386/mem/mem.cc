// The memory devices' switch and its machine side: opens and closes with their privilege
// rules, the ioctls, mappings, and the windows through which mmrw reaches physical memory,
// kernel memory and the BIOS flash. Process context; one processor.
#include "i386/mem/mem.h"

#include "chassis/crv_re.h"
#include "i386/base/cpufunc.h"
#include "i386/intr/icu.h"
#include "i386/mem/mem_range.h"
#include "i386/pmap/pmap.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vm/map/vm_map.h"
#include "vm/vm_kern.h"

namespace rk {

namespace {

int biosopen;  // opens of "bios": 0 or 1
mem_entropy_hooks entropy;

int mmopen(specinfo* dev, int flags, int, proc* p);
int mmclose(specinfo* dev, int flags, int, proc* p);
int mmioctl(specinfo* dev, u_long cmd, caddr_t data, int flags, proc* p);
int mmpoll(specinfo* dev, int events, proc* p);
int memmmap(specinfo* dev, vm_offset_t offset, int prot);

cdevsw mem_cdevsw = {
    mmopen, mmclose, mmrw, mmrw, mmioctl, mmpoll, memmmap, nostrategy,
    "mem", CDEV_MAJOR_MEM, nodump, nopsize, D_MEM, -1,
};

// Opens that raise the process to I/O privilege: the superuser's, at securelevel 0 or below.
int io_privilege_check(proc* p) {
    if (int error = suser(p); error != 0) return error;
    return securelevel > 0 ? EPERM : 0;
}

int bios_open(proc* p) {
    if (int error = io_privilege_check(p); error != 0) return error;
    if (biosopen != 0) return EBUSY;
    if (mem_md.bios == nullptr) {
        mem_md.bios = static_cast<uint8_t*>(pmap_mapdev(BIOS_WINDOW_BASE, BIOS_WINDOW_MAX_MOVE));
        if (mem_md.bios == nullptr) return ENXIO;
    }
    if (int error = bios_flash_write_enable(crv_re_type, true); error != 0) return error;
    biosopen = 1;
    mem_iopl_grant(p->p_md_regs);
    return 0;
}

int mmopen(specinfo* dev, int flags, int, proc* p) {
    switch (minor(dev)) {
    case MEM_MINOR_BIOS: return bios_open(p);
    case MEM_MINOR_IO:
        if (int error = io_privilege_check(p); error != 0) return error;
        mem_iopl_grant(p->p_md_regs);
        return 0;
    case MEM_MINOR_MEM:
    case MEM_MINOR_KMEM: return (flags & FWRITE) && securelevel > 0 ? EPERM : 0;
    default: return 0;
    }
}

int mmclose(specinfo* dev, int, int, proc* p) {
    switch (minor(dev)) {
    case MEM_MINOR_BIOS:
        (void)bios_flash_write_enable(crv_re_type, false);
        biosopen = 0;
        [[fallthrough]];
    case MEM_MINOR_IO:
        if (p != nullptr) mem_iopl_revoke(p->p_md_regs);
        return 0;
    default: return 0;
    }
}

int random_ioctl(u_long cmd, caddr_t data, proc* p) {
    if (cmd != RANDOM_SETIRQ && cmd != RANDOM_CLEARIRQ && cmd != RANDOM_RETURNIRQ) return ENOTTY;
    if (int error = suser(p); error != 0) return error;
    if (cmd == RANDOM_RETURNIRQ) {
        *reinterpret_cast<uint16_t*>(data) = entropy.mask;
        return 0;
    }
    int line = *reinterpret_cast<int16_t*>(data);
    IntrDisabled off;
    if (cmd == RANDOM_SETIRQ) return entropy_hook(&entropy, line, intr_handler, intr_unit, add_interrupt_randomness);
    return entropy_unhook(&entropy, line, intr_handler, intr_unit);
}

int mmioctl(specinfo* dev, u_long cmd, caddr_t data, int flags, proc* p) {
    switch (minor(dev)) {
    case MEM_MINOR_MEM: return mem_range_ioctl(cmd, data, flags, p);
    case MEM_MINOR_RANDOM:
    case MEM_MINOR_URANDOM: return random_ioctl(cmd, data, p);
    default: return ENODEV;
    }
}

int mmpoll(specinfo* dev, int events, proc* p) {
    if (minor(dev) == MEM_MINOR_RANDOM) return random_poll(dev2udev(dev), events, p);
    return seltrue(dev, events, p);
}

// A kernel page mapped in the kernel's page tables (a 4 MB page counts).
bool kva_mapped(vm_offset_t va) {
    uint32_t* pte = pmap_pte(kernel_pmap, va);
    return pte != nullptr && (*pte & PG_V) != 0;
}

int memmmap(specinfo* dev, vm_offset_t offset, int) {
    switch (minor(dev)) {
    case MEM_MINOR_MEM: return static_cast<int>(offset >> PAGE_SHIFT);
    case MEM_MINOR_KMEM:
        // Unmapped or outside the kernel: no page, rather than physical page 0.
        if (!kmem_range_ok(offset, 1) || !kva_mapped(offset)) return -1;
        return static_cast<int>(pmap_kextract(offset) >> PAGE_SHIFT);
    default: return -1;
    }
}

int phys_move(uio* uio, vm_paddr_t pa, size_t n) {
    pmap_kenter(ptvmmap, pa & ~PAGE_MASK);
    pmap_invalidate_page(kernel_pmap, ptvmmap);
    int error = uiomove(reinterpret_cast<void*>(ptvmmap + (pa & PAGE_MASK)), static_cast<int>(n), uio);
    pmap_kremove(ptvmmap);
    return error;
}

int kmem_move(uio* uio, vm_offset_t va, size_t n) {
    vm_offset_t start = trunc_page(va);
    vm_offset_t end = round_page(va + n);
    for (vm_offset_t page = start; page < end; page += PAGE_SIZE)
        if (!kva_mapped(page)) return EFAULT;
    vm_prot_t prot = uio->uio_rw == UIO_READ ? VM_PROT_READ : VM_PROT_WRITE;
    if (!kernacc(reinterpret_cast<void*>(va), n, prot)) return EFAULT;
    return uiomove(reinterpret_cast<void*>(va), static_cast<int>(n), uio);
}

void mem_drvinit(void*) {
    if (cdevsw_add(&mem_cdevsw) != 0) return;
    mem_md.phys = phys_move;
    mem_md.kmem = kmem_move;
    make_dev(&mem_cdevsw, MEM_MINOR_MEM, UID_ROOT, GID_KMEM, 0640, "mem");
    make_dev(&mem_cdevsw, MEM_MINOR_KMEM, UID_ROOT, GID_KMEM, 0640, "kmem");
    make_dev(&mem_cdevsw, MEM_MINOR_NULL, UID_ROOT, GID_WHEEL, 0666, "null");
    make_dev(&mem_cdevsw, MEM_MINOR_RANDOM, UID_ROOT, GID_WHEEL, 0644, "random");
    make_dev(&mem_cdevsw, MEM_MINOR_URANDOM, UID_ROOT, GID_WHEEL, 0644, "urandom");
    make_dev(&mem_cdevsw, MEM_MINOR_ZERO, UID_ROOT, GID_WHEEL, 0666, "zero");
    make_dev(&mem_cdevsw, MEM_MINOR_IO, UID_ROOT, GID_WHEEL, 0600, "io");
    make_dev(&mem_cdevsw, MEM_MINOR_BIOS, UID_ROOT, GID_WHEEL, 0600, "bios");
    if (mem_range_sc.mr_op != nullptr) mem_range_sc.mr_op->init(&mem_range_sc);
}
SYSINIT(mem, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE + CDEV_MAJOR_MEM, mem_drvinit, nullptr);

}  // namespace

}  // namespace rk
