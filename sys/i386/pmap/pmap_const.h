/* Address-space and page-table constants shared by locore.S, the physical map and the
 * loader stand-in: assembly sees them as absolute symbols, C++ as constexpr values. */
#ifndef RK_I386_PMAP_CONST_H
#define RK_I386_PMAP_CONST_H

#ifdef __ASSEMBLER__
#define RK_CONST(name, value) .equ name, value
/* C++ has these in kern/types.h. */
RK_CONST(KERNBASE, 0xc0000000)
RK_CONST(PAGE_SIZE, 4096)
#else
#include <stdint.h>
#define RK_CONST(name, value) inline constexpr uint32_t name = value;
namespace rk {
#endif

RK_CONST(PDRSHIFT, 22)              /* one directory entry maps 4 MB */
RK_CONST(NBPDR, 0x400000)
RK_CONST(NKPT, 30)                  /* bootstrap kernel page tables: the low 120 MB */
RK_CONST(KPTDI, 0x300)              /* directory slot of the kernel base */
RK_CONST(PTDPTDI, 0x2ff)            /* recursive slot: the directory maps itself */
RK_CONST(UPAGES, 2)

/* Page-table entry bits. */
RK_CONST(PG_V, 0x001)
RK_CONST(PG_RW, 0x002)
RK_CONST(PG_U, 0x004)
RK_CONST(PG_NC_PWT, 0x008)
RK_CONST(PG_NC_PCD, 0x010)
RK_CONST(PG_A, 0x020)
RK_CONST(PG_M, 0x040)
RK_CONST(PG_PS, 0x080)
RK_CONST(PG_G, 0x100)
RK_CONST(PG_W, 0x200)               /* software: wired */
RK_CONST(PG_MANAGED, 0x400)         /* software: on a PV list */
RK_CONST(PG_FRAME, 0xfffff000)
RK_CONST(PG_PS_FRAME, 0xffc00000)

/* CPUID function 1 feature bits (edx) and CR4 bits. */
RK_CONST(CPUID_VME, 0x00000002)
RK_CONST(CPUID_PSE, 0x00000008)
RK_CONST(CPUID_PGE, 0x00002000)
RK_CONST(CR4_VME, 0x00000001)
RK_CONST(CR4_PSE, 0x00000010)
RK_CONST(CR4_PGE, 0x00000080)

#ifndef __ASSEMBLER__
}  // namespace rk
#endif
#undef RK_CONST

#endif
