// Next-hop kinds in the booted kernel: packets through a weighted list and an indirect next
// hop found by a route lookup, an interface list's next hop, and the network daemon's work
// driven here in place of its process.
#include "i386/intr/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/sched/kern_synch.h"
#include "kern/proc/proc.h"
#include "ktest.h"
#include "ktable.h"
#include "net/if/if.h"
#include "net/if/iflist.h"
#include "net/if/netdaemon.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"

namespace {

using namespace rk;

int received[2];
int count_output(rnh* nh, mbuf* m, int) {
    received[nh->rnh_private]++;
    m_freem(m);
    return 0;
}

rnh* member(int which) {
    rnh* nh = rnh_alloc(sizeof(rnh));
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_output = count_output;
    nh->rnh_flags = RNHF_NOREF_FREE;
    rnh_attach(nh);
    nh->rnh_private = static_cast<uint8_t>(which);  // which counter it feeds
    return nh;
}

rnh* forward(rtb* t, uint32_t dst) {
    rnh* nh = nullptr;
    ktest::lookup(t, dst, &nh);
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (nh == nullptr || m == nullptr) return nullptr;
    m->m_len = m->m_pkthdr.len = 64;
    nh->rnh_output(nh, m, RNH_OUT_FORWARD);
    return nh;
}

int isr_runs;
void test_isr() { isr_runs++; }

}  // namespace

KSCENARIO(nexthop_kinds, rk::STARTUP_DOMAINS) {
    intrmask_t level = getcpl();
    uint32_t free_mbufs = mbstat.m_mtypes[MT_DATA];
    rtb* t = nullptr;
    KCHECK_EQ(ktest::default_table(&t), 0, "default table created");
    rnh* a = member(0);
    rnh* b = member(1);
    uint8_t e[2 * RNHL_ELEM_LEN] = {};
    for (int i = 0; i < 2; i++) {
        uint16_t len = RNHL_ELEM_LEN, index = (i == 0 ? a : b)->rnh_index, weight = 5;
        memcpy(e + i * RNHL_ELEM_LEN, &len, 2);
        memcpy(e + i * RNHL_ELEM_LEN + 6, &index, 2);
        memcpy(e + i * RNHL_ELEM_LEN + 32, &weight, 2);
    }
    rnh* list = nullptr;
    KCHECK_EQ(rnhlist_request(t, 2, RNH_UNILIST, sizeof e, e, 0, &list), 0, "weighted list made");
    uint8_t k[4] = {10, 0, 0, 0};
    rt* r = list != nullptr ? rt_add(t, 8, k, 0, RTTYPE_USER, 0, 0, list, nullptr) : nullptr;
    KCHECK(r != nullptr, "route through the list");
    for (int i = 0; i < 400; i++) forward(t, 0x0a000001 + uint32_t(i));
    KCHECK_EQ(received[0] + received[1], 400, "every packet reached a member");
    KCHECK(received[0] > 120 && received[1] > 120, "both members carry traffic");
    // An indirect next hop to member a, switched to b.
    rnh_req iq = {};
    iq.op = RTM_OP_ADD;
    iq.af = 2;
    iq.type = RNH_INDIRECT;
    iq.target_type = RNH_UNILIST;
    iq.member_kind = RNH_UNILIST;
    iq.memberlen = sizeof e;
    iq.member = e;
    rnh* ind = nullptr;
    KCHECK_EQ(rnh_request(iq, &ind), 0, "indirect next hop made");
    KCHECK(ind != nullptr && rnhindr_target(ind) == list, "its target is the shared list");
    uint8_t k2[4] = {11, 0, 0, 0};
    rt* r2 = ind != nullptr ? rt_add(t, 8, k2, 0, RTTYPE_USER, 0, 0, ind, nullptr) : nullptr;
    KCHECK(forward(t, 0x0b000001) == ind, "lookup finds the indirect next hop");
    KCHECK_EQ(received[0] + received[1], 401, "and the packet reached a member");
    rt_delete(t, r2);
    iq.op = RTM_OP_DELETE;
    iq.index = ind != nullptr ? ind->rnh_index : 0;
    KCHECK_EQ(rnh_request(iq, &ind), 0, "indirect deleted");
    rt_delete(t, r);
    KCHECK(rnh_lookup(a->rnh_index) == nullptr, "members went with the list");
    KCHECK_EQ(mbstat.m_mtypes[MT_DATA], free_mbufs, "no packet leaked");
    // An interface list and its next hop.
    mbuf* m = m_get(M_DONTWAIT, MT_DATA);
    uint16_t units[3] = {9, 4, 7};
    memcpy(mtod<uint8_t*>(m), units, sizeof units);
    m->m_len = sizeof units;
    iflist* l = nullptr;
    KCHECK_EQ(iflt_find(m, sizeof units, 0, IFLT_NH_TREE, &l), 0, "interface list made");
    m_freem(m);
    rnh* lnh = nullptr;
    KCHECK_EQ(iflt_nhrequest(0, 1, l, &lnh), 0, "its next hop");
    KCHECK(l != nullptr && l->il_entries[0] == 4 && l->il_entries[2] == 9, "sorted");
    iflt_free(l, IFLT_NH_TREE);
    rnh_free_if_unused(lnh);
    KCHECK_EQ(getcpl(), level, "level restored");
}

KSCENARIO(netdaemon, rk::STARTUP_DAEMONS) {
    KCHECK_EQ(register_netisr(6, test_isr), 0, "handler 6 registered");
    sysctl_net_netdaemon_enabled(1);
    netratelimit |= 1u << 6;
    netdaemon_schednetisr(6);
    KCHECK_EQ(isr_runs, 0, "a rate-limited handler waits for the daemon");
    KCHECK_EQ(netdaemon_isr, 1u << 6, "queued for the daemon");
    // Start-up is no longer cold: the netdaemon process runs the handler while we wait.
    for (int i = 0; i < 10 * hz && isr_runs == 0; i++) (void)tsleep(&isr_runs, PWAIT, "ndwait", 1);
    KCHECK_EQ(isr_runs, 1, "the daemon ran it");
    KCHECK_EQ(netdaemon_stats[6], 1u, "and counted it");
    {
        // Start-up runs with software interrupts masked: the request stays pending here.
        SplGuard g(splimp);
        netdaemon_schednetisr(6);
        KCHECK(netisr & (1u << 6), "no longer limited: the software interrupt is requested");
        KCHECK_EQ(netdaemon_isr, 0u, "and the daemon is not");
        __atomic_fetch_and(&netisr, ~(1u << 6), __ATOMIC_SEQ_CST);
    }
    KCHECK_EQ(unregister_netisr(6), 0, "handler 6 unregistered");
}
