// Index tables: small integer indexes (0-0xfffe) naming kernel objects, mapped to pointers
// through a page array and pages of 64 slots. Indexes are handed out next-fit inside a
// reserved, a private or a public range, and an index can be kept taken after its object
// is gone (invalidated) until its owner removes it.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr u_int IFT_MAXINDEX = 0xffff;  // never stored
// Whether a request may name index i (0 included: "none" or "allocate one").
constexpr bool ift_index_ok(u_int i) { return i < IFT_MAXINDEX; }
constexpr u_int IFT_SHIFT = 6;
constexpr u_int IFT_SLOTS = 1u << IFT_SHIFT;  // slots per page
constexpr u_int IFT_BUCKET(u_int index) { return index >> IFT_SHIFT; }
constexpr u_int IFT_SLOT(u_int index) { return index & (IFT_SLOTS - 1); }
constexpr u_int IFT_MAXPAGES = IFT_BUCKET(IFT_MAXINDEX) + 1;

// Slot value of an index that is still taken but whose object is gone.
constexpr uintptr_t IFT_INVALID = 0xdeadbeef;

struct ift_page {
    void* slot[IFT_SLOTS];
};

// Zero-filled is a valid empty table without ranges.
struct ift {
    ift_page* ift_inline;        // the page array while it has one entry
    ift_page** ift_pages;        // page array; a missing page is null
    uint16_t ift_hiwat;          // one past the highest stored index (an upper bound)
    uint16_t ift_npages;         // page-array entries: 0, 1, 4, 16, 64, 256 or 1024
    uint16_t ift_private_max;    // last private index; 0: no private range
    uint16_t ift_private_next;   // one past the highest used index below ift_private_max
    uint16_t ift_reserved_max;   // last reserved index; 0: no reserved range
    uint16_t ift_reserved_next;  // one past the highest used index below ift_reserved_max
    union {
        uint8_t ift_counts_inline[4];  // used slots per page while ift_npages <= 4
        uint8_t* ift_counts;           // ... and in an array of ift_npages bytes beyond
    };
};

// Lays out the ranges: reserved pages 0..R-1, private pages R..R+P-1, public above.
void ift_init(ift* t, u_int max_private_buckets, u_int max_reserved_buckets);

// Hands out a free index (0: done; ENOMEM; ETOOMANYREFS when the range is full). Indexes
// with a nonzero slot in `avoid` (a counting table, may be null) are not handed out.
[[nodiscard]] int ift_alloc(ift* t, void* value, ift* avoid, uint16_t* index, bool private_range);

// Stores value at index, overwriting the slot (ENOMEM also when the index is invalidated).
[[nodiscard]] int ift_insert(ift* t, void* value, u_int index);

// Frees the slot of index (free or out-of-range indexes: nothing happens).
void ift_remove(ift* t, u_int index);

// Keeps index taken while lookups and walks miss it.
void ift_invalidate(ift* t, u_int index);

// The live entry after index in index order, or null. With private_only the walk stays
// below the private (else reserved) range hint; a table with neither range yields nothing.
void* ift_getnext(const ift* t, u_int index, bool private_only);

// The index of the live entry after index, or 0 for none.
u_int ift_getnext_index(const ift* t, u_int index);

// Counting tables keep a use count in each slot instead of a pointer.
[[nodiscard]] int ift_reference(ift* t, u_int index);
void ift_dereference(ift* t, u_int index);

// The entry at index (in a counting table the use count), or null when free, invalidated or
// beyond the table. Safe at interrupt level: every store a lookup can see is made at splimp.
inline void* ift_lookup(const ift* t, u_int index) {
    if (index >= t->ift_hiwat) return nullptr;
    ift_page* page = t->ift_pages[IFT_BUCKET(index)];
    if (page == nullptr) return nullptr;
    void* v = page->slot[IFT_SLOT(index)];
    return reinterpret_cast<uintptr_t>(v) == IFT_INVALID ? nullptr : v;
}

// Whether index is in use, by a live entry or one kept after its object went.
inline bool ift_taken(const ift* t, u_int index) {
    if (index >= t->ift_hiwat) return false;
    ift_page* page = t->ift_pages[IFT_BUCKET(index)];
    return page != nullptr && page->slot[IFT_SLOT(index)] != nullptr;
}

// Interface index tables. iftable[0] holds logical units, iftable[af] the family records of
// family af at their unit's index; iftable_refs counts references to logical-unit indexes.
constexpr u_int IFT_NFAMILIES = 46;  // address family numbers 0-45
extern ift ifdevtable;
extern ift iftable[IFT_NFAMILIES];
extern ift iftable_refs;

}  // namespace rk
