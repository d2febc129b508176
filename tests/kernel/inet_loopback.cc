// 127.0.0.1 on unit 0 of lo0, configured through the interface requests as the daemon's
// messages make them (unit, IPv4 family, address), before /sbin/init runs the socket programs
// over it.
#include "kern/af.h"
#include "kern/errno.h"
#include "ktest.h"
#include "net/if/if.h"
#include "net/if/if_request.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_var.h"

namespace rk {

extern ifd lodev;

namespace {

int add_loopback(int op, const uint8_t* addr, ifa** out) {
    ifa_fields q = {};
    q.af_plen = 32;
    q.af_key[IFA_KEY_LOCAL].bits = 32;
    q.af_key[IFA_KEY_LOCAL].key = addr;
    if_ident id = {lodev.ifd_index, 0, nullptr, 0, 0};
    return ifa_request(op, id, AF_INET, &q, nullptr, out);
}

}  // namespace

KSCENARIO(inet_loopback, STARTUP_CONFIG_HOOKS) {
    if_ident id = {lodev.ifd_index, 0, nullptr, 0, 0};
    if_unit_msg um = {};
    ifl* l = nullptr;
    KCHECK_EQ(ifl_request(RTM_OP_ADD, id, &um, &l), 0, "lo0.0 added");
    if (l == nullptr) return;
    id.unit_index = l->ifl_index;
    if_fam_msg fm = {};
    fm.fm_af = AF_INET;
    iff* f = nullptr;
    KCHECK_EQ(iff_request(RTM_OP_ADD, id, AF_INET, nullptr, &fm, &f), 0, "its IPv4 family added");
    KCHECK(f != nullptr && f->iff_procs_ == &in_loop_procs, "with the loopback procedures");

    rtb* t = rt_table_lookup(AF_INET, 0);
    KCHECK(t != nullptr && f != nullptr && t->rtb_loop_iff == f, "the table names its loopback family");
    int routes = t != nullptr ? t->rtb_routes : 0;
    static const uint8_t lo[4] = {127, 0, 0, 1}, lo2[4] = {127, 0, 0, 2}, zero[4] = {0, 0, 0, 0};
    ifa* a = nullptr;
    KCHECK_EQ(add_loopback(RTM_OP_ADD, zero, &a), EADDRNOTAVAIL, "address 0 is refused");
    KCHECK_EQ(add_loopback(RTM_OP_ADD, lo2, &a), 0, "127.0.0.2 added");
    KCHECK_EQ(add_loopback(RTM_OP_ADD, lo2, &a), EADDRINUSE, "twice: EADDRINUSE");
    KCHECK_EQ(add_loopback(RTM_OP_DELETE, lo2, &a), 0, "and deleted");
    KCHECK_EQ(t != nullptr ? t->rtb_routes : -1, routes, "its host route went with it");
    KCHECK_EQ(add_loopback(RTM_OP_DELETE, lo2, &a), ENOENT, "deleted twice: ENOENT");

    KCHECK_EQ(add_loopback(RTM_OP_ADD, lo, &a), 0, "127.0.0.1 added");
    KCHECK(a != nullptr && a->ifa_local != nullptr && a->ifa_local->rnh_type == RNH_LOCAL, "with a local next hop");
    KCHECK(a != nullptr && !(a->ifa_flags & IN_IFA_PRIMARY), "a 127/8 address on lo0 is no family primary");
    KCHECK_EQ(in_system_default_address.sin_addr.s_addr, htonl(0x7f000001),
              "the only address is the table's primary through its local record");
    ifa* got = nullptr;
    KCHECK(add_loopback(RTM_OP_GET, lo, &got) == 0 && got == a, "found by a get");
    ktest::hand_over_to_init = true;
}

}  // namespace rk

namespace rk {

// lo0.0, its IPv4 family and 127.0.0.1 made and removed once before /sbin/init counts memory: the index
// tables grow for good at their first entries, which loop_cfg_test's own requests then reuse.
KSCENARIO(loop_warm, STARTUP_CONFIG_HOOKS) {
    if_ident id = {lodev.ifd_index, 0, nullptr, 0, 0};
    if_unit_msg um = {};
    ifl* l = nullptr;
    KCHECK_EQ(ifl_request(RTM_OP_ADD, id, &um, &l), 0, "lo0.0 added");
    if (l == nullptr) return;
    id.unit_index = l->ifl_index;
    if_fam_msg fm = {};
    fm.fm_af = AF_INET;
    iff* f = nullptr;
    KCHECK_EQ(iff_request(RTM_OP_ADD, id, AF_INET, nullptr, &fm, &f), 0, "its IPv4 family added");
    static const uint8_t lo[4] = {127, 0, 0, 1};
    ifa* a = nullptr;
    KCHECK_EQ(add_loopback(RTM_OP_ADD, lo, &a), 0, "127.0.0.1 added");
    KCHECK_EQ(add_loopback(RTM_OP_DELETE, lo, &a), 0, "and deleted");
    KCHECK_EQ(iff_request(RTM_OP_DELETE, id, AF_INET, nullptr, &fm, &f), 0, "and deleted");
    KCHECK_EQ(ifl_request(RTM_OP_DELETE, id, nullptr, &l), 0, "lo0.0 deleted");
    ktest::hand_over_to_init = true;
}

}  // namespace rk
