// The K6 range driver: two ranges in one register, each a 128 KB-aligned base, a mask of
// 128 KB steps and two attribute bits (write-combining, uncacheable). A set rewrites only the
// chosen range's half of the register, with interrupts off and the caches flushed around it.
#include "i386/mem/mem_range.h"

#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr int K6_NREG = 2;
constexpr uint64_t K6_UNIT = 0x20000;  // 128 KB
constexpr uint32_t K6_BASE_MASK = 0xfffe0000;
constexpr uint32_t K6_MASK_SHIFT = 2, K6_MASK_BITS = 0x7fff;
constexpr uint32_t K6_WC = 0x2, K6_UC = 0x1;

uint32_t k6_word(const mem_range_desc& d) {
    if (d.mr_len == 0) return 0;
    // Lengths of 128 KB << s set mask bits s to 14.
    auto s = static_cast<uint32_t>(__builtin_ctz(static_cast<uint32_t>(d.mr_len / K6_UNIT)));
    uint32_t mask = (K6_MASK_BITS << s) & K6_MASK_BITS;
    uint32_t w = (static_cast<uint32_t>(d.mr_base) & K6_BASE_MASK) | (mask << K6_MASK_SHIFT);
    if (d.mr_flags & MDF_WRITECOMBINE) w |= K6_WC;
    if (d.mr_flags & MDF_UNCACHEABLE) w |= K6_UC;
    return w;
}

void k6_desc(uint32_t w, mem_range_desc* d) {
    d->mr_base = w & K6_BASE_MASK;
    uint32_t mask = (w >> K6_MASK_SHIFT) & K6_MASK_BITS;
    d->mr_len = mask == 0 ? 0 : K6_UNIT << __builtin_ctz(mask);
    d->mr_flags = (d->mr_flags & ~MDF_ATTRMASK) | ((w & K6_WC) ? MDF_WRITECOMBINE : 0) | ((w & K6_UC) ? MDF_UNCACHEABLE : 0);
}

void k6_mrinit(mem_range_softc* sc) {
    sc->mr_cap = 0;
    sc->mr_desc = static_cast<mem_range_desc*>(
        malloc(K6_NREG * sizeof(mem_range_desc), M_MEMDESC, M_NOWAIT | M_ZERO));
    if (sc->mr_desc == nullptr) panic("k6_mrinit: malloc returns NULL");
    sc->mr_ndesc = K6_NREG;
    uint64_t reg = mtrr_rdmsr(MSR_K6_UWCCR);
    for (int d = 0; d < K6_NREG; d++) k6_desc(static_cast<uint32_t>(reg >> (32 * d)), &sc->mr_desc[d]);
    printf("K6-family MTRR support enabled (%d registers)\n", K6_NREG);
}

bool k6_valid(const mem_range_desc& d) {
    return d.mr_base % K6_UNIT == 0 && d.mr_len >= K6_UNIT && (d.mr_len & (d.mr_len - 1)) == 0 &&
           d.mr_base + d.mr_len <= (1ull << 32) && d.mr_base + d.mr_len > d.mr_base;
}

int k6_mrset(mem_range_softc* sc, mem_range_desc* mrd, int* arg) {
    int slot = -1;
    switch (*arg) {
    case MEMRANGE_SET_UPDATE:
        if (!k6_valid(*mrd)) return EINVAL;
        if ((mrd->mr_flags & MDF_ATTRMASK & ~(MDF_UNCACHEABLE | MDF_WRITECOMBINE)) != 0) return EOPNOTSUPP;
        for (int d = 0; d < sc->mr_ndesc && slot < 0; d++) {
            const mem_range_desc& cur = sc->mr_desc[d];
            if (cur.mr_len == 0) slot = d;
            else if (cur.mr_base == mrd->mr_base && cur.mr_len == mrd->mr_len) return EEXIST;
        }
        if (slot < 0) return ENOSPC;
        sc->mr_desc[slot] = *mrd;
        sc->mr_desc[slot].mr_flags &= MDF_ATTRMASK;
        sc->mr_desc[slot].mr_owner[MEM_RANGE_OWNER_LEN - 1] = '\0';
        break;
    case MEMRANGE_SET_REMOVE:
        for (int d = 0; d < sc->mr_ndesc && slot < 0; d++)
            if (sc->mr_desc[d].mr_len != 0 && sc->mr_desc[d].mr_base == mrd->mr_base &&
                sc->mr_desc[d].mr_len == mrd->mr_len)
                slot = d;
        if (slot < 0) return ENOENT;
        sc->mr_desc[slot] = mem_range_desc{};
        break;
    default:
        return EOPNOTSUPP;
    }
    uint64_t word = k6_word(sc->mr_desc[slot]);
    int shift = 32 * slot;
    uint32_t saved = mtrr_intr_disable();
    mtrr_wbinvd();
    uint64_t reg = mtrr_rdmsr(MSR_K6_UWCCR);
    reg = (reg & ~(0xffffffffull << shift)) | (word << shift);
    mtrr_wrmsr(MSR_K6_UWCCR, reg);
    mtrr_wbinvd();
    mtrr_intr_restore(saved);
    return 0;
}

}  // namespace

mem_range_ops k6_mrops = {k6_mrinit, k6_mrset, nullptr};

bool k6_mem_applies(uint32_t id, const char* vendor) {
    if (strcmp(vendor, "AuthenticAMD") != 0 || ((id >> 8) & 0xf) != 5) return false;
    uint32_t model = (id >> 4) & 0xf, stepping = id & 0xf;
    return model > 8 || (model == 8 && stepping >= 8);
}

}  // namespace rk
