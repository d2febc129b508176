// Kernel allocator: variable-sized memory charged to named malloc types.
#pragma once

#include "kern/kernel.h"
#include "kern/types.h"

namespace rk {

constexpr uint32_t M_MAGIC = 0x3454f8e9;

// One record per malloc type; field order is the exported statistics layout.
struct malloc_type {
    malloc_type* ks_next;     // next initialised type on kmemstatistics
    int32_t ks_memuse;        // bytes in use
    int32_t ks_limit;         // 0: not initialised yet
    uint32_t ks_size;         // size classes served, one bit per class
    uint32_t ks_inuse;        // blocks in use
    uint64_t ks_calls;
    int32_t ks_maxused;       // high water of bytes in use
    uint32_t ks_magic;
    const char* ks_shortdesc; // also the wait message when sleeping on the limit
    uint16_t ks_limblocks;    // sleeps on the limit, saturating
    uint16_t ks_mapblocks;
};

// Flags of malloc(); also handed unchanged to kmem_malloc.
enum : int { M_WAITOK = 0, M_NOWAIT = 1, M_ASLEEP = 4, M_ZERO = 8 };

void* malloc(unsigned long size, malloc_type* type, int flags);
void free(void* addr, malloc_type* type);
void malloc_init(void* type);
void malloc_uninit(void* type);

extern malloc_type* kmemstatistics;

// Size classes: class n holds blocks of 2^n bytes; requests of 16 bytes or less use class 4,
// requests above 256 KiB class 19, and every request above 8192 bytes takes whole pages.
constexpr int MINBUCKET = 4;
constexpr int NBUCKETS = 20;
constexpr unsigned long MAXALLOCSAVE = 2 * PAGE_SIZE;

// Free list and counters of one size class.
struct kmem_bucket {
    caddr_t kb_next;       // free-list head; a free block's first word links to the next
    caddr_t kb_last;       // free-list tail
    uint64_t kb_calls;
    int32_t kb_total;      // blocks carved or pages taken
    int32_t kb_elmpercl;   // blocks per page (1 for blocks of a page or more)
    int32_t kb_totalfree;
    int32_t kb_highwat;
    int32_t kb_couldfree;  // pages that fell wholly free above the high water
};

// Usage record of one page of kmem_map: the class of the block that starts there and, for
// small classes, the page's free blocks, for whole-page allocations their page count.
struct kmem_usage {
    int16_t ku_indx;
    union {
        uint16_t freecnt;
        uint16_t pagecnt;
    } ku_un;
};
static_assert(sizeof(kmem_usage) == 4);

extern kmem_bucket bucket[NBUCKETS];
extern kmem_usage* kmemusage;
extern caddr_t kmembase, kmemlimit;
extern vm_size_t vm_kmem_size;

// Start-up record (STARTUP_KMEM, first): sizes and creates kmem_map.
void kmeminit(void*);
// The allocator's size for `pages` pages of physical memory, tunable included.
vm_size_t kmem_size_for(u_int pages);

// MALLOC_DEFINE(type, description) also adds the type's start-up record (malloc_init) and
// unload record. The description names the type in statistics and wait messages.
#define MALLOC_DEFINE(type, desc)                                                           \
    ::rk::malloc_type type[1] = {{nullptr, 0, 0, 0, 0, 0, 0, ::rk::M_MAGIC, desc, 0, 0}};  \
    SYSINIT(type##_init, ::rk::STARTUP_KMEM, ::rk::STARTUP_ORDER_LAST, ::rk::malloc_init, type); \
    SYSUNINIT(type##_uninit, ::rk::STARTUP_KMEM, ::rk::STARTUP_ORDER_ANY, ::rk::malloc_uninit, type)

#define MALLOC_DECLARE(type) extern ::rk::malloc_type type[1]

MALLOC_DECLARE(M_ACCF);
MALLOC_DECLARE(M_ACL);
MALLOC_DECLARE(M_AD);
MALLOC_DECLARE(M_AFD);
MALLOC_DECLARE(M_ALLOCDIRECT);
MALLOC_DECLARE(M_ALLOCINDIR);
MALLOC_DECLARE(M_AR);
MALLOC_DECLARE(M_AS);
MALLOC_DECLARE(M_ATA);
MALLOC_DECLARE(M_ATAPI);
MALLOC_DECLARE(M_ATEXIT);
MALLOC_DECLARE(M_ATFORK);
MALLOC_DECLARE(M_ATKBDDEV);
MALLOC_DECLARE(M_AUX);
MALLOC_DECLARE(M_BIOBUF);
MALLOC_DECLARE(M_BMSAFEMAP);
MALLOC_DECLARE(M_BUS);
MALLOC_DECLARE(M_CACHE);
MALLOC_DECLARE(M_COS);
MALLOC_DECLARE(M_CRED);
MALLOC_DECLARE(M_DEVBUF);
MALLOC_DECLARE(M_DEVFSMNT);
MALLOC_DECLARE(M_DEVFSNAME);
MALLOC_DECLARE(M_DEVFSNODE);
MALLOC_DECLARE(M_DEVL);
MALLOC_DECLARE(M_DEVT);
MALLOC_DECLARE(M_DIRADD);
MALLOC_DECLARE(M_DIRREM);
MALLOC_DECLARE(M_DISK);
MALLOC_DECLARE(M_DQUOT);
MALLOC_DECLARE(M_EVENTHANDLER);
MALLOC_DECLARE(M_FFSNODE);
MALLOC_DECLARE(M_FILE);
MALLOC_DECLARE(M_FILEDESC);
MALLOC_DECLARE(M_FREE);
MALLOC_DECLARE(M_FREEBLKS);
MALLOC_DECLARE(M_FREEFILE);
MALLOC_DECLARE(M_FREEFRAG);
MALLOC_DECLARE(M_GPROF);
MALLOC_DECLARE(M_GZIP);
MALLOC_DECLARE(M_IFADDR);
MALLOC_DECLARE(M_IFDEVICE);
MALLOC_DECLARE(M_IFFAMILY);
MALLOC_DECLARE(M_IFLIST);
MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_IFMADDR);
MALLOC_DECLARE(M_IFSTAT);
MALLOC_DECLARE(M_IFSTATE);
MALLOC_DECLARE(M_IFTABLE);
MALLOC_DECLARE(M_IN6GRENTRY);
MALLOC_DECLARE(M_IN6IFMULTI);
MALLOC_DECLARE(M_INDEXBUCKET);
MALLOC_DECLARE(M_INDIRDEP);
MALLOC_DECLARE(M_INGRENTRY);
MALLOC_DECLARE(M_INIFMULTI);
MALLOC_DECLARE(M_INODEDEP);
MALLOC_DECLARE(M_IOCTLOPS);
MALLOC_DECLARE(M_IOV);
MALLOC_DECLARE(M_IP6NDP);
MALLOC_DECLARE(M_IP6OPT);
MALLOC_DECLARE(M_IPFW);
MALLOC_DECLARE(M_ISADEV);
MALLOC_DECLARE(M_ISOFSMNT);
MALLOC_DECLARE(M_ISOFSNODE);
MALLOC_DECLARE(M_KOBJ);
MALLOC_DECLARE(M_KTRACE);
MALLOC_DECLARE(M_KTRACER);
MALLOC_DECLARE(M_LINKER);
MALLOC_DECLARE(M_LOCKF);
MALLOC_DECLARE(M_LOGICALROUTER);
MALLOC_DECLARE(M_MBUF);
MALLOC_DECLARE(M_MD);
MALLOC_DECLARE(M_MDSECT);
MALLOC_DECLARE(M_MEMDESC);
MALLOC_DECLARE(M_METRICS);
MALLOC_DECLARE(M_MFSNODE);
MALLOC_DECLARE(M_MKDIR);
MALLOC_DECLARE(M_MOUNT);
MALLOC_DECLARE(M_MSDOSFSFAT);
MALLOC_DECLARE(M_MSDOSFSMNT);
MALLOC_DECLARE(M_MSDOSFSNODE);
MALLOC_DECLARE(M_NETADDR);
MALLOC_DECLARE(M_NEWBLK);
MALLOC_DECLARE(M_NULLFSHASH);
MALLOC_DECLARE(M_NULLFSMNT);
MALLOC_DECLARE(M_NULLFSNODE);
MALLOC_DECLARE(M_P31B);
MALLOC_DECLARE(M_PAGEDEP);
MALLOC_DECLARE(M_PARGS);
MALLOC_DECLARE(M_PCB);
MALLOC_DECLARE(M_PFEIPC);
MALLOC_DECLARE(M_PGRP);
MALLOC_DECLARE(M_PRISON);
MALLOC_DECLARE(M_PROC);
MALLOC_DECLARE(M_PTY);
MALLOC_DECLARE(M_RCACHE);
MALLOC_DECLARE(M_RMAN);
MALLOC_DECLARE(M_RNODE);
MALLOC_DECLARE(M_RTABLE);
MALLOC_DECLARE(M_RTDATA);
MALLOC_DECLARE(M_RTNEXTHOP);
MALLOC_DECLARE(M_RXLABEL);
MALLOC_DECLARE(M_SECA);
MALLOC_DECLARE(M_SEGMENT);
MALLOC_DECLARE(M_SELECT);
MALLOC_DECLARE(M_SESSION);
MALLOC_DECLARE(M_SIGIO);
MALLOC_DECLARE(M_SOCKET);
MALLOC_DECLARE(M_SONAME);
MALLOC_DECLARE(M_SUBPROC);
MALLOC_DECLARE(M_SWAP);
MALLOC_DECLARE(M_SYSCTL);
MALLOC_DECLARE(M_SYSCTL2);  // a second, separate type named "sysctl"
MALLOC_DECLARE(M_SYSCTLOID);
MALLOC_DECLARE(M_TAGNH);
MALLOC_DECLARE(M_TASKQUEUE);
MALLOC_DECLARE(M_TEMP);
MALLOC_DECLARE(M_TIMECOUNTER);
MALLOC_DECLARE(M_TSEGQ);
MALLOC_DECLARE(M_TTYS);
MALLOC_DECLARE(M_UFSIHASH);
MALLOC_DECLARE(M_UFSMNT);
MALLOC_DECLARE(M_UIDINFO);
MALLOC_DECLARE(M_VFSCACHE);
MALLOC_DECLARE(M_VMPGDATA);
MALLOC_DECLARE(M_VNODE);
MALLOC_DECLARE(M_ZOMBIE);
MALLOC_DECLARE(M_ZONE);
}  // namespace rk
