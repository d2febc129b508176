// Descriptor tables of processes. Served by kern_filedesc_standin.cc until descriptors land.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc;

struct filedesc {
    int32_t fd_refcnt;  // processes sharing the table
    uint16_t fd_cmask;  // creation mask
    int32_t fd_nfiles;
};

filedesc* fdinit(proc* p);   // a fresh table for p's children
filedesc* fdcopy(proc* p);   // a copy of p's table
filedesc* fdshare(proc* p);  // p's table with one more sharer
void fdfree(proc* p);        // drops p's reference; the last one closes everything

}  // namespace rk
