// Index tables.
//
// Range hints. Each hint is one past the highest used index strictly below its range's
// maximum (the reserved next hint also counts nothing at or above the reserved maximum; the
// private next hint counts reserved entries too), and the high-water mark is one past the
// highest stored index. Allocation starts at a hint, so a hint with a nonzero slot names a
// free index on an existing page. Lookups run at interrupt level: every store they can see
// happens at splimp, and memory is allocated before, freed after.
#include "net/if/ift.h"

#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

#define IF_ASSERT(e) ((e) ? (void)0 : ::rk::assert_failed(#e, "sys/net/if", __LINE__))

namespace rk {

ift ifdevtable;
ift iftable[IFT_NFAMILIES];
ift iftable_refs;

namespace {

constexpr u_int NO_INDEX = ~0u;

uint8_t* counts(ift* t) { return t->ift_npages <= 4 ? t->ift_counts_inline : t->ift_counts; }

ift_page* page_of(const ift* t, u_int page) {
    return page < t->ift_npages ? t->ift_pages[page] : nullptr;
}

// The raw slot: 0 when free or beyond the table, the marker when invalidated.
uintptr_t slot_of(const ift* t, u_int index) {
    ift_page* page = page_of(t, IFT_BUCKET(index));
    return page ? reinterpret_cast<uintptr_t>(page->slot[IFT_SLOT(index)]) : 0;
}

bool live(uintptr_t v) { return v != 0 && v != IFT_INVALID; }

// What one allocation may hand out: the range up to `limit`, never index 0 or the limit,
// never an index counted in the avoid table.
struct alloc_range {
    ift* t;
    const ift* avoid;
    u_int limit;

