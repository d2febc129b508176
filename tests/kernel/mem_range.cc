// Memory-type ranges on QEMU's processors: the range registers read at start-up without a
// fault, and a change written to the registers and taken back.
#include "i386/mem/mem_range.h"
#include "kern/errno.h"
#include "ktest.h"

namespace rk {

static int set_range(uint64_t base, uint64_t len, uint32_t flags, int arg) {
    mem_range_desc d{base, len, flags, {'k', 't', 'e', 's', 't', 0, 0, 0}};
    return mem_range_attr_set(&d, &arg);
}

KSCENARIO(mtrr_pentium3, STARTUP_CLOCKS) {
    KCHECK(mem_range_sc.mr_op == &i686_mrops, "the P6 driver is chosen");
    KCHECK_EQ(ktest::console_count("Pentium Pro MTRR support enabled\n"), 1, "and says so");
    int n = 0;
    KCHECK_EQ(mem_range_attr_get(nullptr, &n), 0, "the table can be counted");
    KCHECK_EQ(n, 88 + static_cast<int>(mtrr_rdmsr(MSR_MTRRcap) & MTRR_CAP_VCNT), "fixed and variable ranges");
    if (mem_range_sc.mr_ndesc < 88) return;
    const mem_range_desc& low = mem_range_sc.mr_desc[0];
    KCHECK(low.mr_base == 0 && low.mr_len == 0x10000 && (low.mr_flags & MDF_ACTIVE) != 0,
           "the first 64 KB is a fixed range");
    KCHECK_STR(low.mr_owner, "BIOS", "set by the firmware");

    // An uncacheable page at the top of the address space, where no memory is.
    KCHECK_EQ(set_range(0xfffff000, 0x1000, MDF_UNCACHEABLE, MEMRANGE_SET_UPDATE), 0, "a variable range is set");
    bool found = false;
    for (int i = 88; i < mem_range_sc.mr_ndesc; i++) {
        const mem_range_desc& d = mem_range_sc.mr_desc[i];
        if (d.mr_base != 0xfffff000 || (d.mr_flags & MDF_ACTIVE) == 0) continue;
        found = true;
        int r = i - 88;
        KCHECK_EQ(mtrr_rdmsr(MSR_MTRRVarBase + 2 * r), 0xfffff000ull, "its base register");
        KCHECK_EQ(mtrr_rdmsr(MSR_MTRRVarBase + 2 * r + 1), 0xffffff800ull, "its mask register");
    }
    KCHECK(found, "and read back from the registers");
    KCHECK((mtrr_rdmsr(MSR_MTRRdefType) & MTRR_DEF_ENABLE) != 0, "the ranges are enabled again");
    KCHECK_EQ(set_range(0xfffff000, 0x1000, 0, MEMRANGE_SET_REMOVE), 0, "and removed");
    KCHECK_EQ(set_range(0xfffff000, 0x1000, 0, MEMRANGE_SET_REMOVE), ENOENT, "once");
}

KSCENARIO(mtrr_486, STARTUP_CLOCKS) {
    KCHECK(mem_range_sc.mr_op == nullptr, "no range driver without range registers");
    int n = 0;
    KCHECK_EQ(mem_range_attr_get(nullptr, &n), EOPNOTSUPP, "the table is not there");
}

}  // namespace rk
