// Interface-mismatch notices: a packet arrived on a unit its route does not expect; the
// daemon is told the unit and the packet's route key.
#include "ipc/mbuf/mbuf.h"
#include "net/if/if.h"
#include "net/route/route_table.h"
#include "net/net_notify.h"

namespace rk {

constexpr u_int IFMM_KEY_BITS = 104;

void if_mismatch_notify(int af, mbuf* m) {
    if (rts_ifmmlisteners == 0 || af != 2) return;
    u_int index = m->m_pkthdr.rcv_ifl;
    iff* f = iff_lookup(AF_INET, index);
    if (f == nullptr) return;
    rtb* t = f->iff_rtbid == RTB_ID_BYNAME ? rt_table_default[AF_INET] : rt_table_lookup(AF_INET, f->iff_rtbid);
    if (t == nullptr || t->rtb_procs == nullptr || t->rtb_procs->rp_prefix == nullptr) return;
    uint8_t key[IFMM_KEY_BITS / 8] = {};
    u_int keylen = IFMM_KEY_BITS;
    if (t->rtb_procs->rp_prefix(t, m, &keylen, key) != 0) return;
    rts_ifmmreport(RTM_OP_CHANGE, AF_INET, index, IFMM_KEY_BITS, key);
}

}  // namespace rk
