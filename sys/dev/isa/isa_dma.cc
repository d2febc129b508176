// The two i8237 DMA controllers: channels 0-3 move bytes (ports 0x00-0x0f), channels 4-7
// words (ports 0xc0-0xdf); a buffer the controller cannot reach (above 16 MB, not contiguous,
// across a 64 KB or 128 KB block) goes through the channel's bounce buffer.
#include "dev/isa/isavar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "machine/busdma.h"

namespace rk {

isa_dma_port_ops isa_dma_ports;

namespace {

constexpr u_int DMA1_SMSK = 0x0a, DMA1_MODE = 0x0b, DMA1_FFC = 0x0c;
constexpr u_int DMA2_CHN = 0xc0, DMA2_SMSK = 0xd4, DMA2_MODE = 0xd6, DMA2_FFC = 0xd8;
constexpr u_int dmapageport[8] = {0x87, 0x83, 0x81, 0x82, 0x8f, 0x8b, 0x89, 0x8a};
constexpr uint8_t DMA37MD_SINGLE = 0x40, DMA37MD_CASCADE = 0xc0, DMA37MD_AUTO = 0x50, DMA37MD_WRITE = 0x04,
                  DMA37MD_READ = 0x08, DMA37SM_SET = 0x04;
constexpr vm_paddr_t ISA_DMA_LIMIT = 16u << 20;

// The boot's own structures can fill the first 16 MB of a larger machine before any driver
// attaches: a pool is taken there first thing after the VM starts, for the bounce buffers.
constexpr u_int ISA_DMA_POOL_SIZE = 32 * 1024;
caddr_t dma_pool;
u_int dma_pool_used;

uint8_t dma_inuse, dma_busy, dma_auto_mode, dma_bounced;
caddr_t dma_bouncebuf[8];
u_int dma_bouncebufsize[8];

bool valid_chan(int chan) { return chan >= 0 && chan < 8; }
void out(u_int port, uint8_t v) { isa_dma_ports.out8(port, v); }
uint8_t in(u_int port) { return isa_dma_ports.in8(port); }

vm_paddr_t phys_of(caddr_t va) {
    return busdma_kvtop(static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(va)));
}

void mask_channel(int chan) {
    if (chan < 4) out(DMA1_SMSK, static_cast<uint8_t>(chan | DMA37SM_SET));
    else out(DMA2_SMSK, static_cast<uint8_t>((chan & 3) | DMA37SM_SET));
}

// A piece of the pool that stays inside one block of the channel's controller.
caddr_t pool_take(u_int size, u_int block) {
    if (dma_pool == nullptr) return nullptr;
    u_int start = (dma_pool_used + 15) & ~15u;
    const vm_paddr_t phys = busdma_kvtop(reinterpret_cast<vm_offset_t>(dma_pool));
    if ((phys + start) / block != (phys + start + size - 1) / block) start = static_cast<u_int>(
        (phys + start + size - 1) / block * block - phys);
    if (size == 0 || start > ISA_DMA_POOL_SIZE || size > ISA_DMA_POOL_SIZE - start) return nullptr;
    dma_pool_used = start + size;
    return dma_pool + start;
}

}  // namespace

void isa_dma_reserve() {
    if (dma_pool != nullptr) return;
    dma_pool = static_cast<caddr_t>(busdma_contig_alloc(ISA_DMA_POOL_SIZE, M_NOWAIT, ISA_DMA_LIMIT - 1,
                                                        ISA_DMA_POOL_SIZE, 0x10000));
    dma_pool_used = 0;
}

