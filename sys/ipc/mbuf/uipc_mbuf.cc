// Mbuf and cluster pools: sizing from physical memory, growth a page at a time from mb_map
// (pages never go back), allocation with drain-and-retry, and release.
#include "ipc/mbuf/mbuf.h"
#include "kern/kernel.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/start/kern_environment.h"
#include "kern/support/malloc.h"
#include "kern/support/poison.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"

namespace rk {

SYSCTL_NODE(_kern, OID_AUTO, ipc, CTLFLAG_RW, nullptr);

struct mbstat mbstat;
int nmbclusters;
int nmbufs;
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbclusters, CTLFLAG_RD, &nmbclusters, 0);
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbufs, CTLFLAG_RD, &nmbufs, 0);
u_int* mclrefcnt;
caddr_t mbutl;
int mbwait;
int mbuf_wait = 32;
bool m_reclaim_wanted;
SYSCTL_INT(_kern_ipc, OID_AUTO, mbuf_wait, CTLFLAG_RW, &mbuf_wait, 0);

namespace {

struct mcluster {
    mcluster* next;  // first word of a free cluster
};

mbuf* mmbfree;
mcluster* mclfree;
int m_mballoc_wid;  // sleepers in m_mballoc_wait
int m_clalloc_wid;  // sleepers in m_clalloc_wait

// Failures of one pool: counted always, reported at most once a minute.
struct exhaustion {
    int errors;
    time_t last;

    bool fail() {
        errors++;
        if (errors != 1 && time_second - last < 60) return false;
        last = time_second;
        return true;
    }
};
exhaustion mbuf_exhaustion, cluster_exhaustion;

constexpr int PRI_MBAW = 24 | PCATCH;
constexpr int CALLER_HDR = 1, CALLER_PLAIN = 2;

u_int& refcnt(const void* cl) {
    return mclrefcnt[static_cast<u_int>(static_cast<const char*>(cl) - mbutl) >> MCLSHIFT];
}

void count_type(int type, int delta) {
    RK_ASSERT(type >= 0 && type < MT_NTYPES, "mbuf type %d out of range", type);
    mbstat.m_mtypes[type] += delta;
}

// The inline allocation step, at splimp: one page of growth when the list is empty.
mbuf* take(int how, int type, bool hdr) {
    if (mmbfree == nullptr) m_mballoc(1, how);
    mbuf* m = mmbfree;
    if (m == nullptr) return nullptr;
    mem_unpoison(m, MSIZE);
    mmbfree = m->m_next;
    mbstat.m_mtypes[MT_FREE]--;
    count_type(type, 1);
    m->m_type = static_cast<int16_t>(type);
    m->m_next = nullptr;
    m->m_nextpkt = nullptr;
    if (hdr) {
        m->m_data = m->m_pktdat;
        m->m_flags = M_PKTHDR;
        m->m_pkthdr.aux.init();
    } else {
        m->m_data = m->m_dat;
        m->m_flags = 0;
    }
    return m;
}

// A free cluster with one reference, at splimp; one page of growth when the list is empty.
caddr_t take_cluster(int how) {
    if (mclfree == nullptr) m_clalloc(1, how);
    mcluster* c = mclfree;
    if (c == nullptr) return nullptr;
    mem_unpoison(c, MCLBYTES);
    mclfree = c->next;
    refcnt(c)++;
    mbstat.m_clfree--;
    return reinterpret_cast<caddr_t>(c);
}

void put_cluster(caddr_t buf) {
    auto* c = reinterpret_cast<mcluster*>(buf);
    c->next = mclfree;
    mclfree = c;
    mbstat.m_clfree++;
    mem_poison(c, MCLBYTES);
}

mbuf* retry(int how, int type, bool hdr) {
    for (;;) {
        m_reclaim();
        SplGuard g(splimp);
        if (mbuf* m = take(how, type, hdr)) {
            mbstat.m_wait++;
            return m;
        }
        if (how != M_WAIT) {
            mbstat.m_drops++;
            return nullptr;
        }
        mbstat.m_wait++;
        mbwait++;
        int error = tsleep(&mbwait, PRI_MBAW, "mbaw", 1);
        if (error != 0 && error != EWOULDBLOCK) return nullptr;
    }
}

// Map size in 64 bits: tunables may ask for more than the address space holds.
uint64_t pool_bytes(int64_t clusters, int64_t mbufs) {
    return static_cast<uint64_t>(mbufs) * MSIZE + static_cast<uint64_t>(clusters) * MCLBYTES;
}

uint64_t mb_map_bytes() {
    return (pool_bytes(nmbclusters, nmbufs) + PAGE_MASK) & ~static_cast<uint64_t>(PAGE_MASK);
}

// What the packet pools leave to the rest of the kernel at least: a quarter of memory, and
// never less than 8 MB, except that a machine too small for that keeps three quarters (its
// pools get a proportionate share, not nothing). And the 1 GB of kernel addresses holds the
// allocator's map too.
constexpr uint64_t kMbufReserve = 8u << 20;
constexpr uint64_t kMbufMapMax = 512u << 20;

}  // namespace

