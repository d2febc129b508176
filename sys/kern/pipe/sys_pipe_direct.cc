// Direct pipe writes: the writer's pages are wired and mapped into the kernel, the reader
// copies from that mapping, and the writer sleeps until the reader has drained it. A writer
// woken by a signal before the reader finished copies the rest into the buffer, so nothing
// it reported written is lost. Process context; the pipe record is the wait channel.
#include "kern/fd/uio.h"
#include "kern/pipe/pipe.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/systm.h"
#include "machine/md_proc.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"
#include "vm/vm_pmap.h"

namespace rk {

namespace {

constexpr int PDIRECT = 16 | PCATCH;  // sleeps of a direct write

void unwire(vm_page** ms, int n) {
    for (int i = 0; i < n; i++) vm_page_unwire(ms[i], 1);
}

// Wires and maps the current segment's pages, up to a buffer's worth.
int pipe_build_write_buffer(pipe* wpipe, uio* uio) {
    pipemapping& m = wpipe->pipe_map;
    uint32_t bufsize = wpipe->pipe_buffer.size;  // read once: the pages counted must fit the window
    uint32_t size = min(static_cast<uint32_t>(uio->uio_iov->iov_len), bufsize);
    auto base = reinterpret_cast<vm_offset_t>(uio->uio_iov->iov_base);
    // A segment that wraps past the top of the address space would wire no page at all and
    // leave the reader an empty window (every page below is checked by its fault).
    if (base + size < base || base + size > VM_MAXUSER_ADDRESS) return EFAULT;
    vm_offset_t endaddr = round_page(base + size);
    int i = 0;
    for (vm_offset_t addr = trunc_page(base); addr < endaddr; addr += PAGE_SIZE, i++) {
        vm_paddr_t paddr = 0;
        if (vm_fault_quick(reinterpret_cast<void*>(addr), VM_PROT_READ) < 0 || (paddr = pmap_kextract(addr)) == 0) {
            unwire(m.ms, i);
            return EFAULT;
        }
        m.ms[i] = PHYS_TO_VM_PAGE(paddr);
        vm_page_wire(m.ms[i]);
    }
    m.npages = i;
    m.pos = base & PAGE_MASK;
    m.cnt = size;
    uint32_t kva_size = bufsize + PAGE_SIZE;
    if (m.kva != 0 && m.kva_size != kva_size) {  // kept from a buffer of another size
        kmem_free(kernel_map, m.kva, m.kva_size);
        amountpipekva -= m.kva_size;
        m.kva = 0;
    }
    if (m.kva == 0) {
        m.kva = kmem_alloc_pageable(kernel_map, kva_size);
        if (m.kva == 0) {
            unwire(m.ms, i);
            m.npages = 0;
            return ENOMEM;
        }
        m.kva_size = kva_size;
        amountpipekva += kva_size;
    }
    pmap_qenter(m.kva, m.ms, m.npages);
    uio->uio_iov->iov_len -= size;
    uio->uio_iov->iov_base = static_cast<caddr_t>(uio->uio_iov->iov_base) + size;
    if (uio->uio_iov->iov_len == 0) {
        uio->uio_iov++;
        uio->uio_iovcnt--;
    }
    uio->uio_resid -= static_cast<int>(size);
    uio->uio_offset += size;
    return 0;
}

void pipe_destroy_write_buffer(pipe* wpipe) {
    pipemapping& m = wpipe->pipe_map;
    if (m.kva != 0) {
        pmap_qremove(m.kva, m.npages);
        if (amountpipekva > LIMITPIPEKVA) {
            kmem_free(kernel_map, m.kva, m.kva_size);
            amountpipekva -= m.kva_size;
            m.kva = 0;
        }
    }
    unwire(m.ms, m.npages);
    m.npages = 0;
}

// The reader has not finished: what is left moves into the normal buffer.
void pipe_clone_write_buffer(pipe* wpipe) {
    pipemapping& m = wpipe->pipe_map;
    uint32_t size = m.cnt;
    memcpy(wpipe->pipe_buffer.buffer, reinterpret_cast<caddr_t>(m.kva) + m.pos, size);
    wpipe->pipe_buffer.in = size;
    wpipe->pipe_buffer.out = 0;
    wpipe->pipe_buffer.cnt = size;
    wpipe->pipe_state &= ~PIPE_DIRECTW;
    m.cnt = 0;
    pipe_destroy_write_buffer(wpipe);
}

// Waits until no other direct write runs or holds the window, and the buffer is empty.
int wait_for_turn(pipe* wpipe) {
    for (;;) {
        while ((wpipe->pipe_state & PIPE_DIRECTW) || wpipe->pipe_map.npages != 0) {
            if (wpipe->pipe_state & PIPE_WANTR) {
                wpipe->pipe_state &= ~PIPE_WANTR;
                wakeup(wpipe);
            }
            wpipe->pipe_state |= PIPE_WANTW;
            if (int error = tsleep(wpipe, PDIRECT, "pipdww", 0)) return error;
            if (wpipe->pipe_state & PIPE_EOF) return EPIPE;
        }
        wpipe->pipe_map.cnt = 0;
        if (wpipe->pipe_buffer.cnt == 0) return 0;
        if (wpipe->pipe_state & PIPE_WANTR) {
            wpipe->pipe_state &= ~PIPE_WANTR;
            wakeup(wpipe);
        }
        wpipe->pipe_state |= PIPE_WANTW;
        if (int error = tsleep(wpipe, PDIRECT, "pipdwc", 0)) return error;
        if (wpipe->pipe_state & PIPE_EOF) return EPIPE;
    }
}

// The turn is taken under the pipe's lock, which a buffer swap holds while it sleeps in the
// kernel map: a window built meanwhile would be sized for one buffer and freed for another.
int start_direct(pipe* wpipe, uio* uio) {
    for (;;) {
        if (int error = wait_for_turn(wpipe)) return error;
        if (int error = pipelock(wpipe, true)) return error;
        pipebuf& b = wpipe->pipe_buffer;
        if ((wpipe->pipe_state & PIPE_DIRECTW) == 0 && wpipe->pipe_map.npages == 0 && b.cnt == 0) {
            // A swap that found no space left no buffer; an interrupted write needs one.
            int error = b.buffer == nullptr ? pipespace(wpipe) : 0;
            if (error == 0) {
                wpipe->pipe_state |= PIPE_DIRECTW;
                error = pipe_build_write_buffer(wpipe, uio);
                if (error != 0) wpipe->pipe_state &= ~PIPE_DIRECTW;
            }
            pipeunlock(wpipe);
            return error;
        }
        pipeunlock(wpipe);
    }
}

}  // namespace

int pipe_direct_write(pipe* wpipe, uio* uio) {
    int error = start_direct(wpipe, uio);
    if (error != 0) {
        wakeup(wpipe);
        return error;
    }
    while (error == 0 && (wpipe->pipe_state & PIPE_DIRECTW)) {
        if (wpipe->pipe_state & PIPE_EOF) {
            (void)pipelock(wpipe, false);
            pipe_destroy_write_buffer(wpipe);
            pipeunlock(wpipe);
            pipeselwakeup(wpipe);
            wakeup(wpipe);
            return EPIPE;
        }
        if (wpipe->pipe_state & PIPE_WANTR) {
            wpipe->pipe_state &= ~PIPE_WANTR;
            wakeup(wpipe);
        }
        pipeselwakeup(wpipe);
        error = tsleep(wpipe, PDIRECT, "pipdwt", 0);
    }
    (void)pipelock(wpipe, false);
    if (wpipe->pipe_state & PIPE_DIRECTW)
        pipe_clone_write_buffer(wpipe);
    else
        pipe_destroy_write_buffer(wpipe);
    pipeunlock(wpipe);
    wakeup(wpipe);
    // The bytes are in the buffer or were read: the interrupted write reports them.
    return error;
}

}  // namespace rk
