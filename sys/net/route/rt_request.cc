// The routing socket's route request and the search for a gateway's unicast next hop.
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/if_addi.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "net/route/rt_cos.h"
#include "net/net_notify.h"
#include "net/net_request.h"

namespace rk {

static bool af_ok(int af) { return af >= 1 && af < static_cast<int>(RT_MAX_AF); }

static rtb* family_table(const iff* f) {
    return f->iff_rtbid == RTB_ID_BYNAME ? rt_table_default[f->iff_af] : rt_table_lookup(f->iff_af, f->iff_rtbid);
}

// The interface route that carries a gateway address, with the key it was matched with.
static int gateway_route(rtb* t, u_int ifl, const uint8_t* gw, uint32_t extra, rt** out, u_int* keylen) {
    const route_procs* rp = t->rtb_procs;
    u_int off = rp != nullptr ? rp->rp_addr_offset : 0;
    if (gw[0] <= off || extra != 0) return EINVAL;
    u_int bits = rp != nullptr ? rp->rp_addr_bits : 0;
    *keylen = min(bits, static_cast<u_int>(gw[0] - off) * 8);
    *out = t->rtb_ops->rn_match(t, RNM_IF, *keylen, gw + off, ifl);
    return *out != nullptr ? 0 : ENOENT;
}

static bool rewrite_differs(const uint8_t* rewrite, const rnh* nh) {
    return rewrite != nullptr && memcmp(rewrite, nh->rnh_rewrite, RNH_REWRITE_LEN) != 0;
}

// rt_nhfind, or with out null only whether it would find the next hop or reach the procedure
// that makes it; *fam: the family the next hop has or would be made in.
static int nhfind(rtb* t, u_int ifl, const uint8_t* gw, uint32_t linkarg, u_int nhindex, uint32_t extra,
                  const void* member, rnh** out, const uint8_t* rewrite, int af, const iff** fam) {
    if (out != nullptr) *out = nullptr;
    rtb* table = t;
    bool useaddr = false;
    if ((ifl != 0 || t == nullptr) && gw != nullptr && af_ok(gw[1])) {
        if (gw[0] >= 3) {
            iff* f = iff_lookup(gw[1], ifl);
            if (f == nullptr) return ENOENT;
            table = family_table(f);
            if (table == nullptr) return ENOENT;
            useaddr = true;
        }
    } else if (ifl == 0 && t != nullptr && gw != nullptr) {
        useaddr = true;
    }
    if (useaddr && table != nullptr) {
        rt* r;
        u_int keylen;
        int err = gateway_route(table, ifl, gw, extra, &r, &keylen);
        if (err != 0) return err;
        rnh* nh = r->rt_nh;
        if (nh == nullptr) return ENOENT;
        if (nh->rnh_type == RNH_RESOLVE || rewrite_differs(rewrite, nh)) {
            iff* f = nh->rnh_iff;
            if (f == nullptr || f->iff_procs_ == nullptr || f->iff_procs_->nhresolve == nullptr) return ENOENT;
            *fam = f;
            if (out == nullptr) return 0;
            u_int off = table->rtb_procs != nullptr ? table->rtb_procs->rp_addr_offset : 0;
            return f->iff_procs_->nhresolve(table, nh, keylen, gw + off, out, rewrite);
        }
        if (nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD ||
            ((nh->rnh_type == RNH_DISCARD || nh->rnh_type == RNH_REJECT) && r->rt_keylen == keylen)) {
            *fam = nh->rnh_iff;
            if (out != nullptr) *out = nh;
            return 0;
        }
        return ENOENT;
    }
    if (ifl == 0) return EINVAL;
    int fa = t != nullptr ? t->rtb_af : af;
    if (fa == 0) return ENOENT;
    iff* f = iff_lookup(fa, ifl);
    if (f == nullptr) return ENOENT;
    if (f->iff_procs_ == nullptr || f->iff_procs_->nhrequest == nullptr) return EOPNOTSUPP;
    *fam = f;
    if (out == nullptr) return 0;
    return f->iff_procs_->nhrequest(t, f, RNH_UNICAST, linkarg, gw, nhindex, 0, extra, member, rewrite, out);
}

int rt_nhfind(rtb* t, u_int ifl, const uint8_t* gw, uint32_t linkarg, u_int nhindex, uint32_t extra,
              const void* member, rnh** out, const uint8_t* rewrite, int af) {
    const iff* fam = nullptr;
    return nhfind(t, ifl, gw, linkarg, nhindex, extra, member, out, rewrite, af, &fam);
}

int rt_nhfind_check(rtb* t, u_int ifl, const uint8_t* gw, uint32_t extra, const uint8_t* rewrite, int af,
                    const iff** fam) {
    *fam = nullptr;
    return nhfind(t, ifl, gw, 0, 0, extra, nullptr, nullptr, rewrite, af, fam);
}

int rt_unicast_request_is_private(rtb* t, u_int ifl, const uint8_t* gw, uint32_t extra, const uint8_t* rewrite,
                                  int* priv) {
    if (ifl != 0) {
        iff* f = iff_lookup(t->rtb_af, ifl);
        *priv = f != nullptr && f->iff_ifl != nullptr && ifl_is_private(f->iff_ifl);
        return 0;
    }
    if (gw == nullptr) return ENOENT;
    rt* r;
    u_int keylen;
    int err = gateway_route(t, ifl, gw, extra, &r, &keylen);
    if (err != 0) return err;
    rnh* nh = r->rt_nh;
    if (nh == nullptr) return ENOENT;
    if (!(nh->rnh_type == RNH_RESOLVE || rewrite_differs(rewrite, nh) || nh->rnh_type == RNH_UNICAST ||
          nh->rnh_type == RNH_HOLD ||
          ((nh->rnh_type == RNH_DISCARD || nh->rnh_type == RNH_REJECT) && r->rt_keylen == keylen)))
        return ENOENT;
    *priv = rnh_is_private(nh);
    return 0;
}

rt* rt_rtcb_getnext_rt(const net_request* req, rtb* t, u_int keylen, const void* key, int type, u_int ifl, u_int tk1,
                       u_int tk2) {
    rt* r = t->rtb_ops->rn_findnext(t, keylen, key, type, ifl, tk1, tk2);
    while (r != nullptr && !net_request_op_ok(req, rt_is_private(r), RTM_OP_GETNEXT)) {
        u_int k1 = rtx_tunnel(r) != nullptr ? rtx_tunnel(r)->rtt_key1 : 0;
        u_int k2 = rtx_tunnel(r) != nullptr ? rtx_tunnel(r)->rtt_key2 : 0;
        r = t->rtb_ops->rn_findnext(t, r->rt_keylen, rt_keyp(r), r->rt_type, r->rt_ifl, k1, k2);
    }
    return r;
}

// The next hop a request names by its next-hop type.
static int request_nh(rtb* t, const rt_req& q, rnh** nh) {
    *nh = nullptr;
    int af = t->rtb_af;
    switch (q.nhtype) {
    case RNH_DISCARD: case RNH_REJECT: case RNH_RECEIVE: case RNH_MROUTE: case RNH_BROADCAST:
    case RNH_MULTICAST: case RNH_MDISCARD: case RNH_REJECT2: {
        bool foreign = q.flags & RTF_FOREIGN_RECV;
        iff* f = iff_lookup(af, foreign ? 0 : q.nhifl);
        if (f == nullptr) return ENOENT;
        if (f->iff_procs_ == nullptr || f->iff_procs_->nhrequest == nullptr) return EOPNOTSUPP;
        rtb* table = t;
        if (foreign) {
            table = q.gw != nullptr ? rt_table_lookup(q.gw[1], q.nhifl) : nullptr;
            if (table == nullptr) return ENOENT;
        } else if (!net_request_op_ok(q.req, f->iff_ifl != nullptr && ifl_is_private(f->iff_ifl), q.op)) {
            return ENOENT;
        }
        return f->iff_procs_->nhrequest(table, f, q.nhtype, q.linkarg, q.gw, q.nhindex, q.nhifl, q.extra,
                                        q.member, q.rewrite, nh);
    }
    case RNH_UNICAST: {
        int priv = 0;
        if (rt_unicast_request_is_private(t, q.nhifl, q.gw, q.extra, q.rewrite, &priv) == 0 &&
            !net_request_op_ok(q.req, priv, q.op))
            return ENOENT;
        return rt_nhfind(t, q.nhifl, q.gw, q.linkarg, q.nhindex, q.extra, q.member, nh, q.rewrite, 0);
    }
    case RNH_UNILIST:
        return rnhlist_request(t, af, q.extra, q.memberlen, q.member, q.nhindex, nh);
    case RNH_INDEXED:
        return rnhidxd_request(t, af, q.extra, q.memberlen, q.member, q.nhindex, nh);
    case RNH_INDIRECT:
    case RNH_SAMPLE: {
        rnh* found = q.nhindex != 0 ? rnh_lookup(q.nhindex) : nullptr;
        if (found == nullptr) return ENOENT;
        if (found->rnh_type != q.nhtype) return EINVAL;
        if (rnhindr_is_deleted(found)) return ENOENT;
        *nh = found;
        return 0;
    }
    case RNH_HOLD: case RNH_LOCAL: case RNH_MGROUP:
        return EPERM;
    case RNH_RESOLVE:
        return rtr_nhrequest(t, q.keylen, q.nhindex, q.extra, q.member, nh);
    case RNH_TABLE: {
        iff* f = iff_lookup(af, 0);
        if (f == nullptr) return ENOENT;
        if (f->iff_procs_ == nullptr || f->iff_procs_->nhrequest == nullptr) return EOPNOTSUPP;
        return f->iff_procs_->nhrequest(t, f, RNH_TABLE, q.linkarg, q.gw, q.nhindex, q.nhifl, q.extra, q.member,
                                        q.rewrite, nh);
    }
    default:
        return EINVAL;
    }
}

// Every field is checked before anything is looked up or stored: the values come straight
// from routing-socket messages.
static int route_request_check(const rtb* t, const rt_req& q) {
    if (q.op < RTM_OP_NONE || q.op >= RTM_N_OPS) return EINVAL;
    if (q.keylen > rtb_max_keylen(t) || (q.key == nullptr && q.keylen != 0)) return EINVAL;
    // A lookup's type spec may carry two types, one per nibble.
    bool lookup = q.op == RTM_OP_GET || q.op == RTM_OP_GETNEXT;
    if (q.type < RTTYPE_NONE || q.type > (lookup ? 0xff : RTTYPE_MAX)) return EINVAL;
    if ((q.flags & ~static_cast<u_int>(RTF_REQMASK)) != 0) return EINVAL;
    if (!ift_index_ok(q.ifl) || !ift_index_ok(q.nhifl) || !ift_index_ok(q.nhindex)) return EINVAL;
    if (q.cos != nullptr && !ift_index_ok(static_cast<const rt_cos_info*>(q.cos)->rci_index)) return EINVAL;
    return 0;
}

// The answer to a request naming a route type above the daemon's.
static int route_type_refusal(const rtb* t, int type) {
    if ((type == RTTYPE_REDIRECT && (t->rtb_flags & RTBF_NO_REDIRECT_REPLACE)) || type == RTTYPE_CLONE ||
        type == RTTYPE_IFCLONE)
        return EPERM;
    return EINVAL;
}

int rt_request_precheck(const rtb* t, const rt_req& q) {
    if (int err = route_request_check(t, q)) return err;
    if (q.op != RTM_OP_ADD && q.op != RTM_OP_CHANGE) return 0;
    if (rt_type_is_if(q.type)) return 0;  // the family's own request decides
    if (q.type > RTTYPE_USER_DISCARD) return route_type_refusal(t, q.type);
    if (q.type == RTTYPE_NONE) return EINVAL;
    if (q.type == RTTYPE_USER_DISCARD && q.nhtype != RNH_DISCARD && q.nhtype != RNH_REJECT) return EINVAL;
    if ((q.flags & RTF_FOREIGN_RECV) && (q.nhtype != RNH_RECEIVE || t->rtb_af != AF_MPLS)) return EINVAL;
    // The next hop the request names must be there or be makeable.
    const iff* fam = nullptr;
    switch (q.nhtype) {
    case RNH_DISCARD: case RNH_REJECT: case RNH_RECEIVE: case RNH_MROUTE: case RNH_BROADCAST:
    case RNH_MULTICAST: case RNH_MDISCARD: case RNH_REJECT2:
        if (!(q.flags & RTF_FOREIGN_RECV) && iff_lookup(t->rtb_af, q.nhifl) == nullptr) return ENOENT;
        return 0;
    case RNH_UNICAST:
        return rt_nhfind_check(const_cast<rtb*>(t), q.nhifl, q.gw, q.extra, q.rewrite, 0, &fam);
    case RNH_INDIRECT: case RNH_SAMPLE: {
        const rnh* found = q.nhindex != 0 ? rnh_lookup(q.nhindex) : nullptr;
        if (found == nullptr) return ENOENT;
        return found->rnh_type != q.nhtype ? EINVAL : 0;
    }
    case RNH_HOLD: case RNH_LOCAL: case RNH_MGROUP:
        return EPERM;
    default:
        return 0;
    }
}

static int route_request(rtb* t, const rt_req& q, rt** out) {
    if (int err = route_request_check(t, q)) return err;
    const auto* key = static_cast<const uint8_t*>(q.key);
    if (q.op == RTM_OP_GET) {
        rt* r = t->rtb_ops->rn_find(t, q.keylen, key, q.type, q.ifl, q.tkey1, q.tkey2);
        if (r != nullptr && !net_request_op_ok(q.req, rt_is_private(r), RTM_OP_GET)) r = nullptr;
        *out = r;
        return r != nullptr ? 0 : ENOENT;
    }
    if (q.op == RTM_OP_GETNEXT) {
        *out = rt_rtcb_getnext_rt(q.req, t, q.keylen, key, q.type, q.ifl, q.tkey1, q.tkey2);
        return *out != nullptr ? 0 : ENOENT;
    }
    // Every other op, op 0 included, adds or replaces.
    rtcb_obj_index addi[ADDI_RNH_SLOTS] = {};
    AddiScope scope;
    if (int err = scope.publish(q.req, q.objinfo, addi, ADDI_RNH_SLOTS, "rt_request")) return err;

    if (rt_type_is_if(q.type)) {
        iff* f = iff_lookup(t->rtb_af, q.nhifl);
        if (f == nullptr) return ENOENT;
        if (!net_request_op_ok(q.req, f->iff_ifl != nullptr && ifl_is_private(f->iff_ifl), q.op)) return ENOENT;
        if (f->iff_procs_ == nullptr || f->iff_procs_->rtrequest == nullptr) return EOPNOTSUPP;
        return f->iff_procs_->rtrequest(t, q.op, q.keylen, key, q.type, q.nhifl, q.nhtype, q.linkarg, q.gw, out);
    }
    if (q.type > RTTYPE_USER_DISCARD) return route_type_refusal(t, q.type);
    rt* found = t->rtb_ops->rn_find(t, q.keylen, key, 0, 0, 0, 0);

    if (q.op == RTM_OP_DELETE) {
        if (found == nullptr) return ENOENT;
        if (found->rt_type > RTTYPE_REDIRECT) return EPERM;
        if (!net_request_op_ok(q.req, rt_is_private(found), RTM_OP_DELETE)) return ENOENT;
        if (rts_rtlisteners) rts_rtreport(t, RTM_OP_DELETE, found, nullptr, nullptr);
        net_replicate(&net_replication_ops::rt_detach, found, 0);
        if (found->rt_nh != nullptr && found->rt_nh->rnh_type == RNH_RESOLVE) rtr_user_delete(t, found);
        t->rtb_ops->rn_delete(t, found);
        nuke_rtb_if_required(t);
        rt_free(found);
        return 0;
    }

    if (q.type == RTTYPE_NONE) return EINVAL;
    if (q.type == RTTYPE_USER_DISCARD && q.nhtype != RNH_DISCARD && q.nhtype != RNH_REJECT) return EINVAL;
    if ((q.flags & RTF_FOREIGN_RECV) && (q.nhtype != RNH_RECEIVE || t->rtb_af != AF_MPLS)) return EINVAL;
    // Replaced are the daemon's routes and, unless the table forbids it, redirect routes.
    int replace_below = (t->rtb_flags & RTBF_NO_REDIRECT_REPLACE) ? RTTYPE_REDIRECT : RTTYPE_REDIRECT + 1;
    rt* old = found != nullptr && found->rt_type < replace_below ? found : nullptr;
    switch (q.nhtype) {
    case RNH_UNILIST: case RNH_INDEXED: case RNH_INDIRECT: case RNH_RESOLVE: case RNH_TABLE: case RNH_SAMPLE:
        if (!net_request_op_ok(q.req, 0, q.op)) return ENOENT;
        break;
    default:
        break;
    }
    rnh* nh;
    int err = request_nh(t, q, &nh);
    if (err != 0) return err;
    if (nh == nullptr) return ENOENT;
    rt* r = rt_alloc(q.keylen, key, q.type, (q.flags & RTF_IFCHECK) ? q.ifl : 0, q.flags & RTF_REQMASK, nh, nullptr);
    if (r == nullptr) {
        rnh_free_if_unused(nh);
        return ENOMEM;
    }
    if ((q.rpf != nullptr || q.reqval1 != 0 || q.reqval2 != 0) && rt_ext_make(r) != 0) {
        rt_free(r);
        return ENOMEM;
    }
    uint8_t af = t->rtb_af;
    if (rnh_traverse(nh, nullptr, &af, rnh_set_af) != 0) {
        rt_free(r);
        return EINVAL;
    }
    if (q.cos != nullptr) {
        err = rt_cos_add_rtdata(r, static_cast<const rt_cos_info*>(q.cos));
        if (err != 0) {
            rt_free(r);
            return err;
        }
    }
    if (q.rpf != nullptr) {
        rnh* rpf = nullptr;
        err = q.rpf->make(q.rpf, &rpf);
        if (err != 0) {
            rt_free(r);
            return err;
        }
        rnh_ref(rpf);
        rtx_set_rpf(r, rpf);
    }
    rtx_set_reqvals(r, q.reqval1, q.reqval2);
    if (old == nullptr) {
        err = t->rtb_ops->rn_add(t, r);
        if (err != 0) {
            rt_free(r);
            return err;
        }
    } else {
        if (old->rt_nh != nullptr && old->rt_nh->rnh_type == RNH_RESOLVE) rtr_user_delete(t, old);
        t->rtb_ops->rn_change(t, old, r);
    }
    *out = r;
    if (rts_rtlisteners) rts_rtreport(t, old != nullptr ? RTM_OP_CHANGE : RTM_OP_ADD, r, old, nullptr);
    if (old == nullptr) {
        net_replicate(&net_replication_ops::rt_attach, r, t->rtb_af, nullptr);
    } else {
        net_replicate(&net_replication_ops::rt_change, r, old, 0);
        net_replicate(&net_replication_ops::rt_detach, old, 0);
        rt_free(old);
    }
    return 0;
}

int rt_request(rtb* t, const rt_req& q, rt** out) {
    RtbHold hold(t);  // a callback may free the table: that waits for the request's end
    SplGuard g(splnet);
    *out = nullptr;
    int err = route_request(t, q, out);
    if (err != 0) *out = nullptr;
    return err;
}

}  // namespace rk