// ---------------------------------------------------------------- start-up

uint64_t mb_map_cap(u_int pages) {
    uint64_t mem = static_cast<uint64_t>(pages) * PAGE_SIZE;
    uint64_t floor = kMbufReserve < mem / 4 * 3 ? kMbufReserve : mem / 4 * 3;
    uint64_t reserve = mem / 4 > floor ? mem / 4 : floor;
    uint64_t spare = mem > reserve ? mem - reserve : 0;
    return spare < kMbufMapMax ? spare : kMbufMapMax;
}

void mbmap_init(void*) {
    // 64-bit: 4 GB of pages would wrap to no extra at all.
    uint64_t extra = static_cast<uint64_t>(cnt.v_page_count) * PAGE_SIZE / 51200;
    if (extra > 20000) extra = 20000;
    int clusters = 10000 + static_cast<int>(extra);
    // Pages of mb_map never go back: a flood of packets may take the whole map, and it must
    // leave the rest of the kernel enough to go on (0 pages: memory not sized, no bound).
    // Whole pages: the map is the pools rounded up to a page.
    uint64_t cap = cnt.v_page_count != 0 ? mb_map_cap(cnt.v_page_count) & ~static_cast<uint64_t>(PAGE_MASK) : UINT64_MAX;
    if (pool_bytes(clusters, 4 * clusters) > cap) clusters = static_cast<int>(cap / pool_bytes(1, 4));
    nmbclusters = clusters;
    nmbufs = 4 * clusters;
    int v;
    if (getenv_int("kern.ipc.nmbclusters", &v)) {
        if (v > 0 && pool_bytes(v, 4 * static_cast<int64_t>(v)) <= cap)
            nmbclusters = v;
        else
            printf("kern.ipc.nmbclusters=%d out of range, using %d\n", v, nmbclusters);
    }
    int64_t least = 4 * static_cast<int64_t>(nmbclusters);
    if (nmbufs < least) nmbufs = least > INT32_MAX ? INT32_MAX : static_cast<int>(least);
    if (getenv_int("kern.ipc.nmbufs", &v)) {
        if (v >= 0 && pool_bytes(nmbclusters, v) <= cap)
            nmbufs = v;
        else
            printf("kern.ipc.nmbufs=%d out of range, using %d\n", v, nmbufs);
    }
    if (nmbufs < least) nmbufs = least > INT32_MAX ? INT32_MAX : static_cast<int>(least);
}
SYSINIT(mbmap, STARTUP_MBUF_MAP, STARTUP_ORDER_ANY, mbmap_init, nullptr);

// Step of cpu_startup: the cluster reference counts and mb_map inside kmem_map.
void mb_map_startup() {
    if (kmem_map == nullptr) panic("mb_map_startup: kmem_map does not exist yet");
    uint64_t bytes = mb_map_bytes();
    if (nmbufs < 0 || nmbclusters <= 0 || bytes > vm_map_max(kmem_map) - vm_map_min(kmem_map))
        panic("mb_map_startup: %d mbufs and %d clusters do not fit the kernel memory map", nmbufs,
              nmbclusters);
    auto size = static_cast<vm_size_t>(bytes);
    mclrefcnt = static_cast<u_int*>(malloc(size / 512, M_MBUF, M_NOWAIT));
    if (mclrefcnt == nullptr) panic("mb_map_startup: no memory for cluster reference counts");
    bzero(mclrefcnt, size / 512);
    vm_offset_t min, max;
    mb_map = kmem_suballoc(kmem_map, &min, &max, size);
    vm_map_set_system(mb_map);
    mbutl = word_ptr<char>(min);
}

