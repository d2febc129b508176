// The routing socket's next-hop request.
#include "kern/af.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/if_addi.h"
#include "net/net_request.h"
#include "net/nexthop/rnh.h"
#include "net/route/route_table.h"

namespace rk {

int rnh_mod_request_supported(int op, int type) {
    if (op < RTM_OP_ADD || op > RTM_OP_DELETE) return 1;
    return type == RNH_INDIRECT || type == RNH_SAMPLE || type == RNH_SERVICE;
}

// Every field is checked before anything is looked up or stored.
static int rnh_request_check(const rnh_req& q) {
    if (q.op < RTM_OP_NONE || q.op >= RTM_N_OPS) return EINVAL;
    if (q.af < AF_UNSPEC || q.af >= AF_MAX) return EINVAL;
    if (q.type < 0 || q.type > 0xff || q.target_type < 0 || q.target_type > 0xff) return EINVAL;
    if (!ift_index_ok(q.index) || !ift_index_ok(q.ifl) || q.tableid > RTB_ID_BYNAME) return EINVAL;
    return 0;
}

static int do_rnh_request(const rnh_req& q, rnh** out) {
    *out = nullptr;
    if (int err = rnh_request_check(q)) return err;
    if (q.op == RTM_OP_GETNEXT) {
        *out = rnh_rtcb_getnext_rnh(q.req, q.index);
        return *out != nullptr ? 0 : ENOENT;
    }
    rnh* nh = q.index != 0 ? rnh_lookup(q.index) : nullptr;
    if (!rnh_mod_request_supported(q.op, q.type)) return EOPNOTSUPP;
    if (q.op < RTM_OP_ADD) return EINVAL;
    if (!net_request_op_ok(q.req, q.op == RTM_OP_GET ? rnh_is_private(nh) : 0, q.op))
        return ENOENT;
    rtcb_obj_index addi[ADDI_RNH_SLOTS] = {};
    AddiScope scope;
    if (int err = scope.publish(q.req, q.objinfo, addi, ADDI_RNH_SLOTS, "rnh_request")) return err;
    switch (q.op) {
    case RTM_OP_ADD:
        if (nh != nullptr) return EEXIST;
        if (q.type == RNH_INDIRECT) return rnhindr_request(q, out);
        if (q.type == RNH_SAMPLE) return rnh_sample_request(q, rt_table_lookup(q.af, q.tableid), out);
        return rnh_service_request(q, out);
    case RTM_OP_CHANGE:
        if (nh == nullptr) return ENOENT;
        if (nh->rnh_type != q.type) return EINVAL;
        if (q.type == RNH_INDIRECT) return rnhindr_request(q, out);
        return EOPNOTSUPP;
    case RTM_OP_DELETE: {
        if (nh == nullptr) return ENOENT;
        if (nh->rnh_type != q.type) return EINVAL;
        if (q.type == RNH_INDIRECT) return rnhindr_request(q, out);
        if (q.type == RNH_SERVICE) return rnh_service_request(q, out);
        if (q.af != AF_INET && q.af != AF_INET6 && q.af != AF_MPLS) return EINVAL;
        iff* f = iff_lookup(q.af, q.ifl);
        if (f == nullptr) return ENOENT;
        if (f->iff_procs_ == nullptr || f->iff_procs_->nhrequest == nullptr) return EOPNOTSUPP;
        // Routes that still use the sample next hop would be left with a freed one.
        if (nh->rnh_refcnt != 0) return EBUSY;
        if (f->iff_procs_->nhfree != nullptr) f->iff_procs_->nhfree(nh);
        return 0;
    }
    case RTM_OP_GET:
        if (nh != nullptr) {
            *out = nh;
            return 0;
        }
        if (q.type == RNH_SAMPLE) return rnh_sample_request(q, rt_table_lookup(q.af, q.tableid), out);
        if (q.type == RNH_SERVICE) return rnh_service_request(q, out);
        return ENOENT;
    default:
        return EINVAL;
    }
}

int rnh_request(const rnh_req& q, rnh** out) {
    int err = do_rnh_request(q, out);
    if (err != 0) *out = nullptr;
    return err;
}

}  // namespace rk
