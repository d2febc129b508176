// The machine-dependent start-up record: boot-time tables and the kernel submaps.
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/clock/clock.h"
#include "i386/cpu/identcpu.h"
#include "i386/userconfig/userconfig.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/callout.h"
#include "kern/time/gmon.h"
#include "tty/cons.h"
#include "vm/object/vm_pager_buf.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"

namespace rk {

vm_offset_t dump_meta;
uint32_t* dump_map;
u_int dump_map_size;
// Room in pager_map beside the physical buffers' windows for the single-page mappings of
// vm_pager_map_page: without it each of those waits for ever for space.
int pager_map_size = 64 * PAGE_SIZE;

// Free memory the rest of start-up and init need after the tables: with less, init's first
// page faults would wait for ever for pages nothing can free (measured: 680K boots under page
// pressure, 620K hangs).
constexpr u_int BOOT_FREE_PAGES_MIN = 768 * 1024 / PAGE_SIZE;

static void size_buffers() {
    if (nbuf == 0) {
        nbuf = 50;
        if (physmem > 1024) nbuf += static_cast<int>(min<u_int>((physmem - 1024) / 16, 1024));
        if (physmem > 16384) nbuf += static_cast<int>((physmem - 16384) * 2 / 80);
    }
    u_int cap = (vm_map_max(kernel_map) - vm_map_min(kernel_map)) / 32768;
    if (static_cast<u_int>(nbuf) > cap) {
        nbuf = static_cast<int>(cap);
        printf("Warning: nbufs capped at %d\n", nbuf);
    }
    nswbuf = max(min(nbuf / 4, 256), 16);
}

// Lays the tables out from `base` and returns their end.
static vm_offset_t layout_tables(vm_offset_t base) {
    vm_offset_t v = round_page(callout_tables_layout(base));
    dump_meta = v;
    v += PAGE_SIZE;
    dump_map_size = Maxmem / 32 + 1;
    dump_map = reinterpret_cast<uint32_t*>(v);
    v += dump_map_size * 4;
    v = (v + alignof(buf) - 1) & ~static_cast<vm_offset_t>(alignof(buf) - 1);
    swbuf = reinterpret_cast<buf*>(v);
    v += nswbuf * sizeof(buf);
    bufarray = reinterpret_cast<buf*>(v);
    v += nbuf * sizeof(buf);
    v = (v + alignof(void*) - 1) & ~static_cast<vm_offset_t>(alignof(void*) - 1);
    return bufhashinit(v);
}

void cpu_startup(void*) {
    if (boothowto & RB_VERBOSE) bootverbose++;
    // The banner itself was printed by the start-up list's first record (STARTUP_BANNER).
    earlysetcpuclass();
    startrtclock();
    printcpuinfo();
    panicifcpuunsupported();
    printf("real memory  = %u (%uK bytes)\n", Maxmem * PAGE_SIZE, Maxmem * PAGE_SIZE / 1024);
    if (bootverbose) {
        printf("Physical memory chunk(s):\n");
        for (int i = 0; phys_avail[i + 1] != 0; i += 2) {
            u_int size = phys_avail[i + 1] - phys_avail[i];
            printf("0x%08x - 0x%08x, %u bytes (%u pages)\n", phys_avail[i], phys_avail[i + 1] - 1, size,
                   size / PAGE_SIZE);
        }
    }

    size_buffers();
    vm_size_t size = round_page(layout_tables(0));
    vm_offset_t tables = kmem_alloc(kernel_map, size);
    if (tables == 0) panic("startup: no room for tables");
    if (round_page(layout_tables(tables)) - tables != size) panic("startup: table size inconsistency");

    vm_offset_t lo, hi;
    clean_map = kmem_suballoc(kernel_map, &lo, &hi, (nbuf + 8 * nswbuf) * 16384 + pager_map_size);
    buffer_map = kmem_suballoc(clean_map, &lo, &hi, nbuf * 16384);
    vm_map_set_system(buffer_map);
    bufinit();
    pager_map = kmem_suballoc(clean_map, &lo, &hi, nswbuf * 128 * 1024 + pager_map_size);
    vm_map_set_system(pager_map);
    exec_map = kmem_suballoc(kernel_map, &lo, &hi, 0x130000);
    mb_map_startup();

    callout_tables_setup();

    userconfig();
    // The editor may have changed which serial port is the console.
    cninit();

    printf("avail memory = %u (%uK bytes)\n", cnt.v_free_count * PAGE_SIZE, cnt.v_free_count * PAGE_SIZE / 1024);
    if (cnt.v_free_count < BOOT_FREE_PAGES_MIN) {
        // Each added page also costs its share of the page array and tables: about 1 in 32.
        u_int short_by = BOOT_FREE_PAGES_MIN - cnt.v_free_count;
        u_int need = Maxmem + short_by + short_by / 32 + 1;
        printf("Not enough memory to start: %uK bytes free, %uK needed; this kernel needs at least %uK bytes of "
               "real memory.\nThe operating system has halted.\n",
               cnt.v_free_count * PAGE_SIZE / 1024, BOOT_FREE_PAGES_MIN * PAGE_SIZE / 1024, need * PAGE_SIZE / 1024);
        disable_intr();  // nothing may run on: not the clock, not a watchdog
        cpu_halt();
    }
    vm_pager_bufferinit();
}
SYSINIT(cpu, STARTUP_CPU, STARTUP_ORDER_FIRST, cpu_startup, nullptr);

void kern_text_range(uint32_t* lo, uint32_t* hi) {
    *lo = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(btext_image));
    *hi = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(etext));
}

}  // namespace rk