void mbinit(void*) {
    mmbfree = nullptr;
    mclfree = nullptr;
    SplGuard g(splimp);
    if (mb_map == nullptr || !m_mballoc(PAGE_SIZE / MSIZE, M_DONTWAIT)) panic("mbinit");
    if (!m_clalloc(1, M_DONTWAIT)) panic("mbinit");
}
SYSINIT(mbuf, STARTUP_MBUF, STARTUP_ORDER_FIRST, mbinit, nullptr);

// ---------------------------------------------------------------- growth

int m_mballoc(int count, int how) {
    SPL_ASSERT(splimp);
    if (mb_map_full) return 0;
    vm_size_t bytes = round_page(static_cast<vm_size_t>(count) * MSIZE);
    vm_offset_t p;
    {
        SplGuard g(splvm);
        p = kmem_malloc(mb_map, bytes, M_NOWAIT);
        if (p == 0 && how == M_WAIT) {
            mbstat.m_wait++;
            p = kmem_malloc(mb_map, bytes, M_WAITOK);
        }
    }
    if (p == 0) {
        if (mbuf_exhaustion.fail())
            log(LOG_ERR, "Out of mbufs (error count: %d)\n", mbuf_exhaustion.errors);
        return 0;
    }
    u_int n = bytes / MSIZE;
    for (u_int i = 0; i < n; i++) {
        mbuf* m = word_ptr<mbuf>(p + i * MSIZE);
        m->m_type = MT_FREE;
        m->m_next = mmbfree;
        mmbfree = m;
        mem_poison(m, MSIZE);
    }
    mbstat.m_mbufs += n;
    mbstat.m_mtypes[MT_FREE] += n;
    return 1;
}

int m_clalloc(int pages, int how) {
    SPL_ASSERT(splimp);
    if (mb_map_full) {
        mbstat.m_drops++;
        return 0;
    }
    vm_size_t bytes = static_cast<vm_size_t>(pages) * PAGE_SIZE;
    vm_offset_t p;
    {
        SplGuard g(splvm);
        p = kmem_malloc(mb_map, bytes, how == M_WAIT ? M_WAITOK : M_NOWAIT);
    }
    if (p == 0) {
        if (cluster_exhaustion.fail())
            log(LOG_ERR, "Out of mbuf clusters (error count: %d)\n", cluster_exhaustion.errors);
        mbstat.m_drops++;
        return 0;
    }
    u_int n = bytes / MCLBYTES;
    for (u_int i = 0; i < n; i++) put_cluster(word_ptr<char>(p + i * MCLBYTES));
    mbstat.m_clusters += n;
    return 1;
}

void m_reclaim() {
    SplGuard g(splimp);
    domain_drain();
    mbstat.m_drain++;
}

// ---------------------------------------------------------------- allocation

mbuf* m_get(int how, int type) {
    mbuf* m;
    {
        SplGuard g(splimp);
        m = take(how, type, false);
    }
    return m != nullptr ? m : m_retry(how, type);
}

mbuf* m_gethdr(int how, int type) {
    mbuf* m;
    {
        SplGuard g(splimp);
        m = take(how, type, true);
    }
    return m != nullptr ? m : m_retryhdr(how, type);
}

mbuf* m_getclr(int how, int type) {
    mbuf* m = m_get(how, type);
    if (m != nullptr) bzero(m->m_data, MLEN);
    return m;
}

mbuf* m_retry(int how, int type) { return retry(how, type, false); }
mbuf* m_retryhdr(int how, int type) { return retry(how, type, true); }

bool m_clget(mbuf* m, int how) {
    SplGuard g(splimp);
    caddr_t c = take_cluster(how);
    if (c == nullptr) {
        m_reclaim_wanted = true;
        return false;
    }
    m->m_ext = {c, nullptr, MCLBYTES, nullptr};
    m->m_data = c;
    m->m_flags |= M_EXT;
    return true;
}