    u_int limit_page() const { return IFT_BUCKET(limit); }
    bool usable(u_int index) const { return index != 0 && index != limit; }
    bool takes(u_int index) const {
        return usable(index) && slot_of(t, index) == 0 && !(avoid && slot_of(avoid, index));
    }
    // No usable slot left on a page of the table, going by its used count.
    bool full(u_int page) const {
        u_int taken = counts(t)[page];
        if (page == 0 && slot_of(t, 0) == 0) taken++;
        if (page == limit_page() && slot_of(t, limit) == 0) taken++;
        return taken >= IFT_SLOTS;
    }
    // First slot a new page of the table can take at `page`, or NO_INDEX.
    u_int new_page_slot(u_int page) const {
        ift_page* ap = avoid ? page_of(avoid, page) : nullptr;
        for (u_int s = page == 0 ? 1 : 0; s < IFT_SLOTS; s++) {
            u_int index = page << IFT_SHIFT | s;
            if (usable(index) && (ap == nullptr || ap->slot[s] == nullptr)) return s;
        }
        return NO_INDEX;
    }
    u_int scan(u_int page, u_int from_slot) const {
        for (u_int k = 0; k < IFT_SLOTS; k++) {
            u_int s = (from_slot + k) & (IFT_SLOTS - 1);
            if (page == 0 && s == 0) continue;
            if (takes(page << IFT_SHIFT | s)) return page << IFT_SHIFT | s;
        }
        return NO_INDEX;
    }
};

// Makes sure page `pageno` exists, growing the page array as needed. All memory is taken
// before anything changes, so a failure leaves the table as it was.
int ift_grow(ift* t, u_int pageno) {
    if (page_of(t, pageno)) return 0;
    u_int size = t->ift_npages ? t->ift_npages : 1;
    while (size <= pageno) size *= 4;
    bool new_array = size > 1 && size != t->ift_npages;
    ift_page** pages = nullptr;
    uint8_t* cnt = nullptr;
    if (new_array) {
        pages = static_cast<ift_page**>(malloc(size * sizeof(ift_page*), M_IFTABLE, M_NOWAIT));
        if (pages == nullptr) return ENOMEM;
        bzero(pages, size * sizeof(ift_page*));
        if (t->ift_npages) memcpy(pages, t->ift_pages, t->ift_npages * sizeof(ift_page*));
        if (size > 4) {
            cnt = static_cast<uint8_t*>(malloc(size, M_IFTABLE, M_NOWAIT));
            if (cnt == nullptr) {
                free(pages, M_IFTABLE);
                return ENOMEM;
            }
            bzero(cnt, size);
            if (t->ift_npages) memcpy(cnt, counts(t), t->ift_npages);
        }
    }
    auto* page = static_cast<ift_page*>(malloc(sizeof(ift_page), M_IFTABLE, M_NOWAIT));
    if (page == nullptr) {
        if (pages) free(pages, M_IFTABLE);
        if (cnt) free(cnt, M_IFTABLE);
        return ENOMEM;
    }
    bzero(page, sizeof(ift_page));

    ift_page** old_pages = nullptr;
    uint8_t* old_counts = nullptr;
    {
        SplGuard g(splimp);
        if (t->ift_npages == 0) {
            t->ift_inline = nullptr;
            t->ift_pages = &t->ift_inline;
            t->ift_npages = 1;
            bzero(t->ift_counts_inline, sizeof(t->ift_counts_inline));
        }
        if (new_array) {
            if (t->ift_npages > 1) old_pages = t->ift_pages;
            if (t->ift_npages > 4) old_counts = t->ift_counts;
            t->ift_pages = pages;
            if (cnt) t->ift_counts = cnt;
            t->ift_npages = static_cast<uint16_t>(size);
        }
        t->ift_pages[pageno] = page;
    }
    if (old_pages) free(old_pages, M_IFTABLE);
    if (old_counts) free(old_counts, M_IFTABLE);
    return 0;
}

// Stores into an existing page and raises the hints over index; at splimp.
void store(ift* t, u_int index, void* value) {
    ift_page* page = t->ift_pages[IFT_BUCKET(index)];
    void*& slot = page->slot[IFT_SLOT(index)];
    if (slot == nullptr) counts(t)[IFT_BUCKET(index)]++;
    slot = value;
    auto next = static_cast<uint16_t>(index + 1);
    if (index >= t->ift_hiwat) t->ift_hiwat = next;
    if (index < t->ift_private_max && index >= t->ift_private_next) t->ift_private_next = next;
    if (index < t->ift_reserved_max && index >= t->ift_reserved_next) t->ift_reserved_next = next;
}

// One past the highest used index in [floor, below), or floor when there is none.
u_int hint_below(const ift* t, u_int below, u_int floor) {
    u_int i = below;
    while (i > floor) {
        ift_page* page = page_of(t, IFT_BUCKET(i - 1));
        if (page == nullptr) {
            i = IFT_BUCKET(i - 1) << IFT_SHIFT;
            continue;
        }
        if (page->slot[IFT_SLOT(i - 1)]) return i;
        i--;
    }
    return floor;
}

}  // namespace

void ift_init(ift* t, u_int max_private_buckets, u_int max_reserved_buckets) {
    IF_ASSERT(max_private_buckets <= (IFT_BUCKET(IFT_MAXINDEX)));
    IF_ASSERT(max_reserved_buckets <= (IFT_BUCKET(IFT_MAXINDEX)));
    u_int r = max_reserved_buckets, p = max_private_buckets;
    t->ift_reserved_max = static_cast<uint16_t>(r ? (r << IFT_SHIFT) - 1 : 0);
    t->ift_private_max = static_cast<uint16_t>(p ? ((r + p) << IFT_SHIFT) - 1 : 0);
    t->ift_hiwat = 0;
    t->ift_private_next = 0;
    t->ift_reserved_next = 0;
}

int ift_alloc(ift* t, void* value, ift* avoid, uint16_t* index, bool private_range) {
    if (avoid && avoid->ift_hiwat == 0) avoid = nullptr;
    u_int start, first;
    alloc_range r{t, avoid, IFT_MAXINDEX};
    bool priv = private_range && t->ift_private_max;
    if (priv) {
        first = t->ift_reserved_max ? t->ift_reserved_max + 1u : 0;
        start = max<u_int>(t->ift_private_next, first);
        r.limit = t->ift_private_max;
    } else {
        first = t->ift_private_max    ? t->ift_private_max + 1u
                : t->ift_reserved_max ? t->ift_reserved_max + 1u
                                      : 0;
        start = max<u_int>(t->ift_hiwat, first);
    }
    if (start == r.limit) start = (IFT_BUCKET(start) + 1) << IFT_SHIFT;
    u_int spage = IFT_BUCKET(start), sslot = IFT_SLOT(start);
    u_int first_page = IFT_BUCKET(first);

    u_int found = NO_INDEX, newpage = NO_INDEX;
    if (avoid == nullptr && sslot != 0) {
        found = start;  // the common case: the hint names a free slot on an existing page
    } else {
        // A start past the limit's page (the range is used up to its limit) scans nothing
        // there: that page belongs to the next range.
        if (spage <= r.limit_page() && page_of(t, spage) && !r.full(spage))
            found = r.scan(spage, sslot);
        u_int missing = NO_INDEX;
        for (u_int p = spage; found == NO_INDEX && p-- > first_page;) {
            if (page_of(t, p)) {
                if (!r.full(p)) found = r.scan(p, 0);
            } else if (r.new_page_slot(p) != NO_INDEX) {
                missing = p;
            }
        }
        if (found == NO_INDEX) {
            u_int cand = missing != NO_INDEX ? missing : sslot == 0 ? spage : spage + 1;
            while (cand <= r.limit_page() &&
                   (page_of(t, cand) || r.new_page_slot(cand) == NO_INDEX))
                cand++;
            if (cand > r.limit_page()) return ETOOMANYREFS;
            newpage = cand;
            found = cand << IFT_SHIFT | r.new_page_slot(cand);
        }
    }
    if (newpage != NO_INDEX) {
        int error = ift_grow(t, newpage);
        if (error) return error;
    }
    {
        SplGuard g(splimp);
        counts(t)[IFT_BUCKET(found)]++;
        t->ift_pages[IFT_BUCKET(found)]->slot[IFT_SLOT(found)] = value;
        auto next = static_cast<uint16_t>(found + 1);
        if (priv && found >= t->ift_private_next) t->ift_private_next = next;
        if (found >= t->ift_hiwat) t->ift_hiwat = next;
    }
    *index = static_cast<uint16_t>(found);
    return 0;
}

int ift_insert(ift* t, void* value, u_int index) {
    if (index >= IFT_MAXINDEX) panic("iftable_insert bad index");
    if (slot_of(t, index) == IFT_INVALID) return ENOMEM;
    if (ift_grow(t, IFT_BUCKET(index))) return ENOMEM;
    SplGuard g(splimp);
    store(t, index, value);
    return 0;
}

void ift_remove(ift* t, u_int index) {
    ift_page* page = page_of(t, IFT_BUCKET(index));
    if (page == nullptr || page->slot[IFT_SLOT(index)] == nullptr) return;

    // The range whose hint may fall. A range's last index (reachable only by ift_insert) is
    // never its range's top: the hint counts only indexes below the maximum.
    u_int rmax = t->ift_reserved_max, pmax = t->ift_private_max;
    u_int rpage = rmax ? IFT_BUCKET(rmax) + 1 : 0;          // first page after reserved
    u_int ppage = pmax ? IFT_BUCKET(pmax) + 1 : rpage;      // first public page
    enum { RESERVED, PRIVATE, PUBLIC } range;
    u_int hint, floor;
    if (rmax && index <= rmax) {
        range = RESERVED;
        hint = t->ift_reserved_next;
        floor = 0;
    } else if (pmax && index <= pmax) {
        range = PRIVATE;
        hint = t->ift_private_next;
        floor = rpage << IFT_SHIFT;
    } else {
        range = PUBLIC;
        hint = t->ift_hiwat;
        floor = ppage << IFT_SHIFT;
    }
    u_int nhint = index + 1 == hint ? hint_below(t, index, floor) : hint;

    ift_page* freed = nullptr;
    {
        SplGuard g(splimp);
        uint8_t& used = counts(t)[IFT_BUCKET(index)];
        if (--used == 0) {
            t->ift_pages[IFT_BUCKET(index)] = nullptr;
            freed = page;
        } else {
            page->slot[IFT_SLOT(index)] = nullptr;
        }
        auto h = [](u_int v) { return static_cast<uint16_t>(v); };
        switch (range) {
        case RESERVED:
            if (t->ift_private_next == index + 1) t->ift_private_next = h(nhint);
            if (t->ift_hiwat == index + 1) t->ift_hiwat = h(nhint);
            t->ift_reserved_next = h(nhint);
            break;
        case PRIVATE: {
            // Falling out of the private range leaves the reserved entries to count,
            // the reserved range's last index among them.
            u_int pn = nhint;
            if (rmax && nhint == rmax + 1 && slot_of(t, rmax) == 0) pn = t->ift_reserved_next;
            // Nothing above the index: the mark follows the hint, which stays on pages
            // the table has (a bound past them would make lookups read beyond the array).
            if (t->ift_hiwat == index + 1) t->ift_hiwat = h(pn);
            t->ift_private_next = h(pn);
            break;
        }
        case PUBLIC: {
            u_int hw = nhint;
            if (nhint == floor && floor != 0) {
                u_int top = pmax ? pmax : rmax;
                hw = slot_of(t, top) ? top + 1 : pmax ? t->ift_private_next : rmax;
            }
            t->ift_hiwat = h(hw);
            break;
        }
        }
    }
    if (freed) free(freed, M_IFTABLE);
}

void ift_invalidate(ift* t, u_int index) {
    ift_page* page = page_of(t, IFT_BUCKET(index));
    if (page == nullptr || page->slot[IFT_SLOT(index)] == nullptr) return;
    SplGuard g(splimp);
    page->slot[IFT_SLOT(index)] = reinterpret_cast<void*>(IFT_INVALID);
}

namespace {

// Walks the live entries above index below bound, skipping the stretches the hints show
// empty (from a range's hint up to its last index).
u_int walk(const ift* t, u_int index, u_int bound) {
    u_int rmax = t->ift_reserved_max, pmax = t->ift_private_max;
    for (u_int i = index + 1; i < bound;) {
        if (rmax && i >= t->ift_reserved_next && i < rmax) {
            i = rmax;
            continue;
        }
        if (pmax && i >= t->ift_private_next && i < pmax) {
            i = pmax;
            continue;
        }
        ift_page* page = page_of(t, IFT_BUCKET(i));
        if (page == nullptr) {
            i = (IFT_BUCKET(i) + 1) << IFT_SHIFT;
            continue;
        }
        if (live(reinterpret_cast<uintptr_t>(page->slot[IFT_SLOT(i)]))) return i;
        i++;
    }
    return NO_INDEX;
}

}  // namespace

void* ift_getnext(const ift* t, u_int index, bool private_only) {
    u_int bound = t->ift_hiwat;
    if (private_only) {
        if (t->ift_private_max) bound = t->ift_private_next;
        else if (t->ift_reserved_max) bound = t->ift_reserved_next;
        else return nullptr;
    }
    u_int i = walk(t, index, bound);
    return i == NO_INDEX ? nullptr : t->ift_pages[IFT_BUCKET(i)]->slot[IFT_SLOT(i)];
}

u_int ift_getnext_index(const ift* t, u_int index) {
    u_int i = walk(t, index, t->ift_hiwat);
    return i == NO_INDEX ? 0 : i;
}

int ift_reference(ift* t, u_int index) {
    if (index >= IFT_MAXINDEX) panic("ift_reference bad index");
    if (page_of(t, IFT_BUCKET(index)) == nullptr)
        return ift_insert(t, reinterpret_cast<void*>(uintptr_t{1}), index);
    SplGuard g(splimp);
    store(t, index, reinterpret_cast<void*>(slot_of(t, index) + 1));
    return 0;
}

void ift_dereference(ift* t, u_int index) {
    uintptr_t n = slot_of(t, index);
    if (n == 0) panic("ift_dereference no references");
    if (n == 1) {
        ift_remove(t, index);
        return;
    }
    SplGuard g(splimp);
    t->ift_pages[IFT_BUCKET(index)]->slot[IFT_SLOT(index)] = reinterpret_cast<void*>(n - 1);
}

}  // namespace rk
