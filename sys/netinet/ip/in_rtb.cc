// The route table of a socket's sends and binds: the unit asked for, the bound unit, the
// route-table index, the logical router's default table, the family's default table.
#include "kern/af.h"
#include "net/if/if.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/in_var.h"

namespace rk {

static rtb* unit_table(int af, u_int unit) {
    iff* f = iff_find_by_index(af, unit);
    return f != nullptr ? in_iff_rtb(f) : nullptr;
}

rtb* in_rtb_lookup(int af, inpcb* inp, u_int a, u_int b) {
    if (a != 0) return unit_table(af, a);
    if (inp != nullptr && inp->inp_ip.ip_bound_ifl != 0) return unit_table(af, inp->inp_ip.ip_bound_ifl);
    if (inp != nullptr && inp->inp_rtbl_index != 0) return rt_table_lookup(af, inp->inp_rtbl_index);
    if (b != 0) return unit_table(af, b);
    const socket* so = inp != nullptr ? inp->inp_socket : nullptr;
    if (so != nullptr && so->so_rtbl_index != LOGICAL_ROUTER_ID_UNSPEC) {
        auto* l = static_cast<lr*>(ift_lookup(&lrtable, so->so_rtbl_index));
        if (l != nullptr) return l->lr_default[af];
    }
    return rt_table_default[af];
}

}  // namespace rk
