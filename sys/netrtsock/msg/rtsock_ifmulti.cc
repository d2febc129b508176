// The interface list of a routing socket: sorted runs of 16-bit logical-interface indexes in
// plain mbufs, the runs in increasing order along the chain, no index twice. Every listed
// index holds a reference on the index. Changes at splnet.
#include "netrtsock/msg/rtsock_ifmulti.h"

#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "net/if/ift.h"
#include "net/if/if.h"
#include "net/route/route_table.h"
#include "netrtsock/core/rtsock.h"

namespace rk {

namespace {

enum : int { MULTI_ON = 1, MULTI_OFF = 3 };

uint16_t* idx(mbuf* m) { return mtod<uint16_t*>(m); }
int count(const mbuf* m) { return m->m_len / 2; }
bool full(const mbuf* m) { return count(m) >= RTS_IFMULTI_RUN; }

// Where an index belongs: the first run whose last index is not below it (else the last
// run, at its end), the run before it, and the place inside by bisection.
struct Spot {
    mbuf* run = nullptr;
    mbuf* prev = nullptr;
    int pos = 0;
    bool present = false;
};

Spot locate(mbuf* list, uint16_t x) {
    Spot s;
    for (mbuf *m = list, *prev = nullptr; m != nullptr; prev = m, m = m->m_next) {
        s.run = m;
        s.prev = prev;
        if (idx(m)[count(m) - 1] >= x) break;
    }
    if (s.run == nullptr) return s;
    int lo = 0, hi = count(s.run);
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (idx(s.run)[mid] < x) lo = mid + 1;
        else hi = mid;
    }
    s.pos = lo;
    s.present = lo < count(s.run) && idx(s.run)[lo] == x;
    return s;
}

void put_at(mbuf* m, int pos, uint16_t x) {
    memmove(idx(m) + pos + 1, idx(m) + pos, static_cast<size_t>(count(m) - pos) * 2);
    idx(m)[pos] = x;
    m->m_len += 2;
}

bool needs_run(const Spot& s, uint16_t x) {
    if (s.run == nullptr) return true;
    if (!full(s.run)) return false;
    return !(s.prev != nullptr && !full(s.prev) && x < idx(s.run)[0]);
}

// Inserts x where the spot says; `fresh` is the spare run when needs_run said so.
void insert(rtcb* cb, const Spot& s, uint16_t x, mbuf* fresh) {
    if (s.run == nullptr) {
        fresh->m_len = 0;
        fresh->m_next = nullptr;
        put_at(fresh, 0, x);
        cb->rtcb_iffilter = fresh;
        return;
    }
    if (!full(s.run)) return put_at(s.run, s.pos, x);
    if (s.prev != nullptr && !full(s.prev) && x < idx(s.run)[0]) return put_at(s.prev, count(s.prev), x);
    // Past the last run the new run starts alone; inside a full run it takes the upper half.
    int keep = s.pos == count(s.run) ? count(s.run) : count(s.run) / 2;
    memcpy(idx(fresh), idx(s.run) + keep, static_cast<size_t>(count(s.run) - keep) * 2);
    fresh->m_len = (count(s.run) - keep) * 2;
    s.run->m_len = keep * 2;
    fresh->m_next = s.run->m_next;
    s.run->m_next = fresh;
    if (s.pos <= keep && keep < RTS_IFMULTI_RUN) put_at(s.run, s.pos, x);
    else put_at(fresh, s.pos - keep, x);
}

rtb* switch_table(int af, u_int tableid) {
    rtb* t = rt_table_lookup(af, tableid == 0xffff ? 0 : tableid);
    return t != nullptr && t->rtb_procs != nullptr && t->rtb_procs->rp_ifmulticast != nullptr ? t : nullptr;
}

int add(rtcb* cb, rtb* t, uint16_t x) {
    SplGuard g(splnet);
    iff* f = iff_lookup(cb->rtcb_family, x);
    if (f == nullptr) return EADDRNOTAVAIL;
    Spot s = locate(cb->rtcb_iffilter, x);
    if (s.present) return 0;
    mbuf* fresh = nullptr;
    if (needs_run(s, x)) {
        fresh = m_get(M_DONTWAIT, MT_DATA);
        if (fresh == nullptr) return ENOMEM;
    }
    int error = ift_reference(&iftable_refs, x);
    if (error == 0) {
        error = t->rtb_procs->rp_ifmulticast(t, f, MULTI_ON);
        if (error != 0) ift_dereference(&iftable_refs, x);
    }
    if (error != 0) {
        if (fresh != nullptr) m_free(fresh);
        return error > 0 ? error : 0;
    }
    insert(cb, s, x, fresh);
    return 0;
}

int remove(rtcb* cb, rtb* t, uint16_t x) {
    SplGuard g(splnet);
    Spot s = locate(cb->rtcb_iffilter, x);
    if (!s.present) return 0;
    if (iff* f = iff_lookup(cb->rtcb_family, x)) {
        int error = t->rtb_procs->rp_ifmulticast(t, f, MULTI_OFF);
        if (error > 0) return error;
    }
    ift_dereference(&iftable_refs, x);
    memmove(idx(s.run) + s.pos, idx(s.run) + s.pos + 1, static_cast<size_t>(count(s.run) - s.pos - 1) * 2);
    s.run->m_len -= 2;
    if (s.run->m_len == 0) {
        mbuf** link = &cb->rtcb_iffilter;
        while (*link != s.run) link = &(*link)->m_next;
        *link = m_free(s.run);
    }
    return 0;
}

}  // namespace

int rts_setifmulti(rtcb* cb, u_int index, u_int on) {
    rtb* t = switch_table(cb->rtcb_family, 0);
    if (t == nullptr) return ENOPROTOOPT;
    if (index == 0 || index > 0xffff || on > 1) return EINVAL;
    auto x = static_cast<uint16_t>(index);
    return on ? add(cb, t, x) : remove(cb, t, x);
}

void rts_delifmulti(rtcb* cb) {
    mbuf* list = cb->rtcb_iffilter;
    cb->rtcb_iffilter = nullptr;
    SplGuard g(splnet);
    while (list != nullptr) {
        for (int i = 0; i < count(list); i++) {
            uint16_t x = idx(list)[i];
            if (iff* f = iff_lookup(cb->rtcb_family, x))
                if (rtb* t = switch_table(cb->rtcb_family, f->iff_rtbid)) (void)t->rtb_procs->rp_ifmulticast(t, f, MULTI_OFF);
            ift_dereference(&iftable_refs, x);
        }
        list = m_free(list);
    }
}

}  // namespace rk
