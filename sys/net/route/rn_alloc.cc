// Route-node tree: where tree nodes live. Nodes are cut from whole pages of M_RNODE in
// 16-byte granules. A new node goes into the cache line of a neighbour on its descent path
// when that line has room, else into a free line of the neighbour's page, so that a descent
// often finds its next node in a line or page it already holds; a node without such room
// starts a free line in a page of its tier, pages being grouped by bit index so that the
// nodes near the top of the tree, which every lookup passes, share a few lines and pages.
// Called with the tree changes, at splnet; packet lookups never allocate. Freed granules
// are poisoned for the host sanitizer.
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/route/rnode.h"
#include "net/route/rnode_impl.h"

#if defined(RK_HOST) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define RN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define RN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef RN_POISON
#define RN_POISON(p, n) ((void)(p), (void)(n))
#define RN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace rk::rn_impl {

namespace {

constexpr u_int GRAIN = 16;
constexpr u_int GRAINS = PAGE_SIZE / GRAIN;
constexpr u_int LINE_GRAINS = 4;   // granules per cache line
constexpr u_int PACK_GRAINS = RN_BLOCK / GRAIN;  // granules per packed block
constexpr u_int HDR_GRAINS = 4;    // the header keeps the page's first line
constexpr u_int ROOM_SCAN = 8;     // pages with room tried before a new page
constexpr u_int TIER_BITS = 2;     // pages group nodes by bit index in steps of this
constexpr u_int TIERS = 16;

struct rn_page {
    uint32_t map[GRAINS / 32];  // granules in use, the header's own included
    rn_page* next;              // pages of the tier with room
    rn_page* prev;
    uint32_t nfree;
    uint32_t tier;
};
static_assert(sizeof(rn_page) <= HDR_GRAINS * GRAIN);
static_assert(sizeof(rnode) <= 2 * GRAIN && RNODE_BRANCH_SIZE <= GRAIN);
static_assert(PACK_GRAINS % LINE_GRAINS == 0 && PACK_GRAINS <= 16, "a block is whole lines within a map word");

rn_page* room[TIERS];
// Packing (rn_pack.cc) fills blocks of this page in order, from granule pack_next up to
// pack_end (the end of the current block).
rn_page* pack_page;
u_int pack_next, pack_end;
u_int tier_pages[TIERS];  // pages of each tier
u_int tier_free[TIERS];   // their free granules

rn_page* page_of(const void* p) {
    return reinterpret_cast<rn_page*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(PAGE_SIZE - 1));
}
bool grain_used(const rn_page* pg, u_int g) { return pg->map[g / 32] & (1u << (g % 32)); }
void mark(rn_page* pg, u_int g, u_int n, bool used) {
    for (u_int i = g; i < g + n; i++) {
        if (used) pg->map[i / 32] |= 1u << (i % 32);
        else pg->map[i / 32] &= ~(1u << (i % 32));
    }
}

bool run_free(const rn_page* pg, u_int g, u_int n) {
    return !grain_used(pg, g) && (n == 1 || !grain_used(pg, g + 1));
}

// The first free run of n granules (n-aligned) in pg, or 0.
u_int find(const rn_page* pg, u_int n) {
    if (pg->nfree < n) return 0;
    for (u_int g = HDR_GRAINS; g < GRAINS; g += n)
        if (run_free(pg, g, n)) return g;
    return 0;
}

// A free run of n granules in the line of node p (in page pg), or 0.
u_int find_in_line(const rn_page* pg, u_int n, const rnode* p) {
    auto off = static_cast<u_int>(reinterpret_cast<const char*>(p) - reinterpret_cast<const char*>(pg));
    u_int g0 = off / GRAIN & ~(LINE_GRAINS - 1);
    for (u_int g = g0; g < g0 + LINE_GRAINS; g += n)
        if (g >= HDR_GRAINS && run_free(pg, g, n)) return g;
    return 0;
}

// The first wholly free line of pg, or 0.
u_int find_line(const rn_page* pg) {
    if (pg->nfree < LINE_GRAINS) return 0;
    for (u_int g = HDR_GRAINS; g < GRAINS; g += LINE_GRAINS)
        if ((pg->map[g / 32] >> (g % 32) & ((1u << LINE_GRAINS) - 1)) == 0) return g;
    return 0;
}

void room_insert(rn_page* pg) {
    rn_page*& head = room[pg->tier];
    pg->prev = nullptr;
    pg->next = head;
    if (head != nullptr) head->prev = pg;
    head = pg;
}
void room_remove(rn_page* pg) {
    if (pg->prev != nullptr) pg->prev->next = pg->next;
    else room[pg->tier] = pg->next;
    if (pg->next != nullptr) pg->next->prev = pg->prev;
    pg->next = pg->prev = nullptr;
}

rn_page* page_new(u_int tier) {
    auto* pg = static_cast<rn_page*>(malloc(PAGE_SIZE, M_RNODE, M_NOWAIT | M_ZERO));
    if (pg == nullptr) return nullptr;
    pg->tier = tier;
    mark(pg, 0, HDR_GRAINS, true);
    pg->nfree = GRAINS - HDR_GRAINS;
    tier_pages[tier]++;
    tier_free[tier] += pg->nfree;
    room_insert(pg);
    RN_POISON(reinterpret_cast<char*>(pg) + HDR_GRAINS * GRAIN, (GRAINS - HDR_GRAINS) * GRAIN);
    return pg;
}

}  // namespace