mbuf* m_mballoc_wait(int caller, int type) {
    if (caller != CALLER_HDR && caller != CALLER_PLAIN)
        panic("m_mballoc_wait: invalid caller (%d)", caller);
    SplGuard g(splimp);
    m_mballoc_wid++;
    if (tsleep(&m_mballoc_wid, PVM, "mballc", mbuf_wait) == EWOULDBLOCK) m_mballoc_wid--;
    mbuf* m = take(M_DONTWAIT, type, caller == CALLER_HDR);
    if (m != nullptr && mmbfree != nullptr && m_mballoc_wid > 0) {
        m_mballoc_wid--;
        wakeup_one(&m_mballoc_wid);
    }
    return m;
}

caddr_t m_clalloc_wait() {
    SplGuard g(splimp);
    m_clalloc_wid++;
    if (tsleep(&m_clalloc_wid, PVM, "mclalc", mbuf_wait) == EWOULDBLOCK) m_clalloc_wid--;
    caddr_t c = take_cluster(M_DONTWAIT);
    if (c != nullptr && mclfree != nullptr && m_clalloc_wid > 0) {
        m_clalloc_wid--;
        wakeup_one(&m_clalloc_wid);
    }
    return c;
}

// ---------------------------------------------------------------- release

mbuf* m_free(mbuf* m) {
    SplGuard g(splimp);
    // Checked first, so that a double free changes nothing before it stops the system.
    if (mem_is_poisoned(m) || m->m_type == MT_FREE) panic("Double MBFREE!\n");
    count_type(m->m_type, -1);
    if (m->m_flags & M_EXT) {
        if (m->m_ext.ext_free != nullptr)
            m->m_ext.ext_free(m->m_ext.ext_buf, m->m_ext.ext_size);
        else if (--refcnt(m->m_ext.ext_buf) == 0)
            put_cluster(m->m_ext.ext_buf);
    }
    if (m->m_flags & M_PKTHDR) {
        while (!m->m_pkthdr.aux.empty()) m_aux_delete(m, m->m_pkthdr.aux.first());
    }
    mbuf* next = m->m_next;
    m->m_type = MT_FREE;
    mbstat.m_mtypes[MT_FREE]++;
    m->m_next = mmbfree;
    mmbfree = m;
    mem_poison(m, MSIZE);
    if (mbwait != 0) {
        mbwait = 0;
        wakeup(&mbwait);
    }
    return next;
}

void m_freem(mbuf* m) {
    while (m != nullptr) m = m_free(m);
}

void m_share_ext(mbuf* to, const mbuf* from) {
    const m_extstore& e = from->m_ext;
    if (e.ext_ref != nullptr) {
        e.ext_ref(e.ext_buf, e.ext_size);
    } else {
        SplGuard g(splimp);
        refcnt(e.ext_buf)++;
    }
    to->m_ext = e;
    to->m_flags |= M_EXT;
}

bool m_ext_writable(const mbuf* m) {
    if (!(m->m_flags & M_EXT) || m->m_ext.ext_free != nullptr || m->m_ext.ext_ref != nullptr) return false;
    SplGuard g(splimp);
    return refcnt(m->m_ext.ext_buf) == 1;
}

void mbstat_snapshot(struct mbstat* out) {
    SplGuard g(splimp);
    memcpy(out, &mbstat, sizeof mbstat);
}

static int sysctl_kern_ipc_mbstat(SYSCTL_HANDLER_ARGS) {
    struct mbstat snap;
    mbstat_snapshot(&snap);
    int error = SYSCTL_OUT(req, &snap, sizeof snap);
    if (error != 0 || req->newptr == nullptr) return error;
    error = SYSCTL_IN(req, &snap, sizeof snap);
    if (error != 0) return error;
    SplGuard g(splimp);
    memcpy(&mbstat, &snap, sizeof mbstat);
    return 0;
}
SYSCTL_PROC(_kern_ipc, OID_AUTO, mbstat, CTLTYPE_STRUCT | CTLFLAG_RW, nullptr, 0, sysctl_kern_ipc_mbstat, "S,mbstat");

}  // namespace rk
