// The P6 range driver: 88 fixed ranges below 1 MB and the variable base/mask pairs, read into
// descriptors at start-up, a request fitted to them, and every register written back with the
// caches off and the ranges disabled. After a successful set the table shows what the
// processor holds.
#include "i386/mem/mem_range.h"

#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr int MTRR_N64K = 8, MTRR_N16K = 16, MTRR_N4K = 64;
constexpr int MTRR_NFIXED = MTRR_N64K + MTRR_N16K + MTRR_N4K;
constexpr uint64_t FIXED_END = 0x100000;  // the fixed ranges cover the first megabyte
constexpr uint32_t FIXED_FLAGS = MDF_FIXBASE | MDF_FIXLEN | MDF_FIXACTIVE;

// The fixed registers: first register, count, bytes each of their eight ranges cover, start.
struct fixed_block {
    uint32_t msr;
    int nregs;
    uint64_t unit;
    uint64_t base;
};
constexpr fixed_block fixed_blocks[] = {
    {MSR_MTRR64kBase, 1, 0x10000, 0},
    {MSR_MTRR16kBase, 2, 0x4000, 0x80000},
    {MSR_MTRR4kBase, 8, 0x1000, 0xc0000},
};
static_assert(8 * (1 + 2 + 8) == MTRR_NFIXED);

// Hardware type number to attribute bits; types 2 and 3 are reserved.
constexpr uint32_t mtrrtomrt[] = {MDF_UNCACHEABLE, MDF_WRITECOMBINE, 0, 0, MDF_WRITETHROUGH, MDF_WRITEPROTECT,
                                  MDF_WRITEBACK};
constexpr int NTYPES = sizeof mtrrtomrt / sizeof mtrrtomrt[0];
// Attributes a range of each type must not overlap.
constexpr uint32_t mtrrconflict[NTYPES] = {
    MDF_WRITECOMBINE | MDF_WRITETHROUGH | MDF_WRITEPROTECT,
    MDF_ATTRMASK, 0, 0, MDF_ATTRMASK, MDF_ATTRMASK,
    MDF_WRITECOMBINE | MDF_WRITETHROUGH | MDF_WRITEPROTECT,
};

uint32_t type_to_attr(uint64_t type) { return type < NTYPES ? mtrrtomrt[type] : 0; }

// The type whose attribute is exactly the descriptor's; -1 for none.
int mtrrtype(uint32_t flags) {
    uint32_t attr = flags & MDF_ATTRMASK;
    for (int i = 0; i < NTYPES; i++)
        if (mtrrtomrt[i] != 0 && mtrrtomrt[i] == attr) return i;
    return -1;
}

// What the registers get: a descriptor without a type (a reserved one read from the
// firmware) is written as uncacheable, which the processor accepts.
uint64_t store_type(const mem_range_desc& d) {
    int t = mtrrtype(d.mr_flags);
    return t < 0 ? 0 : static_cast<uint64_t>(t);
}

bool conflicts(const mem_range_desc& have, uint32_t want_flags) {
    int ht = mtrrtype(have.mr_flags), wt = mtrrtype(want_flags);
    return (ht >= 0 && (want_flags & mtrrconflict[ht]) != 0) ||
           (wt >= 0 && (have.mr_flags & MDF_ATTRMASK & mtrrconflict[wt]) != 0);
}

