// The mbuf pools as the booted kernel sized them from its memory, and a round trip through them.
#include "ipc/mbuf/mbuf.h"
#include "ktest.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"

namespace rk {
namespace {

void check_map();

void check_pools(u_int mib) {
    // The kernel and the holes below 1 MiB take some pages; the rest sizes the pools.
    uint64_t pages = cnt.v_page_count;
    KCHECK(pages <= mib * 256u && pages > (mib - 32) * 256u, "page count matches the machine");
    uint64_t extra = pages * PAGE_SIZE / 51200;
    if (extra > 20000) extra = 20000;
    KCHECK_EQ(nmbclusters, 10000 + extra, "clusters: 10000 plus 20 per MiB");
    KCHECK(nmbclusters > 10000 + static_cast<int>((mib - 32) * 20), "clusters grow with memory");
    KCHECK_EQ(nmbufs, 4 * nmbclusters, "four mbufs per cluster");
    check_map();
}

// The map and a packet's round trip through the pools.
void check_map() {
    KCHECK(mb_map != nullptr && mclrefcnt != nullptr, "mb_map and the reference counts exist");
    if (mb_map == nullptr) return;
    uint32_t size = vm_map_max(mb_map) - vm_map_min(mb_map);
    KCHECK_EQ(size, round_page(nmbufs * MSIZE + nmbclusters * MCLBYTES), "mb_map size");
    KCHECK(mbutl == word_ptr<char>(vm_map_min(mb_map)), "mbutl is the map's base");
    KCHECK(mbstat.m_mbufs >= 16 && mbstat.m_mbufs % 16 == 0, "mbufs come in whole pages");
    KCHECK(mbstat.m_clusters >= 2 && mbstat.m_clusters % 2 == 0, "clusters come in whole pages");

    int used = static_cast<int>(mbstat.m_mbufs - mbstat.m_mtypes[MT_FREE]);
    int clfree = static_cast<int>(mbstat.m_clfree);
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    KCHECK(m != nullptr && m_clget(m, M_DONTWAIT), "a packet header with a cluster");
    if (m == nullptr) return;
    m->m_len = m->m_pkthdr.len = MCLBYTES;
    memset(m->m_data, 0x5a, MCLBYTES);
    mbuf* c = m_copym(m, 0, M_COPYALL, M_DONTWAIT);
    KCHECK(c != nullptr && c->m_data == m->m_data, "the copy shares the cluster");
    m_freem(m);
    m_freem(c);
    KCHECK_EQ(mbstat.m_mbufs - mbstat.m_mtypes[MT_FREE], used, "every mbuf came back");
    KCHECK_EQ(mbstat.m_clfree, clfree, "the cluster came back");
}

// Machines of a few MB: the pools get a share in proportion, leaving three quarters of memory
// to the rest of the kernel.
void check_small_pools() {
    uint64_t mem = static_cast<uint64_t>(cnt.v_page_count) * PAGE_SIZE;
    KCHECK(nmbclusters > 0 && nmbufs == 4 * nmbclusters, "clusters and four mbufs per cluster");
    uint64_t pools = static_cast<uint64_t>(nmbclusters) * MCLBYTES + static_cast<uint64_t>(nmbufs) * MSIZE;
    KCHECK(pools <= mem / 4 && pools + 3 * (MCLBYTES + 4 * MSIZE) > mem / 4, "the pools take a quarter of memory");
    check_map();
}

}  // namespace

KSCENARIO(mbuf_small_7, STARTUP_MBUF) { check_small_pools(); }
KSCENARIO(mbuf_small_8, STARTUP_MBUF) { check_small_pools(); }
KSCENARIO(mbuf_small_physmem, STARTUP_MBUF) { check_small_pools(); }
KSCENARIO(mbuf_sizes_256, STARTUP_MBUF) { check_pools(256); }
KSCENARIO(mbuf_sizes_512, STARTUP_MBUF) { check_pools(512); }

}  // namespace rk
