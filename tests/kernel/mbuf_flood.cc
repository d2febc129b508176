// A flood of small packets may take every page mb_map holds; the kernel allocator must still
// have memory afterwards, since pool pages never go back.
#include "ipc/mbuf/mbuf.h"
#include "kern/support/malloc.h"
#include "ktest.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"

namespace rk {
namespace {

constexpr unsigned long kBlock = 64 * 1024;

bool malloc_works() {
    void* small = malloc(100, M_TEMP, M_NOWAIT);
    void* large = malloc(kBlock, M_TEMP, M_NOWAIT);
    bool ok = small != nullptr && large != nullptr;
    if (small != nullptr) free(small, M_TEMP);
    if (large != nullptr) free(large, M_TEMP);
    return ok;
}

void flood() {
    mbuf* held = nullptr;
    int count = 0;
    for (mbuf* m; (m = m_get(M_DONTWAIT, MT_DATA)) != nullptr; count++) {
        m->m_next = held;
        held = m;
    }
    uint32_t map = vm_map_max(mb_map) - vm_map_min(mb_map);
    printf("    %d mbufs of a %u-byte map on %u pages\n", count, map, cnt.v_page_count);
    KCHECK(count > 0 && static_cast<uint64_t>(count) * MSIZE <= map, "the flood ends at the map");
    KCHECK(map <= mb_map_cap(cnt.v_page_count), "the map is no larger than memory can spare");
    KCHECK(malloc_works(), "malloc works while the flood holds every mbuf");
    m_freem(held);
    KCHECK(malloc_works(), "malloc works after the flood");
    mbuf* m = m_get(M_DONTWAIT, MT_DATA);
    KCHECK(m != nullptr, "the freed mbufs are there again");
    m_freem(m);
}

}  // namespace

KSCENARIO(mbuf_flood_16, STARTUP_MBUF) { flood(); }
KSCENARIO(mbuf_flood_64, STARTUP_MBUF) { flood(); }

}  // namespace rk
