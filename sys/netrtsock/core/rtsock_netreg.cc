// What the routing socket hands the network layer at start-up: the replication queue's
// hooks for the network objects, the firewall-filter notices and the request policy.
#include "net/net_notify.h"
#include "net/nexthop/rnh.h"
#include "netrtsock/core/rtsock.h"
#include "net/if/if.h"
#include "netrtsock/msg/rtsock_cos.h"
#include "netrtsock/msg/rtsock_dfw.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/repl/rtsock_rt_ifs.h"
#include "netrtsock/repl/rtsock_sysconf.h"

namespace rk {

static void rnh_pfe_change(rnh* nh) {
    if (nh->rnh_ifstate != nullptr) rts_ifstate_selective_add(nh->rnh_ifstate, IFS_KIND_RNH, nullptr, nullptr, 4, 0, 0);
}

static void rnh_own_release(rnh* nh, void (*release)(u_int index)) {
    if (nh->rnh_ifstate != nullptr) reinterpret_cast<rnh_ifs*>(nh->rnh_ifstate)->release = release;
}

// A device or unit that goes takes its class-of-service bindings with it, before its own entry.
static void ifd_detach_cos(ifd* d) {
    cos_ifd_clean(d->ifd_index);
    rts_ifd_ifstate_detach(d);
}
static void ifl_detach_cos(ifl* l) {
    cos_ifl_clean(l->ifl_index);
    rts_ifl_ifstate_detach(l);
}

static const net_replication_ops rts_replication_ops = {
    .rt_attach = rts_rt_ifstate_attach,
    .rt_change = rts_rt_ifstate_change,
    .rt_detach = rts_rt_ifstate_detach,
    .rnh_attach = rts_rnh_ifstate_attach,
    .rnh_change = rts_rnh_ifstate_change,
    .rnh_detach = rts_rnh_ifstate_detach,
    .rnh_pfe_change = rnh_pfe_change,
    .rnh_own_release = rnh_own_release,
    .rtb_attach = rts_rtb_ifstate_attach,
    .rtb_change = rts_rtb_ifstate_change,
    .rtb_detach = rts_rtb_ifstate_detach,
    .ifd_attach = rts_ifd_ifstate_attach,
    .ifd_change = rts_ifd_ifstate_change,
    .ifd_detach = ifd_detach_cos,
    .ifl_attach = rts_ifl_ifstate_attach,
    .ifl_change = rts_ifl_ifstate_change,
    .ifl_detach = ifl_detach_cos,
    .iff_attach = rts_iff_ifstate_attach,
    .iff_change = rts_iff_ifstate_change,
    .iff_detach = rts_iff_ifstate_detach,
    .ifa_attach = rts_ifa_ifstate_attach,
    .ifa_change = rts_ifa_ifstate_change,
    .ifa_detach = rts_ifa_ifstate_detach,
    .ifvc_change = rts_ifvc_ifstate_change,
    .ifvc_detach = rts_ifvc_ifstate_detach,
    .dfw_report = rts_dfwmreport,
    .dfw_attach = rts_dfw_ifstate_attach,
    .dfw_change = rts_dfw_ifstate_change,
    .dfw_detach = rts_dfw_ifstate_detach,
    .sysconf_change = rts_sysconf_ifstate_change,
};

void rts_network_register() {
    net_replication_register(&rts_replication_ops);
    rts_request_policy_register();
}

}  // namespace rk
