// Stand-in until local addresses land with their local-address tree and local records: one
// local next hop per table and address, with a use count and its /32 route.
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "net/if/if.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"

namespace rk {

namespace {

struct local_nh {
    rnh ln_nh;
    sockaddr_in ln_sin;
    uint32_t ln_uses;
    rtb* ln_table;
    local_nh* ln_next;
};
local_nh* locals;

}  // namespace

int in_nhlocal(const uint8_t* addr, iff* f, rnh** out) {
    if (out == nullptr) return EINVAL;
    *out = nullptr;
    if (f == nullptr) return ENOENT;
    rtb* t = in_iff_rtb(f);
    if (t == nullptr) return ENOENT;
    uint32_t a;
    memcpy(&a, addr, 4);
    for (local_nh* l = locals; l != nullptr; l = l->ln_next) {
        if (l->ln_table == t && l->ln_sin.sin_addr.s_addr == a) {
            l->ln_uses++;
            *out = &l->ln_nh;
            return 0;
        }
    }
    iff* lf = rnh_table_local_family(t);
    if (lf == nullptr) return ENOENT;
    auto* l = reinterpret_cast<local_nh*>(rnh_alloc2(sizeof(local_nh), 0, ifl_is_private(f->iff_ifl)));
    if (l == nullptr) return ENOMEM;
    rnh* nh = &l->ln_nh;
    nh->rnh_type = RNH_LOCAL;
    nh->rnh_output = ip_input;
    nh->rnh_iff = lf;
    nh->rnh_tableid = t->rtb_id;
    l->ln_sin = {sizeof(sockaddr_in), AF_INET, 0, {a}, {}};
    nh->rnh_gateway = reinterpret_cast<const uint8_t*>(&l->ln_sin);
    rnh_attach(nh);
    rt* r = rt_add(t, 32, &a, 0, RTTYPE_IFDEST, 0, 0, nh, nullptr);
    if (r == nullptr) {
        rnh_detach(nh);
        return ENOMEM;
    }
    nh->rnh_rt = r;
    l->ln_uses = 1;
    l->ln_table = t;
    l->ln_next = locals;
    locals = l;
    *out = nh;
    return 0;
}

void in_nhfree(rnh* nh, iff*) {
    for (local_nh** p = &locals; *p != nullptr; p = &(*p)->ln_next) {
        local_nh* l = *p;
        if (&l->ln_nh != nh) continue;
        if (--l->ln_uses > 0) return;
        *p = l->ln_next;
        rt* r = nh->rnh_rt;
        nh->rnh_rt = nullptr;
        if (r != nullptr) rt_delete(l->ln_table, r);
        rnh_detach(nh);
        return;
    }
}

}  // namespace rk
