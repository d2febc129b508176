// The sendfile buffer pool (see sf_buf.h). Allocation sleeps at splimp for a free window;
// the last reference unmaps the page, unwires it at splvm and frees it when neither a wiring
// nor an object holds it any more.
#include "ipc/mbuf/sf_buf.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "machine/pmap_pv.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"

namespace rk {

namespace {

sf_buf* sf_bufs;
vm_offset_t sf_base;
sf_buf* sf_freelist;
bool sf_buf_alloc_want;

sf_buf* sf_of(caddr_t addr) {
    auto va = static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(addr));
    vm_offset_t i = (va - sf_base) >> PAGE_SHIFT;
    if (va < sf_base || i >= static_cast<vm_offset_t>(nsfbufs)) panic("sf_buf: address outside the pool");
    return &sf_bufs[i];
}

void push_free(sf_buf* sf) {
    sf->free_next = sf_freelist;
    sf_freelist = sf;
}

}  // namespace

void sf_buf_setup(vm_offset_t base) {
    sf_base = base;
    sf_bufs = static_cast<sf_buf*>(malloc(nsfbufs * sizeof(sf_buf), M_TEMP, M_WAITOK | M_ZERO));
    sf_freelist = nullptr;
    for (int i = nsfbufs - 1; i >= 0; i--) {
        sf_bufs[i].kva = base + static_cast<vm_offset_t>(i) * PAGE_SIZE;
        push_free(&sf_bufs[i]);
    }
}

void sf_buf_init(void*) { sf_buf_setup(kmem_alloc_pageable(kernel_map, nsfbufs * PAGE_SIZE)); }

SYSINIT(sf_buf, STARTUP_MBUF, STARTUP_ORDER_LAST, sf_buf_init, nullptr);

// The wait is interruptible: a process stuck behind a busy pool can still be killed.
sf_buf* sf_buf_alloc() {
    SplGuard g(splimp);
    while (sf_freelist == nullptr) {
        sf_buf_alloc_want = true;
        if (tsleep(&sf_freelist, PVM | PCATCH, "sfbufa", 0) != 0) return nullptr;
    }
    sf_buf* sf = sf_freelist;
    sf_freelist = sf->free_next;
    sf->free_next = nullptr;
    sf->refcnt = 1;
    return sf;
}

void sf_buf_ref(caddr_t addr, u_int) {
    sf_buf* sf = sf_of(addr);
    if (sf->refcnt == 0) panic("sf_buf_ref: referencing a free sf_buf");
    sf->refcnt++;
}

void sf_buf_free(caddr_t addr, u_int) {
    sf_buf* sf = sf_of(addr);
    if (sf->refcnt == 0) panic("sf_buf_free: freeing free sf_buf");
    if (--sf->refcnt != 0) return;
    pmap_qremove(sf->kva, 1);
    if (vm_page* m = sf->m) {
        SplGuard g(splvm);
        vm_page_unwire(m, 0);
        if (m->wire_count == 0 && m->object == nullptr) vm_page_free(m);
    }
    sf->m = nullptr;
    SplGuard g(splimp);
    push_free(sf);
    if (sf_buf_alloc_want) {
        sf_buf_alloc_want = false;
        wakeup(&sf_freelist);
    }
}

int sf_buf_free_count() {
    int n = 0;
    for (sf_buf* sf = sf_freelist; sf != nullptr; sf = sf->free_next) n++;
    return n;
}

}  // namespace rk
