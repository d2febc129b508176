// Route tables, routes and packet lookups inside the kernel: real allocator, real splimp.
#include "i386/intr/spl.h"
#include "ktest.h"
#include "ktable.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_rttable.h"
#include "netinet/ip/ip_var.h"

using namespace rk;

KSCENARIO(route_tables, rk::STARTUP_DOMAINS) {
    intrmask_t level = getcpl();
    rtb* t = nullptr;
    KCHECK_EQ(ktest::default_table(&t), 0, "default table created");
    KCHECK(t != nullptr && rt_table_default[2] == t, "the family default");
    KCHECK(ifl_find(&ifd_local, 0) != nullptr, ".local. unit 0 backs table 0");
    // What the family's start-up left: the table, its permanent next hops and the queues.
    KCHECK_STR(t->rtb_name, "default", "table 0 is named default");
    KCHECK_EQ(t->rtb_routes, 4, "the default, 224/4, 224.0.0.1 and the broadcast route");
    static const int slots[RTB_NPERM] = {RTB_PERM_MULTICAST, RTB_PERM_BROADCAST, RTB_PERM_RECEIVE, RTB_PERM_DISCARD,
                                         RTB_PERM_MDISCARD, RTB_PERM_REJECT, RTB_PERM_LOCAL, RTB_PERM_REJECT2};
    bool indexes = true;
    for (u_int s = 0; s < RTB_NPERM; s++)
        indexes = indexes && t->rtb_perm[slots[s]] != nullptr && t->rtb_perm[slots[s]]->rnh_index == 5 + s;
    KCHECK(indexes, "permanent next hops 5 to 12 in slot order");
    KCHECK(ktest::lookup(t, 0xe0000005) != nullptr && ktest::lookup(t, 0xe0000005)->rt_keylen == 4, "224/4");
    KCHECK(splnet_Q.ifq_maxlen == 1000 && splnet_Q.ifq_maxbytes == 1000000 && option_Q.ifq_maxlen == 200 &&
               mismatch_Q.ifq_maxbytes == 200000 && splfwd_Q.ifq_maxlen == 1000 && icmp_Q.ifq_maxlen == 50,
           "the input queues at the family's limits");
    rnh* nh = rnh_alloc(sizeof(rnh));
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_output = discard_output;
    rnh_attach(nh);
    KCHECK(nh->rnh_index >= 256, "a public next-hop index");
    static const uint32_t keys[] = {0x0a000000, 0x0a010000, 0x0a010100, 0xc0a80000};
    static const u_int lens[] = {8, 16, 24, 16};
    rt* rts[4];
    for (int i = 0; i < 4; i++) {
        uint8_t k[4] = {uint8_t(keys[i] >> 24), uint8_t(keys[i] >> 16), uint8_t(keys[i] >> 8), uint8_t(keys[i])};
        rts[i] = rt_add(t, lens[i], k, 0, RTTYPE_USER, 0, 0, nh, nullptr);
    }
    KCHECK(rts[3] != nullptr, "routes added");
    KCHECK_EQ(nh->rnh_refcnt, 4, "the next hop is shared");
    KCHECK(ktest::lookup(t, 0x0a010105) == rts[2], "longest prefix");
    KCHECK(ktest::lookup(t, 0x0a010205) == rts[1], "covering /16");
    KCHECK(ktest::lookup(t, 0x0a7f0000) == rts[0], "covering /8");
    KCHECK(ktest::lookup(t, 0x0b000001) == t->rtb_head->rn_rt, "default route");
    rt_delete(t, rts[2]);
    KCHECK(ktest::lookup(t, 0x0a010105) == rts[1], "falls back after delete");
    rt_delete(t, rts[0]);
    rt_delete(t, rts[1]);
    rt_delete(t, rts[3]);
    KCHECK_EQ(nh->rnh_refcnt, 0, "released");
    rnh_detach(nh);
    KCHECK_EQ(t->rtb_routes, 4, "only the default, multicast and broadcast routes");
    KCHECK_EQ(getcpl(), level, "level restored");
}
