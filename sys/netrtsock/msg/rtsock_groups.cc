// Reporters of the multicast-group, mismatch, device-alarm, binding and circuit listener
// groups, and the interface-to-table binding message (type 32). Reporters run where the
// network code changes the object, at splnet or above; the processor in the request frame.
#include "netrtsock/msg/rtsock_groups.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "net/if/if.h"
#include "net/net_notify.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/route/route_table.h"
#include "netrtsock/core/rtsock_head.h"
#include "netrtsock/msg/rtsock_ifdev.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/msg/rtsock_rtproc.h"

namespace rk {

namespace {

// A member of the serving process hears of bindings only with ROUTE_FLAGS bit 30.
bool ifrtb_member(const rtcbl* l, int af) {
    if (af != 0 && l->rl_family != 0 && l->rl_family != af) return false;
    const rtcb* cur = rts_current_request();
    return cur == nullptr || l->rl_cb->rtcb_pid != cur->rtcb_pid || (l->rl_cb->rtcb_flags & ROUTE_F_OWNREPORTS);
}

}  // namespace

// ---------------------------------------------------------------- type 19

int rts_ifmmmlen(u_int bits) { return static_cast<int>(sizeof(rts_ifmmmsg)) + rts_keybytes(bits); }

int rts_ifmmmput(int op, uint32_t seq, int af, u_int ifl, u_int bits, const uint8_t* key, mbuf* m) {
    rts_ifmmmsg b = {};
    rts_fill_head(&b, RTS_MSG_IFMM, op, seq, rts_ifmmmlen(bits));
    b.h.origin = RTS_ORIGIN_KERNEL;  // each receiver's copy gets its own
    b.af = static_cast<uint8_t>(af);
    b.ifl = static_cast<uint16_t>(ifl);
    b.bits = static_cast<uint16_t>(bits);
    // The bits beyond the key's length are not the daemon's to see.
    uint8_t k[RTR_MAX_KEYBYTES] = {};
    u_int whole = bits / 8, part = bits % 8;
    memcpy(k, key, whole);
    if (part != 0) k[whole] = static_cast<uint8_t>(key[whole] & (0xff << (8 - part)));
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    rts_wput(&w, k, rts_keybytes(bits), false);
    return w.total;
}

int rts_ifmmreporter(void* cookie, int op, int af, u_int ifl, u_int bits, const uint8_t* key) {
    if (bits > RTR_MAX_KEYBYTES * 8 || (bits != 0 && key == nullptr)) return 0;
    return rts_report_out(static_cast<rts_group*>(cookie), af, RTS_MSG_IFMM, "rts_ifmmreporter", rts_ifmmmlen(bits),
                          [&](mbuf* m) { return rts_ifmmmput(op, 0, af, ifl, bits, key, m); });
}

// ---------------------------------------------------------------- group 10

int rts_mgrreporter(void* cookie, int op, int af, rt* group) {
    return rts_report_out(static_cast<rts_group*>(cookie), af, RTS_MSG_MGR, "rts_mgrreporter", rts_mgrmlen(group),
                          [&](mbuf* m) { return rts_mgrmput(op, 0, af, group, m); });
}

// ---------------------------------------------------------------- groups 12 and 18

int rts_ifdalmreporter(void* cookie, int op, ifd* d, uint32_t current, uint32_t changed, uint32_t kind) {
    u_int k = kind & 0xff;
    return rts_report_out(static_cast<rts_group*>(cookie), 0, RTS_MSG_IFDALARM, "rts_ifdalmreporter",
                          rts_ifdalmlen(d), [&](mbuf* m) { return rts_ifdalmput(op, 0, d, k, current, changed, m); });
}

int rts_ifvcreporter(void* cookie, int op, ifvc* vc, int kind) {
    return rts_report_out(static_cast<rts_group*>(cookie), 0, RTS_MSG_IFVC, "rts_ifvcreporter", rts_ifvcmlen(vc, kind),
                          [&](mbuf* m) { return rts_ifvcmput(op, 0, kind, vc, m); });
}

// ---------------------------------------------------------------- type 32 and group 14

int rts_ifrtbmlen() { return IFRTB_MSG_LEN; }

int rts_ifrtbmput(int op, uint32_t seq, int af, u_int ifl, const rtb* table, mbuf* m) {
    rts_ifrtbmsg b = {};
    rts_fill_head(&b, RTS_MSG_IFRTB, op, seq, IFRTB_MSG_LEN);
    b.ifl = static_cast<uint16_t>(ifl);
    b.tableid = table != nullptr ? table->rtb_id : IFRTB_NO_TABLE;
    b.af = static_cast<uint8_t>(af);
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    return w.total;
}

int rts_ifrtbreporter(void* cookie, int op, int af, u_int ifl, rtb* table) {
    auto* g = static_cast<rts_group*>(cookie);
    bool wanted = false;
    for (rtcbl* l : g->members) wanted = wanted || ifrtb_member(l, af);
    if (!wanted) return 0;
    mbuf* m = rts_getbuf(IFRTB_MSG_LEN, nullptr, M_DONTWAIT);
    if (m == nullptr) {
        rts_bumpseq(g, af, RTS_MSG_IFRTB);
        return 0;
    }
    // An unbinding names no table.
    rts_check_put("rts_ifrtbreporter", IFRTB_MSG_LEN,
                  rts_ifrtbmput(op, 0, af, ifl, op == RTM_OP_DELETE ? nullptr : table, m));
    return rts_input(m, af, g);
}

int rts_ifrtbmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_IFRTB), IFRTB_REQ_MIN)) return err;
    // Only the fields up to the family are read, whatever the declared fixed part.
    if (m->m_pkthdr.len < static_cast<int>(offsetof(rts_ifrtbmsg, af)) + 1) return EMSGSIZE;
    rts_ifrtbmsg b = {};
    m_copydata(m, 0, offsetof(rts_ifrtbmsg, af) + 1, reinterpret_cast<caddr_t>(&b));
    int op = b.h.op;
    if (op == RTM_OP_ADD_GET || op == RTM_OP_CHANGE_GET) return EOPNOTSUPP;
    if (!af_valid(b.af)) return ENOPROTOOPT;
    u_int ifl = b.ifl;
    rtb* t = nullptr;
    {
        RtsRequestFrame frame(cb, RTS_MSG_IFRTB, op, nullptr);
        if (int err = rt_table_if_request(op, b.af, b.ifl, b.tableid, &ifl, &t)) return err;
    }
    if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) return RTS_PROC_DONE;
    uint32_t seq = b.h.seq;
    return answer(m, reply, "rts_ifrtbmproc", IFRTB_MSG_LEN,
                  [&](mbuf* r) { return rts_ifrtbmput(op, seq, b.af, ifl, t, r); });
}

void rts_ifrtbproc_init() { rts_msgproc[RTS_MSG_IFRTB] = {rts_ifrtbmproc, 0, 0}; }

// ---------------------------------------------------------------- registration

int rts_group_mgr(int rm, void* ck) { return rts_mgrregister(rm, rts_mgrreporter, ck); }
int rts_group_ifmm(int rm, void* ck) { return rts_ifmmregister(rm, rts_ifmmreporter, ck); }
int rts_group_ifdalm(int rm, void* ck) { return rts_ifdalmregister(rm, rts_ifdalmreporter, ck); }
int rts_group_ifrtb(int rm, void* ck) { return rts_ifrtbregister(rm, rts_ifrtbreporter, ck); }
int rts_group_ifvc(int rm, void* ck) { return rts_ifvcregister(rm, rts_ifvcreporter, ck); }

}  // namespace rk
