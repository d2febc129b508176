// Memory sizing as the booted kernel sees it: the E820 map at several memory sizes and the
// "hw.physmem" limit, including values too small to boot and values into the device hole.
#include "i386/mem/memsize.h"
#include "kern/start/kern_environment.h"
#include "ktest.h"
#include "vm/page/vm_page.h"

namespace rk {

// phys_avail is ordered, inside Maxmem, and physmem counts its pages plus the message buffer.
static void check_ranges() {
    u_int pages = 0;
    bool ordered = true, inside = true;
    int last = 0;
    for (int i = 0; i + 1 < PHYS_AVAIL_WORDS && phys_avail[i + 1] != 0; i += 2) {
        if (phys_avail[i] >= phys_avail[i + 1] || (i > 0 && phys_avail[i] < phys_avail[i - 1])) ordered = false;
        if (uint64_t(phys_avail[i + 1]) > uint64_t(Maxmem) * PAGE_SIZE) inside = false;
        pages += (phys_avail[i + 1] - phys_avail[i]) / PAGE_SIZE;
        last = i;
    }
    KCHECK(ordered, "phys_avail pairs are ordered and non-empty");
    KCHECK(inside, "every chunk lies below Maxmem");
    KCHECK(Maxmem <= MAXMEM_MAX, "Maxmem within the kernel's limit");
    KCHECK_EQ(physmem, pages + MSGBUF_SIZE / PAGE_SIZE, "physmem counts the chunks and the message buffer");
    KCHECK_EQ(avail_end, phys_avail[last + 1], "avail_end ends the last chunk");
    KCHECK(avail_end > avail_start && avail_end - avail_start < 0x80000000u, "no phantom memory");
}

// The QEMU size in MB given by "test.mem": its E820 map ends 128 KB below the top.
static void check_e820_size() {
    const char* mb = getenv("test.mem");
    u_int want = mb != nullptr ? static_cast<u_int>(strtoul(mb, nullptr, 0)) * 256 - 32 : 0;
    KCHECK_EQ(Maxmem, want, "Maxmem is the end of QEMU's E820 memory");
    check_ranges();
}

KSCENARIO(mem_e820_16, STARTUP_CPU) { check_e820_size(); }
KSCENARIO(mem_e820_64, STARTUP_CPU) { check_e820_size(); }
KSCENARIO(mem_e820_256, STARTUP_CPU) { check_e820_size(); }
KSCENARIO(mem_e820_512, STARTUP_CPU) { check_e820_size(); }
KSCENARIO(mem_e820_1024, STARTUP_CPU) { check_e820_size(); }

// hw.physmem=1 and =64K cannot hold the kernel: refused, the firmware's size kept.
KSCENARIO(mem_physmem_1, STARTUP_CPU) { check_e820_size(); }
KSCENARIO(mem_physmem_64k, STARTUP_CPU) { check_e820_size(); }

// -m 4096 hw.physmem=4095M: nothing in the device hole is probed (the machine survives) and
// the ranges stop at the kernel's page limit.
KSCENARIO(mem_physmem_4095m, STARTUP_CPU) {
    KCHECK_EQ(Maxmem, MAXMEM_MAX, "Maxmem capped at the kernel's limit");
    check_ranges();
}

// -m 3072 hw.physmem=3072M: capping Maxmem trims the chunks too.
KSCENARIO(mem_physmem_3072m, STARTUP_CPU) {
    KCHECK_EQ(Maxmem, MAXMEM_MAX, "Maxmem capped at the kernel's limit");
    check_ranges();
}

}  // namespace rk