void isa_dmainit(int chan, u_int bouncebufsize) {
    if (!valid_chan(chan)) panic("isa_dmainit: channel out of range");
    dma_bouncebufsize[chan] = bouncebufsize;
    auto* buf = static_cast<caddr_t>(malloc(bouncebufsize, M_DEVBUF, M_NOWAIT));
    if (buf != nullptr && isa_dmarangecheck(buf, bouncebufsize, chan) == 0) {
        dma_bouncebuf[chan] = buf;
        return;
    }
    if (buf != nullptr) free(buf, M_DEVBUF);
    buf = pool_take(bouncebufsize, chan & 4 ? 0x20000 : 0x10000);
    if (buf != nullptr) {
        dma_bouncebuf[chan] = buf;
        return;
    }
    buf = static_cast<caddr_t>(busdma_contig_alloc(bouncebufsize, M_NOWAIT, ISA_DMA_LIMIT - 1, 1,
                                                   chan & 4 ? 0x20000 : 0x10000));
    if (buf == nullptr) printf("isa_dmainit(%d, %d) failed\n", chan, bouncebufsize);
    dma_bouncebuf[chan] = buf;
}

int isa_dma_acquire(int chan) {
    if (!valid_chan(chan)) return EINVAL;
    if (dma_inuse & (1 << chan)) {
        printf("isa_dma_acquire: channel %d already in use\n", chan);
        return EBUSY;
    }
    dma_inuse |= static_cast<uint8_t>(1 << chan);
    dma_auto_mode &= static_cast<uint8_t>(~(1 << chan));
    return 0;
}

void isa_dma_release(int chan) {
    if (!valid_chan(chan)) return;
    const auto bit = static_cast<uint8_t>(~(1 << chan));
    dma_busy &= bit;
    dma_inuse &= bit;
    dma_auto_mode &= bit;
}

void isa_dmacascade(int chan) {
    if (!valid_chan(chan)) return;
    if (chan < 4) {
        out(DMA1_MODE, static_cast<uint8_t>(DMA37MD_CASCADE | chan));
        out(DMA1_SMSK, static_cast<uint8_t>(chan));
    } else {
        out(DMA2_MODE, static_cast<uint8_t>(DMA37MD_CASCADE | (chan & 3)));
        out(DMA2_SMSK, static_cast<uint8_t>(chan & 3));
    }
}

int isa_dmarangecheck(caddr_t va, u_int length, int chan) {
    const vm_offset_t start = reinterpret_cast<uintptr_t>(va);
    const vm_offset_t endva = round_page(start + length);
    const vm_paddr_t block = chan & 4 ? 0x20000 : 0x10000;
    vm_paddr_t priorpage = 0, first = 0;
    for (vm_offset_t p = start; p < endva; p = trunc_page(p) + PAGE_SIZE) {
        vm_paddr_t phys = trunc_page(busdma_kvtop(p));
        if (phys == 0) panic("isa_dmacheck: no physical page present");
        if (phys >= ISA_DMA_LIMIT) return 1;
        if (priorpage != 0) {
            if (priorpage + PAGE_SIZE != phys) return 1;
            if (first / block != phys / block) return 1;
        } else {
            first = phys;
        }
        priorpage = phys;
    }
    return 0;
}

