// The mbuf and cluster pools: allocation, release, cluster sharing, drains, aux records.
#include <gtest/gtest.h>

#include <cstring>

#include "host.h"
#include "mbuf_host.h"
#include "ipc/socket/domain.h"
#include "kern/support/malloc.h"

namespace rk {
namespace {

class MbufPool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host::mbuf_setup(65536, {"kern.ipc.nmbclusters=256", "kern.ipc.nmbufs=1024"});
        host::console_take();
        mbstat_snapshot(&at_start_);  // the pools grow for good: later tests see them grown
    }
    void SetUp() override {
        host::console_take();
        base_mbufs_ = host::mbufs_in_use();
        base_clusters_ = host::clusters_in_use();
    }
    void TearDown() override {
        EXPECT_EQ(host::mbufs_in_use(), base_mbufs_) << "mbufs leaked";
        EXPECT_EQ(host::clusters_in_use(), base_clusters_) << "clusters leaked";
    }
    int base_mbufs_ = 0, base_clusters_ = 0;
    static struct mbstat at_start_;
};

struct mbstat MbufPool::at_start_;

TEST_F(MbufPool, StartsWithOnePageOfEach) {
    EXPECT_EQ(nmbclusters, 256);
    EXPECT_EQ(nmbufs, 1024);
    EXPECT_EQ(vm_map_max(mb_map) - vm_map_min(mb_map), 1024u * 256 + 256u * 2048);
    EXPECT_EQ(mbutl, word_ptr<char>(vm_map_min(mb_map)));
    EXPECT_EQ(at_start_.m_mbufs, 16u);
    EXPECT_EQ(at_start_.m_clusters, 2u);
    EXPECT_EQ(at_start_.m_clfree, 2u);
    EXPECT_EQ(at_start_.m_mtypes[MT_FREE], 16u);
}

TEST_F(MbufPool, FreshMbufsAndTheirCounters) {
    mbuf* m = m_get(M_DONTWAIT, MT_DATA);
    mbuf* h = m_gethdr(M_DONTWAIT, MT_HEADER);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(m->m_data, m->m_dat);
    EXPECT_EQ(m->m_flags, 0);
    EXPECT_EQ(m->m_type, MT_DATA);
    EXPECT_EQ(m->m_next, nullptr);
    EXPECT_EQ(m->m_nextpkt, nullptr);
    EXPECT_EQ(h->m_data, h->m_pktdat);
    EXPECT_EQ(h->m_flags, M_PKTHDR);
    EXPECT_TRUE(h->m_pkthdr.aux.empty());
    EXPECT_EQ(mbstat.m_mtypes[MT_DATA], 1u);
    EXPECT_EQ(mbstat.m_mtypes[MT_HEADER], 1u);
    for (mbuf* x : {m, h}) {
        auto a = reinterpret_cast<caddr_t>(x);
        EXPECT_TRUE(a >= mbutl && a < mbutl + (vm_map_max(mb_map) - vm_map_min(mb_map)));
        EXPECT_EQ((a - mbutl) % MSIZE, 0);
    }
    memset(m->m_dat, 0xa5, MLEN);
    m_free(m);
    mbuf* c = m_getclr(M_DONTWAIT, MT_DATA);
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < MLEN; i++) ASSERT_EQ(c->m_dat[i], 0) << i;
    EXPECT_EQ(m_free(h), nullptr);
    m_free(c);
    EXPECT_EQ(mbstat.m_mtypes[MT_DATA], 0u);
    EXPECT_EQ(mbstat.m_mtypes[MT_HEADER], 0u);
    struct mbstat snap;
    mbstat_snapshot(&snap);
    EXPECT_EQ(memcmp(&snap, &mbstat, sizeof snap), 0);
}

