// Boot hand-over and machine initialisation as the running kernel sees them.
#include "i386/base/md_var.h"
#include "kern/linker/linker_preload.h"
#include "kern/start/kern_environment.h"
#include "ktest.h"
#include "vm/page/vm_page.h"

namespace rk {

// Run with hw.physmem=128M: the tunable limits what the BIOS's E820 map reported.
KSCENARIO(boot_physmem, STARTUP_CPU) {
    KCHECK_EQ(Maxmem, 32768, "hw.physmem=128M gives 32768 pages");
    // The pages under the kernel and its preloaded files (from 1 MB to the second chunk) are
    // not tested: count them back, so that a larger test kernel does not move the bound.
    u_int kernel_pages = (phys_avail[2] - 0x100000) / PAGE_SIZE;
    KCHECK(physmem + kernel_pages > 32000 && physmem <= 32768, "the memory test finds the pages QEMU has");
    KCHECK_EQ(avail_end, phys_avail[3], "the message buffer is cut from the last chunk");
    KCHECK_EQ(phys_avail[0], 0x1000, "page 0 is never used");
}

// Run with hw.physmem=12x: an invalid size is ignored and the BIOS value kept.
KSCENARIO(boot_physmem_invalid, STARTUP_CPU) {
    // QEMU's 256 MB end 128 KB below the top in its E820 map.
    KCHECK_EQ(Maxmem, (256 * 1024 - 128) / 4, "Maxmem comes from the E820 map");
    KCHECK_STR(getenv("hw.physmem"), "12x", "the tunable reached the kernel environment");
}

KSCENARIO(boot_handover, STARTUP_CPU) {
    KCHECK_STR(kernelname, "/kernel.test", "the kernel name gains its leading '/'");
    KCHECK_EQ(bootinfo.bi_version, 1, "boot information version 1");
    KCHECK_EQ(bootinfo.bi_size, 84, "the loader vouches for all 84 bytes");
    KCHECK(bootinfo.bi_kernel_end != 0 && round_page(bootinfo.bi_kernel_end) == KERNend,
           "btext starts its tables behind everything the loader placed");
    KCHECK(boothowto & RB_VERBOSE, "-v sets the verbose boot flag");
    KCHECK(boothowto & RB_SINGLE, "-s sets the single-user boot flag");
    caddr_t k = preload_search_by_type("elf kernel");
    KCHECK(k != nullptr, "the kernel is in the preloaded-file metadata");
    KCHECK(cpu == CPU_PIII && cpu_class == CPUCLASS_686,
           "the entry code's 686 code is named a Pentium III of the 686 class");
    KCHECK(cpu_vendor[0] != '\0', "the CPU vendor text was read");
}

// The banner once: the start-up list prints it, cpu_startup does not again.
KSCENARIO(boot_banner_once, STARTUP_CPU) {
    KCHECK_EQ(ktest::console_count(version), 1, "the banner is in the message buffer once");
}

// qemu-run takes -m as the memory size only before a number: here it is the loader's flag.
KSCENARIO(boot_mute_flag, STARTUP_CPU) {
    KCHECK(boothowto & RB_MUTE, "-m first on the command line reaches the kernel as a flag");
    KCHECK(boothowto & RB_VERBOSE, "the words after it too");
}

}  // namespace rk