void isa_dmastart(int flags, caddr_t addr, u_int nbytes, int chan) {
    if (!valid_chan(chan)) panic("isa_dmastart: channel out of range");
    dma_busy |= static_cast<uint8_t>(1 << chan);
    if (isa_dmarangecheck(addr, nbytes, chan)) {
        if (dma_bouncebuf[chan] == nullptr || dma_bouncebufsize[chan] < nbytes)
            panic("isa_dmastart: bad bounce buffer");
        dma_bounced |= static_cast<uint8_t>(1 << chan);
        if (!(flags & ISADMA_READ)) memcpy(dma_bouncebuf[chan], addr, nbytes);
        addr = dma_bouncebuf[chan];
    }
    const auto phys = static_cast<uint32_t>(phys_of(addr));
    if (flags & ISADMA_RAW) dma_auto_mode |= static_cast<uint8_t>(1 << chan);
    else dma_auto_mode &= static_cast<uint8_t>(~(1 << chan));
    uint8_t mode = (flags & ISADMA_RAW) ? DMA37MD_AUTO : DMA37MD_SINGLE;
    mode |= (flags & ISADMA_READ) ? DMA37MD_WRITE : DMA37MD_READ;
    mode = static_cast<uint8_t>(mode | (chan & 3));
    if (chan < 4) {
        const auto port = static_cast<u_int>(chan) * 2;
        out(DMA1_MODE, mode);
        out(DMA1_FFC, 0);
        out(port, static_cast<uint8_t>(phys));
        out(port, static_cast<uint8_t>(phys >> 8));
        out(dmapageport[chan], static_cast<uint8_t>(phys >> 16));
        out(port + 1, static_cast<uint8_t>(nbytes - 1));
        out(port + 1, static_cast<uint8_t>((nbytes - 1) >> 8));
        out(DMA1_SMSK, static_cast<uint8_t>(chan));
    } else {
        const u_int port = DMA2_CHN + 4u * static_cast<u_int>(chan & 3);
        const uint32_t words = nbytes >> 1;
        out(DMA2_MODE, mode);
        out(DMA2_FFC, 0);
        out(port, static_cast<uint8_t>(phys >> 1));
        out(port, static_cast<uint8_t>(phys >> 9));
        out(dmapageport[chan], static_cast<uint8_t>(phys >> 16));
        out(port + 2, static_cast<uint8_t>(words - 1));
        out(port + 2, static_cast<uint8_t>((words - 1) >> 8));
        out(DMA2_SMSK, static_cast<uint8_t>(chan & 3));
    }
}

void isa_dmadone(int flags, caddr_t addr, int nbytes, int chan) {
    if (!valid_chan(chan)) return;
    const auto bit = static_cast<uint8_t>(1 << chan);
    if (!((dma_busy | dma_auto_mode) & bit)) printf("isa_dmadone: channel %d not busy\n", chan);
    if (!(dma_auto_mode & bit)) mask_channel(chan);
    if (dma_bounced & bit) {
        if ((flags & ISADMA_READ) && nbytes > 0)
            memcpy(addr, dma_bouncebuf[chan], static_cast<size_t>(nbytes));
        dma_bounced &= static_cast<uint8_t>(~bit);
    }
    dma_busy &= static_cast<uint8_t>(~bit);
}

int isa_dmastatus(int chan) {
    if (!valid_chan(chan)) return -1;
    const auto bit = static_cast<uint8_t>(1 << chan);
    if (!(dma_inuse & bit)) {
        printf("isa_dmastatus: channel %d not active\n", chan);
        return -1;
    }
    if (!((dma_busy | dma_auto_mode) & bit)) {
        printf("chan %d not busy\n", chan);
        return -2;
    }
    const u_int ffport = chan < 4 ? DMA1_FFC : DMA2_FFC;
    const u_int waport = chan < 4 ? static_cast<u_int>(chan) * 2 + 1 : DMA2_CHN + 4u * static_cast<u_int>(chan & 3) + 2;
    intrmask_t s = splhigh();
    out(ffport, 0);
    uint8_t low1 = in(waport), high1 = in(waport);
    uint8_t low2 = in(waport), high2 = in(waport);
    splx(s);
    // The count may have rolled between the two bytes of the first read.
    uint32_t cnt = low1 < low2 ? static_cast<uint32_t>(high2 << 8 | low2) : static_cast<uint32_t>(high1 << 8 | low1);
    cnt = (cnt + 1) & 0xffff;
    if (chan >= 4) cnt <<= 1;
    return static_cast<int>(cnt);
}

int isa_dmastop(int chan) {
    if (!valid_chan(chan)) return -1;
    const auto bit = static_cast<uint8_t>(1 << chan);
    if (!(dma_inuse & bit)) printf("isa_dmastop: channel %d not acquired\n", chan);
    if (!((dma_busy | dma_auto_mode) & bit)) {
        printf("chan %d not busy\n", chan);
        return -2;
    }
    mask_channel(chan);
    return isa_dmastatus(chan);
}

namespace {
void isa_dma_reserve_init(void*) { isa_dma_reserve(); }
SYSINIT(isa_dma_reserve, STARTUP_VM, STARTUP_ORDER_SECOND, isa_dma_reserve_init, nullptr);
}  // namespace

}  // namespace rk
