// The sendfile buffers: a fixed pool of page-sized kernel windows through which file pages
// are lent to mbufs as external storage, one window per page in flight. The pool changes at
// splimp; a window is free (on the list, count 0) or maps one wired page, counted once for
// each mbuf sharing it, and the last free releases the page.
#pragma once

#include "kern/types.h"

namespace rk {

struct vm_page;

struct sf_buf {
    sf_buf* free_next;  // on sf_freelist while free
    int32_t refcnt;
    vm_page* m;         // null while free
    vm_offset_t kva;
};

constexpr int nsfbufs = 768;

// The pool over nsfbufs pages of kernel address space from base (sf_buf_init reserves them).
void sf_buf_setup(vm_offset_t base);
void sf_buf_init(void*);
// A window with one reference, waiting for one while the pool is empty; null when a signal
// ends the wait.
sf_buf* sf_buf_alloc();
// The external-storage reference and free functions of sendfile mbufs (addr: in the window).
void sf_buf_ref(caddr_t addr, u_int size);
void sf_buf_free(caddr_t addr, u_int size);
int sf_buf_free_count();

}  // namespace rk
