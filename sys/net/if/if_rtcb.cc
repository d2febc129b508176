// What the routing socket's clients may walk of the interface hierarchy, and the reverse-path
// data of a family's local addresses.
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/net_request.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"

namespace rk {

static bool ifd_visible(const ifd* d) {
    return net_request_op_ok(net_current_request(), ifd_is_private(d), RTM_OP_GETNEXT) != 0;
}

static bool ifl_visible(const ifl* l) {
    return net_request_op_ok(net_current_request(), ifl_is_private(l), RTM_OP_GETNEXT) != 0;
}

ifd* ifd_rtcb_getnext_ifd(u_int index, const char* name, u_int len) {
    if (name == nullptr) {
        bool priv_only = net_request_read_mode(net_current_request());
        for (;;) {
            auto* d = static_cast<ifd*>(ift_getnext(&ifdevtable, index, priv_only));
            if (d == nullptr || ifd_visible(d)) return d;
            index = d->ifd_index;
        }
    }
    ifd* d = ifd_getnext(name, len);
    while (d != nullptr && !ifd_visible(d)) d = ifd_findnext(d);
    return d;
}

// The first visible unit of d above unit (all of them for unit -1), else null.
static ifl* next_visible_unit(ifd* d, int unit) {
    ifl* l = unit < 0 ? ifl_findnext(d, nullptr) : ifl_getnext(d, static_cast<u_int>(unit));
    while (l != nullptr && !ifl_visible(l)) l = ifl_findnext(d, l);
    return l;
}

ifl* ifl_rtcb_getnext_ifl(u_int index, const char* name, u_int len, u_int unit) {
    if (name == nullptr) {
        bool priv_only = net_request_read_mode(net_current_request());
        for (;;) {
            auto* l = static_cast<ifl*>(ift_getnext(&iftable[0], index, priv_only));
            if (l == nullptr || ifl_visible(l)) return l;
            index = l->ifl_index;
        }
    }
    ifd* d = len == 0 ? ifd_findnext(nullptr) : ifd_find(name, len);
    int after = len == 0 ? -1 : static_cast<int>(unit);
    for (; d != nullptr; d = ifd_findnext(d), after = -1)
        if (ifl* l = next_visible_unit(d, after)) return l;
    return nullptr;
}

void iff_rpfcheck(int op, iff* f) {
    for (ifa* a : f->iff_addrs)
        if (a->ifa_local != nullptr && a->ifa_local->rnh_rt != nullptr)
            rt_rpf_info_update(op, a->ifa_local->rnh_rt, f->iff_af, 1);
}

}  // namespace rk
