// The page set of a selective crash dump: the kernel's memory, its page tables and the page
// table over each process's stack. Runs on the dump path only; takes no locks, allocates nothing.
#pragma once

#include "kern/types.h"

namespace rk {

// Where the page set is read from; the kernel fills it from its live tables, tests from fakes.
struct dump_page_source {
    u_int maxmem;                  // physical pages
    int nkpt;                      // kernel page tables (4 MB each) from KERNBASE
    vm_paddr_t avail_start;        // first free physical address after the kernel
    const uint32_t* cur_pdir;      // the current directory
    const uint32_t* (*page_table)(int pdi, void* arg);  // the page table of a directory slot
    const uint32_t* kernel_pdir;   // the kernel pmap's directory
    // The directories of live processes and zombies that still have an address space,
    // one per call from i = 0; null ends the walk.
    const uint32_t* (*proc_pdir)(int i, void* arg);
    void* arg;
};

constexpr int DUMP_USTACK_PDI = 766;  // the page table mapping 0xbf800000-0xbfbfffff
constexpr vm_paddr_t ISA_HOLE_START = 0xa0000, ISA_HOLE_END = 0x100000;

// The process walk of the live system: the directories on allproc and zombproc.
const uint32_t* dump_proc_directory(int i, void* arg);

// Clears `words` words of `map`, marks the chosen frames and returns how many are marked.
u_int dump_mark_pages(uint32_t* map, u_int words, const dump_page_source& src);

}  // namespace rk
