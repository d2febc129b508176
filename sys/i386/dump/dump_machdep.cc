// The machine's side of the crash dump and the reset: the page set read from the live page
// tables, the dumping process's saved context, the keyboard-controller reset.
#include "i386/base/cpufunc.h"
#include "i386/base/pcb.h"
#include "i386/dump/dump_pages.h"
#include "i386/pmap/pmap.h"
#include "kern/shutdown/shutdown.h"
#include "kern/systm.h"
#include "vm/page/vm_page.h"

namespace rk {

pcb dumppcb;

static const uint32_t* live_page_table(int pdi, void*) {
    return reinterpret_cast<const uint32_t*>(PTmap) + pdi * NPTEPG;
}

u_int pmap_compute_pages_to_dump() {
    dump_page_source src{};
    src.maxmem = Maxmem;
    src.nkpt = nkpt;
    src.avail_start = avail_start;
    src.cur_pdir = reinterpret_cast<const uint32_t*>(PTD_VA);
    src.page_table = live_page_table;
    src.kernel_pdir = kernel_pmap->pm_pdir;
    src.proc_pdir = dump_proc_directory;
    return dump_mark_pages(dump_map, dump_map_size, src);
}

void cpu_panic_enter(const char*) {}

constexpr uint16_t KBD_STATUS_PORT = 0x64;
constexpr uint8_t KBDC_PULSE_RESET = 0xfe;

void cpu_reset() {
    disable_intr();
    outb(KBD_STATUS_PORT, KBDC_PULSE_RESET);
    DELAY(500000);
    printf("Keyboard reset did not work, attempting CPU shutdown\n");
    DELAY(1000000);
    // The controller did not reset us: an empty descriptor table makes the next fault a
    // triple fault, which resets every PC.
    struct [[gnu::packed]] {
        uint16_t limit;
        uint32_t base;
    } none = {0, 0};
    __asm__ volatile("lidt %0; int $3" : : "m"(none));
    for (;;) halt();
}

}  // namespace rk
