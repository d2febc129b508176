// Reads and writes of the memory devices: the vector walk, null, zero and the random devices
// here; physical and kernel memory through the machine layer's windows (mem_md). Process
// context.
#include "i386/mem/mem.h"

#include "kern/errno.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/support/malloc.h"
#include "kern/support/random.h"
#include "kern/systm.h"

namespace rk {

mem_md_ops mem_md;

bool kmem_range_ok(off_t off, size_t len) {
    if (off < 0 || static_cast<uint64_t>(off) >= KMEM_HIGH) return false;
    constexpr uint64_t mask = PAGE_MASK;
    uint64_t start = static_cast<uint64_t>(off) & ~mask;
    uint64_t end = (static_cast<uint64_t>(off) + len + mask) & ~mask;
    return start >= KMEM_LOW && end <= KMEM_HIGH && end > start;
}

size_t mem_phys_chunk(off_t pa, const void* ubase, size_t len) {
    size_t to_page_end = PAGE_SIZE - static_cast<size_t>(pa & PAGE_MASK);
    size_t to_buf_end = PAGE_SIZE - (reinterpret_cast<uintptr_t>(ubase) & PAGE_MASK);
    return min(min(to_page_end, to_buf_end), len);
}

size_t bios_window_chunk(off_t off, int resid) {
    if (off < 0 || off >= static_cast<off_t>(BIOS_WINDOW_SIZE) || resid <= 0) return 0;
    size_t n = min<size_t>(static_cast<size_t>(resid), BIOS_WINDOW_MAX_MOVE);
    return min<size_t>(n, BIOS_WINDOW_SIZE - static_cast<size_t>(off));
}

namespace {

// A vector consumed without moving data: a write to a sink.
void consume(uio* uio, iovec* iov) {
    size_t n = iov->iov_len;
    iov->iov_base = static_cast<char*>(iov->iov_base) + n;
    iov->iov_len = 0;
    uio->uio_offset += static_cast<off_t>(n);
    uio->uio_resid -= static_cast<int>(n);
}

// The page reads of zero copy from: in the kernel's image, so that no allocation made on a
// first read looks like a leak.
alignas(MEM_CHUNK) const uint8_t zero_page[MEM_CHUNK] = {};

// Physical memory: any address of the 32-bit space; past it nothing is there to reach.
int rw_mem(uio* uio, iovec* iov) {
    if (uio->uio_offset < 0) return EINVAL;
    if (static_cast<uint64_t>(uio->uio_offset) > 0xffffffffull) return EFAULT;
    if (mem_md.phys == nullptr) return ENXIO;
    size_t n = mem_phys_chunk(uio->uio_offset, iov->iov_base, iov->iov_len);
    return mem_md.phys(uio, static_cast<vm_paddr_t>(uio->uio_offset), n);
}

int rw_kmem(uio* uio, iovec* iov) {
    if (!kmem_range_ok(uio->uio_offset, iov->iov_len)) return EFAULT;
    if (mem_md.kmem == nullptr) return ENXIO;
    return mem_md.kmem(uio, static_cast<vm_offset_t>(uio->uio_offset), iov->iov_len);
}

int rw_bios(uio* uio) {
    size_t n = bios_window_chunk(uio->uio_offset, uio->uio_resid);
    if (n == 0) return -1;  // end of file
    if (mem_md.bios == nullptr) return ENXIO;
    return uiomove(mem_md.bios + uio->uio_offset, static_cast<int>(n), uio);
}

// One page of random bytes per call, freed at its end; -1 once the source yields nothing.
int read_random_vec(uio* uio, iovec* iov, uint8_t** page, bool unlimited) {
    if (unlimited && uio->uio_procp != nullptr && CURSIG(uio->uio_procp) != 0) {
        int error = tsleep(&random_state, PZERO | PCATCH, "urand", 1);
        if (error != 0 && error != EWOULDBLOCK) return error;
    }
    if (*page == nullptr) *page = static_cast<uint8_t*>(malloc(MEM_CHUNK, M_TEMP, M_WAITOK));
    u_int want = static_cast<u_int>(min<size_t>(iov->iov_len, MEM_CHUNK));
    u_int got = unlimited ? read_random_unlimited(*page, want) : read_random(*page, want);
    if (got == 0) return -1;
    return uiomove(*page, static_cast<int>(got), uio);
}

int rw_vector(int mnr, uio* uio, iovec* iov, uint8_t** page) {
    bool writing = uio->uio_rw == UIO_WRITE;
    switch (mnr) {
    case MEM_MINOR_MEM: return rw_mem(uio, iov);
    case MEM_MINOR_KMEM: return rw_kmem(uio, iov);
    case MEM_MINOR_BIOS: return rw_bios(uio);
    case MEM_MINOR_NULL:
        if (!writing) return -1;
        consume(uio, iov);
        return 0;
    case MEM_MINOR_ZERO:
        if (writing) {
            consume(uio, iov);
            return 0;
        }
        // A read never writes through the page.
        return uiomove(const_cast<uint8_t*>(zero_page), static_cast<int>(min<size_t>(iov->iov_len, MEM_CHUNK)), uio);
    case MEM_MINOR_RANDOM:
    case MEM_MINOR_URANDOM:
        if (writing) {
            consume(uio, iov);
            return 0;
        }
        return read_random_vec(uio, iov, page, mnr == MEM_MINOR_URANDOM);
    default: return ENXIO;
    }
}

}  // namespace

int mmrw(specinfo* dev, uio* uio, int) {
    uint8_t* page = nullptr;
    int error = 0;
    int mnr = minor(dev);
    while (uio->uio_resid > 0 && error == 0) {
        if (uio->uio_iovcnt <= 0) panic("mmrw");
        iovec* iov = uio->uio_iov;
        if (iov->iov_len == 0) {
            uio->uio_iov++;
            uio->uio_iovcnt--;
            continue;
        }
        error = rw_vector(mnr, uio, iov, &page);
    }
    if (page != nullptr) free(page, M_TEMP);
    return error < 0 ? 0 : error;  // -1: end of file
}

bool iszerodev(specinfo* dev) { return major(dev) == CDEV_MAJOR_MEM && minor(dev) == MEM_MINOR_ZERO; }

}  // namespace rk
