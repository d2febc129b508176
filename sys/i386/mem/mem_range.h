// Memory-type ranges: the caching type of physical address ranges as the processor's range
// registers hold it, a table of descriptors read at start-up, the driver that turns a request
// into registers, and the memory device's two ioctls. Callers serialise through the ioctl path.
#pragma once

#include "kern/support/malloc.h"
#include "kern/types.h"

namespace rk {

struct proc;

// Attribute bits (the low 24 bits of the flags).
constexpr uint32_t MDF_UNCACHEABLE = 0x1;
constexpr uint32_t MDF_WRITECOMBINE = 0x2;
constexpr uint32_t MDF_WRITETHROUGH = 0x4;
constexpr uint32_t MDF_WRITEBACK = 0x8;
constexpr uint32_t MDF_WRITEPROTECT = 0x10;
constexpr uint32_t MDF_ATTRMASK = 0x00ffffff;
// State bits.
constexpr uint32_t MDF_FIXBASE = 0x01000000;
constexpr uint32_t MDF_FIXLEN = 0x02000000;
constexpr uint32_t MDF_FIRMWARE = 0x04000000;
constexpr uint32_t MDF_ACTIVE = 0x08000000;
constexpr uint32_t MDF_BOGUS = 0x10000000;    // the registers hold what no descriptor can say
constexpr uint32_t MDF_FIXACTIVE = 0x20000000;  // a fixed-range descriptor: always active
constexpr uint32_t MDF_BUSY = 0x40000000;

constexpr int MEM_RANGE_OWNER_LEN = 8;

// Also the record user space exchanges through the ioctls.
struct mem_range_desc {
    uint64_t mr_base;
    uint64_t mr_len;
    uint32_t mr_flags;
    char mr_owner[MEM_RANGE_OWNER_LEN];  // NUL-terminated; "BIOS" for ranges found at start-up
};
static_assert(sizeof(mem_range_desc) == 28, "user space reads this");
static_assert(offsetof(mem_range_desc, mr_flags) == 16 && offsetof(mem_range_desc, mr_owner) == 20,
              "user space reads this");

// Arguments of the set operation.
enum : int { MEMRANGE_SET_UPDATE = 0, MEMRANGE_SET_REMOVE = 1 };

struct mem_range_softc;
struct mem_range_ops {
    void (*init)(mem_range_softc* sc);
    int (*set)(mem_range_softc* sc, mem_range_desc* mrd, int* arg);
    void (*initAP)(mem_range_softc* sc);
};

constexpr int MR686_FIXMTRR = 0x1;  // capability: fixed ranges present

struct mem_range_softc {
    mem_range_ops* mr_op;  // null: no driver for this processor
    int mr_cap;
    int mr_ndesc;
    mem_range_desc* mr_desc;
};

extern mem_range_softc mem_range_sc;  // the one table

// With *count 0, stores the number of descriptors there; else copies the first *count.
[[nodiscard]] int mem_range_attr_get(mem_range_desc* mrd, int* count);
[[nodiscard]] int mem_range_attr_set(mem_range_desc* mrd, int* arg);

// The memory device's range ioctls; `data` is the kernel copy of the 12-byte argument, `fflags`
// the open file's flags.
struct mem_range_op {
    mem_range_desc* mo_desc;  // user address
    int mo_arg[2];
};
static_assert(sizeof(mem_range_op) == 12, "the ioctl's argument record");
constexpr u_long MEMRANGE_GET = 0xc00c6d32;  // _IOWR('m', 50, mem_range_op)
constexpr u_long MEMRANGE_SET = 0x800c6d33;  // _IOW('m', 51, mem_range_op)
[[nodiscard]] int mem_range_ioctl(u_long cmd, void* data, int fflags, proc* p);

// The P6 driver: fixed and variable range registers.
extern mem_range_ops i686_mrops;
// Whether it drives a processor of these CPUID features, signature and vendor.
bool i686_mem_applies(uint32_t feature, uint32_t id, const char* vendor);
// The driver's register numbers.
constexpr uint32_t MSR_MTRRcap = 0xfe;
constexpr uint32_t MSR_MTRRdefType = 0x2ff;
constexpr uint32_t MSR_MTRR64kBase = 0x250;
constexpr uint32_t MSR_MTRR16kBase = 0x258;
constexpr uint32_t MSR_MTRR4kBase = 0x268;
constexpr uint32_t MSR_MTRRVarBase = 0x200;
constexpr uint64_t MTRR_CAP_VCNT = 0xff, MTRR_CAP_FIXED = 0x100;
constexpr uint64_t MTRR_DEF_FIXED_ENABLE = 0x400, MTRR_DEF_ENABLE = 0x800;
constexpr uint64_t MTRR_PHYSMASK_VALID = 0x800;
constexpr uint64_t MTRR_PHYS_ADDR = 0xffffff000ull;  // bits 12-35
constexpr uint64_t MTRR_PHYS_LIMIT = 1ull << 36;

// The K6 driver: two ranges in one register.
extern mem_range_ops k6_mrops;
// Whether it drives a processor of this CPUID signature and vendor (AMD K6-2 CXT core and later).
bool k6_mem_applies(uint32_t id, const char* vendor);
constexpr uint32_t MSR_K6_UWCCR = 0xc0000085;

// The processor below the driver (mem_range_machdep.cc; the host tests bring one of their own).
uint64_t mtrr_rdmsr(uint32_t msr);
void mtrr_wrmsr(uint32_t msr, uint64_t value);
uint32_t mtrr_intr_disable();             // returns what mtrr_intr_restore puts back
void mtrr_intr_restore(uint32_t saved);
uint32_t mtrr_cache_off();                // global pages off, caches disabled and flushed
void mtrr_wbinvd();
void mtrr_cache_on(uint32_t saved_cr4);   // caches on, global pages as they were

}  // namespace rk