TEST_F(MbufPool, GrowsAPageAtATimeAndNeverShrinks) {
    uint32_t mbufs0 = mbstat.m_mbufs, clusters0 = mbstat.m_clusters;
    std::vector<mbuf*> held;
    // Take every free mbuf, then one more: exactly one page is added.
    while (mbstat.m_mtypes[MT_FREE] > 0) held.push_back(m_get(M_DONTWAIT, MT_DATA));
    EXPECT_EQ(mbstat.m_mbufs, mbufs0);
    held.push_back(m_get(M_DONTWAIT, MT_DATA));
    ASSERT_NE(held.back(), nullptr);
    EXPECT_EQ(mbstat.m_mbufs, mbufs0 + PAGE_SIZE / MSIZE);
    // Clusters: the same, two per page.
    while (mbstat.m_clfree > 0) {
        held.push_back(m_get(M_DONTWAIT, MT_DATA));
        ASSERT_TRUE(m_clget(held.back(), M_DONTWAIT));
    }
    EXPECT_EQ(mbstat.m_clusters, clusters0);
    held.push_back(m_get(M_DONTWAIT, MT_DATA));
    ASSERT_TRUE(m_clget(held.back(), M_DONTWAIT));
    EXPECT_EQ(mbstat.m_clusters, clusters0 + 2);
    EXPECT_EQ(mbstat.m_clfree, 1u);
    uint32_t mbufs1 = mbstat.m_mbufs, clusters1 = mbstat.m_clusters;
    for (mbuf* m : held) m_free(m);
    EXPECT_EQ(mbstat.m_mbufs, mbufs1);
    EXPECT_EQ(mbstat.m_clusters, clusters1);
    EXPECT_EQ(mbstat.m_mtypes[MT_FREE], mbufs1 - static_cast<uint32_t>(base_mbufs_));
    EXPECT_EQ(mbstat.m_clfree, clusters1);
    EXPECT_EQ(host::console_take(), "");
}

TEST_F(MbufPool, DoubleFreePanicsAndChangesNothing) {
    mbuf* m = m_get(M_DONTWAIT, MT_DATA);
    m_free(m);
    struct mbstat before = mbstat;
    EXPECT_PANIC(m_free(m), "Double MBFREE!\n");
    EXPECT_EQ(memcmp(&before, &mbstat, sizeof before), 0);
}

TEST_F(MbufPool, SharedClusterReturnsWithTheLastReference) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    ASSERT_TRUE(m_clget(m, M_DONTWAIT));
    caddr_t cl = m->m_ext.ext_buf;
    EXPECT_EQ(m->m_data, cl);
    EXPECT_EQ(m->m_ext.ext_size, static_cast<u_int>(MCLBYTES));
    EXPECT_EQ(m->m_ext.ext_free, nullptr);
    u_int& ref = mclrefcnt[(cl - mbutl) / MCLBYTES];
    EXPECT_EQ(ref, 1u);
    m->m_len = 1000;
    m->m_pkthdr.len = 1000;
    uint32_t free0 = mbstat.m_clfree;
    mbuf* c = m_copym(m, 100, 500, M_DONTWAIT);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->m_flags & M_EXT);
    EXPECT_EQ(c->m_data, cl + 100);
    EXPECT_EQ(ref, 2u);
    m_freem(m);
    EXPECT_EQ(ref, 1u);
    EXPECT_EQ(mbstat.m_clfree, free0);  // still held by the copy
    m_freem(c);
    EXPECT_EQ(ref, 0u);
    EXPECT_EQ(mbstat.m_clfree, free0 + 1);
}

int foreign_refs, foreign_frees;
void foreign_ref(caddr_t, u_int size) {
    EXPECT_EQ(size, 512u);
    foreign_refs++;
}
void foreign_free(caddr_t, u_int size) {
    EXPECT_EQ(size, 512u);
    foreign_frees++;
}

TEST_F(MbufPool, ForeignStorageUsesItsOwnReferenceAndFreeFunctions) {
    static char storage[512];
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    m->m_ext = {storage, foreign_free, sizeof storage, foreign_ref};
    m->m_flags |= M_EXT;
    m->m_data = storage;
    m->m_len = m->m_pkthdr.len = 300;
    uint32_t clfree = mbstat.m_clfree;
    mbuf* c = m_copypacket(m, M_DONTWAIT);
    mbuf* tail = m_split(m, 100, M_DONTWAIT);
    EXPECT_EQ(foreign_refs, 2);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(tail->m_data, storage + 100);
    m_freem(m);
    m_freem(c);
    m_freem(tail);
    EXPECT_EQ(foreign_frees, 3);
    EXPECT_EQ(mbstat.m_clfree, clfree);
}

int drains;
void drain() { drains++; }

TEST_F(MbufPool, ReclaimDrainsEveryProtocolThatHasADrain) {
    protosw protos[3] = {};
    protos[0].pr_drain = drain;
    protos[2].pr_drain = drain;
    protosw other[1] = {};
    other[0].pr_drain = drain;
    domain d2 = {};
    d2.dom_protosw = other;
    d2.dom_protoswNPROTOSW = other + 1;
    domain d1 = {};
    d1.dom_protosw = protos;
    d1.dom_protoswNPROTOSW = protos + 3;
    d1.dom_next = &d2;
    domains = &d1;
    uint32_t before = mbstat.m_drain;
    m_reclaim();
    domains = nullptr;
    EXPECT_EQ(drains, 3);
    EXPECT_EQ(mbstat.m_drain, before + 1);
}