#ifdef RK_HOST
int (*rn_node_alloc_fails)();
#endif

// Granule g of *pg for n granules beside the neighbours, or 0 (where they have no room).
static u_int place_near(u_int n, const rnode* near1, const rnode* near2, rn_page** pg) {
    const rnode* nears[2] = {near1, near2};
    for (const rnode* p : nears)
        if (p != nullptr) {
            *pg = page_of(p);
            if (u_int g = find_in_line(*pg, n, p)) return g;
        }
    for (const rnode* p : nears)
        if (p != nullptr) {
            *pg = page_of(p);
            if (u_int g = find_line(*pg)) return g;
        }
    return 0;
}

// Granule g of *pg from the first pages of the tier with room: a wholly free line, or with
// `any` any free run of n granules; 0 when there is none.
static u_int from_room(u_int tier, u_int n, bool any, rn_page** pg) {
    u_int tries = 0;
    for (rn_page* p = room[tier]; p != nullptr && tries < ROOM_SCAN; p = p->next, tries++) {
        u_int g = any ? find(p, n) : find_line(p);
        if (g != 0) {
            *pg = p;
            return g;
        }
    }
    return 0;
}

// Granule g of pg, n granules long, becomes a zeroed node.
static rnode* claim(rn_page* pg, u_int g, u_int n, bool route_node) {
    mark(pg, g, n, true);
    pg->nfree -= n;
    tier_free[pg->tier] -= n;
    if (pg->nfree == 0) room_remove(pg);
    auto* node = reinterpret_cast<rnode*>(reinterpret_cast<char*>(pg) + g * GRAIN);
    RN_UNPOISON(node, n * GRAIN);
    bzero(node, n * GRAIN);
    if (route_node) node->rn_flags = RNF_ROOM;
    return node;
}

rnode* node_alloc(bool route_node, u_int bit, const rnode* near1, const rnode* near2) {
#ifdef RK_HOST
    if (rn_node_alloc_fails != nullptr && rn_node_alloc_fails()) return nullptr;
#endif
    u_int n = route_node ? 2 : 1;
    u_int tier = bit / TIER_BITS < TIERS ? bit / TIER_BITS : TIERS - 1;
    rn_page* pg = nullptr;
    u_int g = place_near(n, near1, near2, &pg);
    // A node without neighbours' room starts a line, leaving room for the next ones; once
    // half of the tier's granules are free, any room is taken before a new page.
    if (g == 0) g = from_room(tier, n, false, &pg);
    if (g == 0 && 2 * tier_free[tier] >= tier_pages[tier] * GRAINS) g = from_room(tier, n, true, &pg);
    if (g == 0) {
        pg = page_new(tier);
        if (pg == nullptr) return nullptr;
        g = find(pg, n);
    }
    return claim(pg, g, n, route_node);
}

int pack_block() {
    if (pack_page != nullptr) {
        for (u_int g = (pack_next + PACK_GRAINS - 1) & ~(PACK_GRAINS - 1); g < GRAINS; g += PACK_GRAINS)
            if ((pack_page->map[g / 32] >> (g % 32) & ((1u << PACK_GRAINS) - 1)) == 0) {
                pack_next = g;
                pack_end = g + PACK_GRAINS;
                return PACK_SAME_PAGE;
            }
    }
    // Between packings the page's free room serves the deepest tier.
    rn_page* pg = page_new(TIERS - 1);
    if (pg == nullptr) return PACK_NO_ROOM;
    pack_page = pg;
    pack_next = (HDR_GRAINS + PACK_GRAINS - 1) & ~(PACK_GRAINS - 1);
    pack_end = pack_next + PACK_GRAINS;
    return PACK_NEW_PAGE;
}

rnode* pack_alloc(bool route_node) {
    u_int n = route_node ? 2 : 1;
    u_int g = (pack_next + n - 1) & ~(n - 1);
    if (pack_page == nullptr || g + n > pack_end) return nullptr;
    pack_next = g + n;
    return claim(pack_page, g, n, route_node);
}

void node_free(rnode* node) {
    rn_page* pg = page_of(node);
    u_int n = (node->rn_flags & RNF_ROOM) ? 2 : 1;
    u_int g = static_cast<u_int>(reinterpret_cast<char*>(node) - reinterpret_cast<char*>(pg)) / GRAIN;
    if (g < HDR_GRAINS || g + n > GRAINS || g % n != 0 || !grain_used(pg, g)) panic("node_free: not a tree node");
    if (pg->nfree == 0) room_insert(pg);
    mark(pg, g, n, false);
    pg->nfree += n;
    tier_free[pg->tier] += n;
    RN_POISON(node, n * GRAIN);
    if (pg->nfree == GRAINS - HDR_GRAINS) {
        if (pg == pack_page) pack_page = nullptr;
        room_remove(pg);
        tier_pages[pg->tier]--;
        tier_free[pg->tier] -= pg->nfree;
        RN_UNPOISON(pg, PAGE_SIZE);
        free(pg, M_RNODE);
    }
}

}  // namespace rk::rn_impl