bool is_pow2(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

// At most the owner field's bytes: a request's owner need not be terminated.
void set_owner(mem_range_desc& d, const char* owner) {
    int i = 0;
    for (; i < MEM_RANGE_OWNER_LEN - 1 && owner[i] != '\0'; i++) d.mr_owner[i] = owner[i];
    for (; i < MEM_RANGE_OWNER_LEN; i++) d.mr_owner[i] = '\0';
}

int nfixed(const mem_range_softc* sc) { return (sc->mr_cap & MR686_FIXMTRR) != 0 ? MTRR_NFIXED : 0; }

void fetch_fixed(mem_range_softc* sc) {
    mem_range_desc* d = sc->mr_desc;
    for (const fixed_block& b : fixed_blocks) {
        for (int r = 0; r < b.nregs; r++) {
            uint64_t v = mtrr_rdmsr(b.msr + r);
            for (int k = 0; k < 8; k++, d++, v >>= 8) {
                d->mr_flags = (d->mr_flags & ~MDF_ATTRMASK) | type_to_attr(v & 0xff) | MDF_ACTIVE;
                if (d->mr_owner[0] == '\0') set_owner(*d, "BIOS");
            }
        }
    }
}

void fetch_variable(mem_range_softc* sc) {
    for (int i = 0, nf = nfixed(sc); i < sc->mr_ndesc - nf; i++) {
        mem_range_desc& d = sc->mr_desc[nf + i];
        uint64_t base = mtrr_rdmsr(MSR_MTRRVarBase + 2 * i);
        uint64_t mask = mtrr_rdmsr(MSR_MTRRVarBase + 2 * i + 1);
        d.mr_flags = (d.mr_flags & ~(MDF_ATTRMASK | MDF_ACTIVE | MDF_BOGUS)) | type_to_attr(base & 0xff);
        d.mr_base = base & MTRR_PHYS_ADDR;
        if ((mask & MTRR_PHYSMASK_VALID) != 0) d.mr_flags |= MDF_ACTIVE;
        d.mr_len = MTRR_PHYS_LIMIT - (mask & MTRR_PHYS_ADDR);
        if ((d.mr_base & 0xfff) != 0 || d.mr_len < 0x1000 || !is_pow2(d.mr_len) || d.mr_base % d.mr_len != 0)
            d.mr_flags |= MDF_BOGUS;
        if ((d.mr_flags & MDF_ACTIVE) != 0 && d.mr_owner[0] == '\0') set_owner(d, "BIOS");
    }
}

void i686_mrfetch(mem_range_softc* sc) {
    if (nfixed(sc) != 0) fetch_fixed(sc);
    fetch_variable(sc);
}

void store_fixed(mem_range_softc* sc) {
    const mem_range_desc* d = sc->mr_desc;
    for (const fixed_block& b : fixed_blocks) {
        for (int r = 0; r < b.nregs; r++) {
            uint64_t v = 0;
            for (int k = 0; k < 8; k++, d++) v |= store_type(*d) << (8 * k);
            mtrr_wrmsr(b.msr + r, v);
        }
    }
}

// With interrupts already off: caches off and ranges disabled around the writes.
void i686_mrstoreone(mem_range_softc* sc) {
    uint32_t cr4 = mtrr_cache_off();
    mtrr_wrmsr(MSR_MTRRdefType, mtrr_rdmsr(MSR_MTRRdefType) & ~MTRR_DEF_ENABLE);
    if (nfixed(sc) != 0) store_fixed(sc);
    for (int i = 0, nf = nfixed(sc); i < sc->mr_ndesc - nf; i++) {
        const mem_range_desc& d = sc->mr_desc[nf + i];
        bool active = (d.mr_flags & MDF_ACTIVE) != 0;
        uint64_t base = active ? (d.mr_base & MTRR_PHYS_ADDR) | store_type(d) : 0;
        uint64_t mask = active ? (~(d.mr_len - 1) & MTRR_PHYS_ADDR) | MTRR_PHYSMASK_VALID : 0;
        mtrr_wrmsr(MSR_MTRRVarBase + 2 * i, base);
        mtrr_wrmsr(MSR_MTRRVarBase + 2 * i + 1, mask);
    }
    mtrr_wbinvd();
    mtrr_wrmsr(MSR_MTRRdefType, mtrr_rdmsr(MSR_MTRRdefType) | MTRR_DEF_ENABLE);
    mtrr_cache_on(cr4);
}

void i686_mrstore(mem_range_softc* sc) {
    uint32_t s = mtrr_intr_disable();
    i686_mrstoreone(sc);
    mtrr_intr_restore(s);
}

mem_range_desc* fixsearch(mem_range_softc* sc, uint64_t addr) {
    for (int i = 0; i < nfixed(sc); i++) {
        mem_range_desc& d = sc->mr_desc[i];
        if (addr >= d.mr_base && addr < d.mr_base + d.mr_len) return &d;
    }
    return nullptr;
}

// A range in the first megabyte, onto the fixed descriptors it covers exactly: one that
// would widen to the whole of a larger fixed range is refused rather than widened.
int i686_mrsetlow(mem_range_softc* sc, const mem_range_desc* mrd) {
    mem_range_desc* first = fixsearch(sc, mrd->mr_base);
    mem_range_desc* last = fixsearch(sc, mrd->mr_base + mrd->mr_len - 1);
    if (first == nullptr || last == nullptr) return EINVAL;
    if (first->mr_base != mrd->mr_base || last->mr_base + last->mr_len != mrd->mr_base + mrd->mr_len) return EINVAL;
    for (mem_range_desc* d = first; d <= last; d++) {
        d->mr_flags = (d->mr_flags & ~(MDF_ATTRMASK | MDF_FIRMWARE)) | (mrd->mr_flags & MDF_ATTRMASK);
        set_owner(*d, mrd->mr_owner);
    }
    return 0;
}

bool overlaps(const mem_range_desc& a, const mem_range_desc& b) {
    return a.mr_base < b.mr_base + b.mr_len && b.mr_base < a.mr_base + a.mr_len;
}

int i686_mrsetvariable(mem_range_softc* sc, const mem_range_desc* mrd) {
    mem_range_desc* slot = nullptr;
    for (int i = nfixed(sc); i < sc->mr_ndesc; i++) {
        mem_range_desc& d = sc->mr_desc[i];
        if ((d.mr_flags & MDF_ACTIVE) == 0) {
            if (slot == nullptr) slot = &d;
            continue;
        }
        if (d.mr_base == mrd->mr_base && d.mr_len == mrd->mr_len) {
            if ((d.mr_flags & MDF_BUSY) != 0) return EBUSY;
            slot = &d;
            break;
        }
        if (overlaps(d, *mrd) && conflicts(d, mrd->mr_flags)) return EINVAL;
    }
    if (slot == nullptr) return ENOSPC;
    slot->mr_base = mrd->mr_base;
    slot->mr_len = mrd->mr_len;
    slot->mr_flags = (mrd->mr_flags & MDF_ATTRMASK) | MDF_ACTIVE;
    set_owner(*slot, mrd->mr_owner);
    return 0;
}

mem_range_desc* mem_range_match(mem_range_softc* sc, const mem_range_desc* mrd) {
    for (int i = 0; i < sc->mr_ndesc; i++)
        if (sc->mr_desc[i].mr_base == mrd->mr_base && sc->mr_desc[i].mr_len == mrd->mr_len) return &sc->mr_desc[i];
    return nullptr;
}

// Page aligned, a power of two of at least a page, aligned to its length, and inside the
// 36 bits the registers hold (beyond them a range would wrap onto low memory).
bool range_valid(const mem_range_desc* mrd) {
    uint64_t base = mrd->mr_base, len = mrd->mr_len;
    return (base & 0xfff) == 0 && len >= 0x1000 && is_pow2(len) && base % len == 0 && len <= MTRR_PHYS_LIMIT &&
           base <= MTRR_PHYS_LIMIT - len;
}

int i686_mrset(mem_range_softc* sc, mem_range_desc* mrd, int* arg) {
    switch (*arg) {
    case MEMRANGE_SET_UPDATE: {
        if (!range_valid(mrd) || mtrrtype(mrd->mr_flags) < 0) return EINVAL;
        bool low = nfixed(sc) != 0 && mrd->mr_base + mrd->mr_len <= FIXED_END;
        if (int error = low ? i686_mrsetlow(sc, mrd) : i686_mrsetvariable(sc, mrd)) return error;
        break;
    }
    case MEMRANGE_SET_REMOVE: {
        mem_range_desc* targ = mem_range_match(sc, mrd);
        if (targ == nullptr) return ENOENT;
        if ((targ->mr_flags & MDF_FIXACTIVE) != 0) return EPERM;
        if ((targ->mr_flags & MDF_BUSY) != 0) return EBUSY;
        targ->mr_flags &= ~MDF_ACTIVE;
        targ->mr_owner[0] = '\0';
        break;
    }
    default: return EOPNOTSUPP;
    }
    i686_mrstore(sc);
    i686_mrfetch(sc);
    return 0;
}

void init_fixed(mem_range_desc* d) {
    for (const fixed_block& b : fixed_blocks) {
        for (int i = 0; i < 8 * b.nregs; i++, d++) {
            d->mr_base = b.base + i * b.unit;
            d->mr_len = b.unit;
            d->mr_flags = FIXED_FLAGS;
        }
    }
}

void i686_mrinit(mem_range_softc* sc) {
    uint64_t cap = mtrr_rdmsr(MSR_MTRRcap), def = mtrr_rdmsr(MSR_MTRRdefType);
    if ((def & MTRR_DEF_ENABLE) == 0) {
        if (bootverbose) printf("CPU supports MTRRs but not enabled\n");
        return;
    }
    printf("Pentium Pro MTRR support enabled\n");
    int ndesc = static_cast<int>(cap & MTRR_CAP_VCNT);
    if ((cap & MTRR_CAP_FIXED) != 0 && (def & MTRR_DEF_FIXED_ENABLE) != 0) {
        sc->mr_cap = MR686_FIXMTRR;
        ndesc += MTRR_NFIXED;
    }
    if (ndesc == 0) return;
    sc->mr_desc = static_cast<mem_range_desc*>(
        malloc(static_cast<size_t>(ndesc) * sizeof(mem_range_desc), M_MEMDESC, M_WAITOK | M_ZERO));
    sc->mr_ndesc = ndesc;
    if (nfixed(sc) != 0) init_fixed(sc->mr_desc);
    i686_mrfetch(sc);
    for (int i = 0; i < ndesc; i++)
        if ((sc->mr_desc[i].mr_flags & MDF_ACTIVE) != 0) sc->mr_desc[i].mr_flags |= MDF_FIRMWARE;
}

void i686_mrAPinit(mem_range_softc* sc) { i686_mrstoreone(sc); }

}  // namespace

mem_range_ops i686_mrops = {i686_mrinit, i686_mrset, i686_mrAPinit};

bool i686_mem_applies(uint32_t feature, uint32_t id, const char* vendor) {
    constexpr uint32_t CPUID_MTRR = 0x1000;
    if ((feature & CPUID_MTRR) == 0 || ((id >> 8) & 0xf) != 6) return false;
    return strcmp(vendor, "GenuineIntel") == 0 || strcmp(vendor, "AuthenticAMD") == 0;
}

}  // namespace rk