TEST_F(MbufPool, TimedWaitsCheckTheirCaller) {
    EXPECT_PANIC(m_mballoc_wait(3, MT_DATA), "m_mballoc_wait: invalid caller (3)");
    mbuf* h = m_mballoc_wait(1, MT_DATA);
    mbuf* m = m_mballoc_wait(2, MT_DATA);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(h->m_flags, M_PKTHDR);
    EXPECT_EQ(m->m_flags, 0);
    caddr_t cl = m_clalloc_wait();
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(mclrefcnt[(cl - mbutl) / MCLBYTES], 1u);
    m->m_ext = {cl, nullptr, MCLBYTES, nullptr};
    m->m_flags |= M_EXT;
    m_free(h);
    m_free(m);
}

struct tagged {
    maux hdr;
    int value;
};

tagged* new_aux(int key, int value) {
    auto* t = static_cast<tagged*>(malloc(sizeof(tagged), M_AUX, M_NOWAIT));
    t->hdr.key = key;
    t->value = value;
    return t;
}

TEST_F(MbufPool, AuxRecordsAreKeyedAndFollowAMovedHeader) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    m->m_len = m->m_pkthdr.len = 10;
    tagged* a = new_aux(1, 100);
    tagged* b = new_aux(2, 200);
    tagged* dup = new_aux(1, 999);
    EXPECT_EQ(m_aux_add(m, &a->hdr), &a->hdr);
    EXPECT_EQ(m_aux_add(m, &b->hdr), &b->hdr);
    EXPECT_EQ(m_aux_add(m, &dup->hdr), nullptr);
    EXPECT_EQ(m_aux_add(nullptr, &dup->hdr), nullptr);
    EXPECT_EQ(m_aux_add(m, nullptr), nullptr);
    free(dup, M_AUX);

    // Prepend moves the header and the records; the old first mbuf keeps neither.
    m = m_prepend(m, 20, M_DONTWAIT);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->m_flags & M_PKTHDR);
    EXPECT_FALSE(m->m_next->m_flags & M_PKTHDR);
    EXPECT_EQ(m_aux_find(m->m_next, 1), nullptr);
    EXPECT_EQ(reinterpret_cast<tagged*>(m_aux_find(m, 1))->value, 100);
    EXPECT_EQ(reinterpret_cast<tagged*>(m_aux_find(m, 2))->value, 200);

    m_freem(m);  // frees both records with the packet

    // So does a pull-up into a new first mbuf.
    mbuf* p = m_gethdr(M_DONTWAIT, MT_DATA);
    ASSERT_TRUE(m_clget(p, M_DONTWAIT));
    p->m_len = p->m_pkthdr.len = 100;
    tagged* c = new_aux(3, 300);
    m_aux_add(p, &c->hdr);
    p = m_pullup(p, 40);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->m_flags & M_EXT);
    EXPECT_EQ(reinterpret_cast<tagged*>(m_aux_find(p, 3))->value, 300);
    EXPECT_FALSE(p->m_next->m_flags & M_PKTHDR);
    // Deleting through the moved head keeps the list consistent.
    m_aux_delete(p, m_aux_find(p, 3));
    EXPECT_TRUE(p->m_pkthdr.aux.empty());
    EXPECT_EQ(m_aux_find(p, 3), nullptr);
    tagged* d = new_aux(4, 400);
    m_aux_delete(p->m_next, &d->hdr);  // no header: nothing happens
    free(d, M_AUX);
    m_freem(p);
}

TEST_F(MbufPool, AuxRecordsNeedAPacketHeader) {
    mbuf* m = m_get(M_DONTWAIT, MT_DATA);
    tagged* a = new_aux(1, 1);
    EXPECT_EQ(m_aux_add(m, &a->hdr), nullptr);
    EXPECT_EQ(m_aux_find(m, 1), nullptr);
    free(a, M_AUX);
    m_free(m);
}

// Freed mbufs and clusters are poisoned in the host build: touching one is reported.
TEST_F(MbufPool, UseAfterFreeIsReported) {
    EXPECT_DEATH(
        {
            mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
            m_free(m);
            (void)*static_cast<volatile int32_t*>(&m->m_len);
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            mbuf* m = m_get(M_DONTWAIT, MT_DATA);
            m_clget(m, M_DONTWAIT);
            caddr_t c = m->m_data;
            m_free(m);
            *static_cast<volatile char*>(c + 100) = 1;
        },
        "use-after-poison");
}

}  // namespace
}  // namespace rk
