// Route tables: the per-family registries, creation and deletion through the routing
// socket's table request, destruction, reports and interface bindings.
#include "net/route/route_table.h"

#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/if_addi.h"
#include "net/nexthop/rnh.h"
#include "net/net_notify.h"
#include "net/net_request.h"

namespace rk {

ift rt_table_list[RT_MAX_AF];
rtb* rt_table_default[RT_MAX_AF];
ift rt_table_if[RT_MAX_AF];
rt_table_op_fn rt_table_ops[RT_MAX_AF];
rt_table_stats_fn rt_table_stats[RT_MAX_AF];
rt_table_check_fn rt_table_checks[RT_MAX_AF];

static bool af_ok(int af) { return af_valid(af); }

void rt_table_register(int af, rt_table_op_fn fn) {
    if (!af_ok(af)) panic("rt_table_register bad AF");
    rt_table_ops[af] = fn;
}

void rt_table_register_check(int af, rt_table_check_fn fn) {
    if (!af_ok(af)) panic("rt_table_register_check bad AF");
    rt_table_checks[af] = fn;
}

void rt_table_register_stats(int af, rt_table_stats_fn fn) {
    if (!af_ok(af)) panic("rt_table_register_stats bad AF");
    rt_table_stats[af] = fn;
}

// The next table by id after `after` that is not deleted (and of logical router lrid when
// lrid >= 0).
static rtb* next_live_table(int af, u_int after) {
    for (u_int id = after;;) {
        auto* t = static_cast<rtb*>(ift_getnext(&rt_table_list[af], id, false));
        if (t == nullptr || !(t->rtb_flags & RTBF_DELETED)) return t;
        id = t->rtb_id;
    }
}

// ---------------------------------------------------------------- creation

// Creates the ".local." unit and family that back a table; undone by local_release.
static int local_setup(rtb* t, const net_request* current_rtcb, bool* made_unit) {
    *made_unit = false;
    ifl* l = ifl_find(&ifd_local, t->rtb_id);
    if (l == nullptr) {
        local_ifl_req req = {t->rtb_id, 0, IFLF_NOPRIMARY_LO, t->rtb_lrid};
        if (net_replicating_backup() && current_rtcb != nullptr && current_rtcb->rtcb_master_indexes) {
            rtcb_obj_index* addi = current_rtcb->rtcb_addi;
            RK_ASSERT(addi && current_rtcb->rtcb_type == RTCB_MSG_TABLE);  // the text is the panic message
            req.index = addi[ADDI_RTB_LOCAL_IFL].value;
        }
        int err = local_iflconfig(&ifd_local, nullptr, RTM_OP_ADD, &req, &l);
        if (err != 0) return err;
        *made_unit = true;
    }
    if (iff_find(l, t->rtb_af) == nullptr) {
        local_iff_req req = {t->rtb_af, t->rtb_id};
        iff* f = nullptr;
        int err = local_iffconfig(l, nullptr, RTM_OP_ADD, &req, &f);
        if (err != 0) {
            if (*made_unit && local_iflconfig(&ifd_local, l, RTM_OP_DELETE, nullptr, nullptr) != 0)
                log(LOG_ERR, "%s(): could not undo unit %u of .local.\n", "rt_table_alloc", t->rtb_id);
            return err;
        }
    }
    return 0;
}

// Whether another family has a table with this id (its ".local." unit must stay).
static bool id_used_elsewhere(const rtb* t) {
    for (u_int af = 0; af < RT_MAX_AF; af++)
        if (static_cast<int>(af) != t->rtb_af && ift_lookup(&rt_table_list[af], t->rtb_id) != nullptr)
            return true;
    return false;
}

static void local_release(rtb* t, bool must_exist) {
    ifl* l = ifl_find(&ifd_local, t->rtb_id);
    if (l == nullptr) {
        if (must_exist)
            panic("%s(): Could not find local ifl while deleting rtb %s (tid %u)\n", "rt_table_free",
                  t->rtb_name, t->rtb_id);
        return;
    }
    iff* f = iff_find(l, t->rtb_af);
    if (f == nullptr) {
        if (must_exist)
            panic("%s(): Could not find local family while deleting rtb %s (tid %u)\n", "rt_table_free",
                  t->rtb_name, t->rtb_id);
        return;
    }
    int err = local_iffconfig(l, f, RTM_OP_DELETE, nullptr, nullptr);
    if (err != 0)
        log(LOG_ERR, "%s(): Could not delete local family (af %u, route-table %u): %s\n", "rt_table_free",
            t->rtb_af, t->rtb_id, "busy");
    if (!id_used_elsewhere(t) && l->ifl_families.empty() && l->ifl_index != 0) {
        err = local_iflconfig(&ifd_local, l, RTM_OP_DELETE, nullptr, nullptr);
        if (err != 0)
            log(LOG_ERR, "%s(): deletion of unit %u of .local. failed at route-table deletion (%s)\n",
                "rt_table_free", t->rtb_id, "busy");
    }
}

int rt_table_alloc(int af, u_int* id, u_int lrid, int keyoff, u_int namelen, const char* name,
                   u_int options, const net_request* req, rtb** out) {
    auto* t = static_cast<rtb*>(malloc(sizeof(rtb), M_RTABLE, M_NOWAIT | M_ZERO));
    if (t == nullptr) return ENOMEM;
    t->rtb_af = static_cast<uint8_t>(af);
    t->rtb_keyoff = static_cast<int8_t>(keyoff);
    t->rtb_options = static_cast<uint16_t>(options);
    t->rtb_lrid = static_cast<uint8_t>(lrid);
    if (namelen > RTB_NAME_LENGTH)
        panic("%s name length exceeds RTB_NAME_LENGTH (%d)", "rt_table_alloc", RTB_NAME_LENGTH);
    if (name != nullptr) memcpy(t->rtb_name, name, namelen);
    int err = rt_table_name_add(t, *id);
    if (err != 0) {
        free(t, M_RTABLE);
        return err;
    }
    bool made_unit;
    err = local_setup(t, req, &made_unit);
    if (err != 0) {
        rt_table_name_delete(t);
        free(t, M_RTABLE);
        return err;
    }
    *id = t->rtb_id;
    *out = t;
    return 0;
}

// Takes a table out of use: its family's default moves on and it is marked deleted.
static void table_unpublish(rtb* t) {
    SplGuard g(splimp);
    if (rt_table_default[t->rtb_af] == t) rt_table_default[t->rtb_af] = next_live_table(t->rtb_af, t->rtb_id);
    t->rtb_flags |= RTBF_DELETED;
}

// Everything after the family's create operation: published, reported, and given its table
// next hop. A failure here takes the whole table down again, reports included.
static int table_publish(const rt_table_req& q, rtb* t, lr* l) {
    if (net_replicating_backup()) t->rtb_input_filter = static_cast<uint16_t>(q.input_filter);
    {
        SplGuard g(splimp);
        if (rt_table_default[q.af] == nullptr || rt_table_default[q.af]->rtb_id > t->rtb_id)
            rt_table_default[q.af] = t;
    }
    lr_rtb_attach(t, l);
    rtb_update(RTM_OP_ADD, t);
    if (t->rtb_procs == nullptr || t->rtb_procs->rp_getnh == nullptr) return 0;
    rnh* nh = nullptr;
    int err = t->rtb_procs->rp_getnh(t, RNH_TABLE, q.table_nh_index, t->rtb_id, &nh);
    if (err == 0 && nh != nullptr) rnh_ref(nh);
    if (err == 0 || err == EOPNOTSUPP) return 0;
    int busy = rt_table_ops[q.af](t, RTB_OP_DELETE, 0, 0);
    if (busy != 0)
        log(LOG_ERR, "%s: table %s (tid %u) busy (%d) while undoing its creation\n", "rt_table_request",
            t->rtb_name, t->rtb_id, busy);
    table_unpublish(t);
    rt_table_free(t);
    return err;
}

// The fixed indexes of a table's permanent next hops stay taken until every replication
// client has read their deletes: a table made again before then is refused, as its family's
// create could not make them.
static bool perm_indexes_free(const rtb* t) {
    for (int slot = 0; slot < static_cast<int>(RTB_NPERM); slot++) {
        u_int index = rtb_perm_nh_index_to_use(t, slot);
        if (index != 0 && ift_taken(&rnhtable, index)) return false;
    }
    return true;
}

// Holds a next-hop index taken, as one whose next hop is gone, while a table is made: the
// table's permanent next hops take public indexes and must not take the one its table next
// hop was asked to have (a refusal then took the whole table down again, reports included).
class NhIndexHold {
public:
    explicit NhIndexHold(u_int index) {
        if (index != 0 && ift_insert(&rnhtable, this, index) == 0) {
            ift_invalidate(&rnhtable, index);
            index_ = index;
        }
    }
    ~NhIndexHold() { release(); }
    NhIndexHold(const NhIndexHold&) = delete;
    NhIndexHold& operator=(const NhIndexHold&) = delete;
    void release() {
        if (index_ != 0) ift_remove(&rnhtable, index_);
        index_ = 0;
    }

private:
    u_int index_ = 0;
};

static int table_add(const rt_table_req& q, rtb** out) {
    bool backup = net_replicating_backup();
    if ((q.id != RTB_ID_BYNAME && q.id > 1 && !backup) || q.name == nullptr || q.namelen == 0 ||
        q.name[0] == '\0')
        return EDESTADDRREQ;
    // Looked up as the table will hold it: up to its first zero, whatever length the request
    // gave (a longer one missed the name and the table's name index then refused it).
    char name[RTB_NAME_LENGTH] = {};
    memcpy(name, q.name, q.namelen);
    if ((q.id != RTB_ID_BYNAME && rt_table_lookup(q.af, q.id) != nullptr) || rt_table_name_find(q.af, 0, name) != nullptr)
        return EEXIST;
    if (static_cast<uint8_t>(q.keyoff + 2) > 18) return EINVAL;
    if (q.lrid == LR_ID_MAX) return EDESTADDRREQ;
    // The table next hop is made last, after the table and its ".local." unit were made and
    // reported: an index another next hop holds is refused before any of that.
    if (q.table_nh_index != 0 && ift_taken(&rnhtable, q.table_nh_index)) return EBUSY;
    if (rt_table_check_fn check = rt_table_checks[q.af])
        if (int err = check(q.keyoff, q.options, q.fam_arg1, q.fam_arg2)) return err;
    NhIndexHold held(q.table_nh_index);
    auto* l = static_cast<lr*>(ift_lookup(&lrtable, q.lrid));
    bool made_lr = false;
    if (l == nullptr) {
        int err = lr_alloc(q.lrid, q.lrnamelen, q.lrname, &l);
        if (err != 0) return err;
        made_lr = true;
    }
    u_int id = q.id;
    rtb* t;
    int err = rt_table_alloc(q.af, &id, q.lrid, q.keyoff, q.namelen, q.name, q.options, q.req, &t);
    if (err != 0) goto free_lr;
    if (!perm_indexes_free(t)) {
        err = EBUSY;
        goto free_table;
    }
    err = rt_table_ops[q.af](t, RTB_OP_CREATE, q.fam_arg1, q.fam_arg2);
    if (err != 0) goto free_table;
    // From here the table owns the logical router reference; a failure frees both.
    held.release();
    err = table_publish(q, t, l);
    if (err != 0) return err;
    *out = t;
    return 0;

free_table:
    local_release(t, false);
    rt_table_name_delete(t);
    free(t, M_RTABLE);
free_lr:
    if (made_lr) {
        ift_remove(&lrtable, l->lr_id);
        free(l, M_LOGICALROUTER);
    }
    return err;
}

static int table_delete(rtb* t) {
    if (t == nullptr || (t->rtb_flags & RTBF_DELETED)) return ENOENT;
    // IPv4's table 0, made at start-up, lasts for the life of the system: its ".local." family
    // and logical router 0 would go with its last route.
    if (t->rtb_af == AF_INET && t->rtb_id == 0) return EPERM;
    if (t->rtb_table_nh != nullptr && !(t->rtb_table_nh->rnh_flags & RNHF_DEAD)) rnh_detach(t->rtb_table_nh);
    int err = rt_table_ops[t->rtb_af](t, RTB_OP_DELETE, 0, 0);
    if (err != 0 && err != EBUSY) return err;
    table_unpublish(t);
    if (err == 0 && t->rtb_refs == 0) rt_table_free(t);
    else rtb_update(RTM_OP_CHANGE, t);
    return 0;
}

// Every field is checked before anything is looked up or stored: the values come straight
// from routing-socket messages.
static int table_request_check(const rt_table_req& q) {
    if (!af_valid(q.af) || q.op < RTM_OP_NONE || q.op >= RTM_N_OPS) return EINVAL;
    if (q.id > RTB_ID_BYNAME || q.lrid > LR_ID_MAX || q.options > 0xffff || q.input_filter > 0xffff)
        return EINVAL;
    if (!ift_index_ok(q.table_nh_index)) return EINVAL;
    if (q.namelen > RTB_NAME_LENGTH || q.lrnamelen > RTB_NAME_LENGTH) return EINVAL;
    if ((q.name == nullptr && q.namelen != 0) || (q.lrname == nullptr && q.lrnamelen != 0)) return EINVAL;
    return 0;
}

int rt_table_request(const rt_table_req& q, rtb** out) {
    SplGuard g(splnet);
    *out = nullptr;
    if (int err = table_request_check(q)) return err;
    if (rt_table_ops[q.af] == nullptr) return EPROTONOSUPPORT;
    if (q.op == RTM_OP_GETNEXT) {
        rtb* t = q.id == RTB_ID_BYNAME
                     ? rt_table_name_getnext(q.af, q.namelen, q.name)
                     : static_cast<rtb*>(ift_getnext(&rt_table_list[q.af], q.id, false));
        if (t == nullptr) return ENOENT;
        *out = t;
        return 0;
    }
    rtcb_obj_index addi[ADDI_RTB_SLOTS] = {};
    AddiScope scope;
    if (int err = scope.publish(q.req, q.op == RTM_OP_ADD ? q.objinfo : nullptr, addi, ADDI_RTB_SLOTS, "rt_table_request"))
        return err;
    rtb* t = q.id == RTB_ID_BYNAME ? rt_table_name_find(q.af, q.namelen, q.name) : rt_table_lookup(q.af, q.id);
    switch (q.op) {
    case RTM_OP_ADD:
        return table_add(q, out);
    case RTM_OP_CHANGE:
        if (t == nullptr) return (q.flags_b & 1) ? 0 : ENOENT;
        if (q.flags_b & 1) {
            t->rtb_input_filter = static_cast<uint16_t>(q.input_filter);
            rtb_update(RTM_OP_CHANGE, t);
            *out = t;
            return 0;
        }
        if (net_replicating_backup() && (q.flags_a & 2)) return 0;
        return EOPNOTSUPP;
    case RTM_OP_DELETE:
        return table_delete(t);
    case RTM_OP_GET:
        if (t == nullptr) return (q.flags_b & 1) ? 0 : ENOENT;
        *out = t;
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

// ---------------------------------------------------------------- destruction

// Whether teardown keeps the route for the tree's own free: the default route.
static bool kept_by_teardown(const rt* r) { return r->rt_type == RTTYPE_PERM && r->rt_keylen == 0; }

// Deletes every route but the default. A deletion can run clone callbacks that delete other
// routes, the one a walk would visit next among them: so each round starts again from the
// first route and deletes the first one found.
static void delete_routes(rtb* t) {
    for (;;) {
        rt* r = t->rtb_ops->rn_getnext(t, nullptr, 0);
        while (r != nullptr && kept_by_teardown(r)) r = t->rtb_ops->rn_getnext(t, r, 0);
        if (r == nullptr) return;
        // Route deletion does not report permanent routes.
        if (r->rt_type == RTTYPE_PERM && rts_rtlisteners) rts_rtreport(t, RTM_OP_DELETE, r, nullptr, nullptr);
        rt_delete(t, r);
    }
}

static int rt_table_free_default(void*, rt* r) {
    net_replicate(&net_replication_ops::rt_detach, r, 0);
    rt_free(r);
    return 0;
}

void rt_table_free(rtb* t) {
    if (!(t->rtb_flags & RTBF_DELETED)) panic("rt_table_free not deleted");
    if (t->rtb_freeing) return;
    if (t->rtb_busy != 0) {
        t->rtb_flags |= RTBF_FREE_PENDING;
        return;
    }
    t->rtb_freeing = 1;
    if (rnh* nh = t->rtb_table_nh) {
        // A detached one is dead (a discard next hop) and no lookup follows it any more.
        if (nh->rnh_type == RNH_TABLE) rnh_as_table(nh)->rnht_table = nullptr;
        t->rtb_table_nh = nullptr;
        rnh_unref(nh);
    }
    if (t->rtb_ops != nullptr) {
        delete_routes(t);
        rt_table_delete_all_perm_nh(t);
        t->rtb_ops->rn_free(t, rt_table_free_default, t);
    } else {
        rt_table_delete_all_perm_nh(t);
    }
    rtb_update(RTM_OP_DELETE, t);
    local_release(t, true);
    rt_table_name_delete(t);
    lr_rtb_detach(t);
    free(t, M_RTABLE);
}

RtbHold::~RtbHold() {
    if (--t_->rtb_busy == 0 && (t_->rtb_flags & RTBF_FREE_PENDING)) {
        t_->rtb_flags &= ~RTBF_FREE_PENDING;
        rt_table_free(t_);
    }
}

int rt_table_unref(rtb* t) {
    if (t->rtb_refs != 0 || !(t->rtb_flags & RTBF_DELETED) || t->rtb_freeing) return EBUSY;
    if (rt_table_ops[t->rtb_af] == nullptr || rt_table_ops[t->rtb_af](t, RTB_OP_DELETE, 0, 0) != 0)
        return EOPNOTSUPP;
    rt_table_free(t);
    return 0;
}

// ---------------------------------------------------------------- reports

static int rt_table_report_add(void* arg, rt* r) {
    if (r->rt_type == RTTYPE_PERM || r->rt_keylen == 0)
        rts_rtreport(static_cast<rtb*>(arg), RTM_OP_ADD, r, nullptr, nullptr);
    return 0;
}

void rtb_update(int op, struct rtb* rtb) {
    if (rts_rtblisteners) rts_rtbreport(op, rtb);
    if (op == RTM_OP_ADD && rts_rtlisteners && rtb->rtb_ops != nullptr)
        rtb->rtb_ops->rn_walk(rtb, nullptr, RNW_ALL, 0, rt_table_report_add, rtb);
    switch (op) {
    case RTM_OP_ADD:
        net_replicate(&net_replication_ops::rtb_attach, rtb);
        break;
    case RTM_OP_CHANGE:
        net_replicate(&net_replication_ops::rtb_change, rtb);
        break;
    case RTM_OP_DELETE:
        RK_ASSERT(rtb->rtb_ifstate);
        net_replicate(&net_replication_ops::rtb_detach, rtb);
        break;
    }
}

int route_table_walk(route_table_walk_fn fn, int af, void* arg) {
    if (!af_ok(af)) return 0;
    rtb* t = rt_table_default[af];
    while (t != nullptr) {
        int rv = fn(arg, af, t);
        if (rv != 0) return rv;
        t = static_cast<rtb*>(ift_getnext(&rt_table_list[af], t->rtb_id, false));
    }
    return 0;
}

// ---------------------------------------------------------------- interface bindings

static void binding_release(rtb* t) {
    if (t->rtb_refs > 0) t->rtb_refs--;
    if (t->rtb_refs == 0 && (t->rtb_flags & RTBF_DELETED)) rt_table_unref(t);
}

void rt_table_if_unbind(u_int ifl) {
    SplGuard g(splnet);
    for (int af = 1; af < static_cast<int>(RT_MAX_AF); af++)
        if (ift_lookup(&rt_table_if[af], ifl) != nullptr) (void)rt_table_if_request(RTM_OP_DELETE, af, ifl, 0, nullptr, nullptr);
}

int rt_table_if_request(int op, int af, u_int ifl, u_int tableid, u_int* ifl_out, rtb** out) {
    if (!af_ok(af)) return ENOPROTOOPT;
    if (!ift_index_ok(ifl) || tableid > RTB_ID_BYNAME) return EINVAL;
    SplGuard g(splnet);
    if (out != nullptr) *out = nullptr;
    auto* bound = static_cast<rtb*>(ift_lookup(&rt_table_if[af], ifl));
    switch (op) {
    case RTM_OP_GETNEXT: {
        u_int next = ift_getnext_index(&rt_table_if[af], ifl);
        if (next == 0) return ENOENT;
        if (ifl_out != nullptr) *ifl_out = next;
        if (out != nullptr) *out = static_cast<rtb*>(ift_lookup(&rt_table_if[af], next));
        return 0;
    }
    case RTM_OP_ADD:
    case RTM_OP_CHANGE: {
        rtb* t = tableid == RTB_ID_BYNAME ? nullptr : rt_table_lookup(af, tableid);
        if (t == nullptr || (t->rtb_flags & RTBF_DELETED)) return EDESTADDRREQ;
        if (ifl_lookup(ifl) == nullptr) return ENOENT;
        int err = ift_insert(&rt_table_if[af], t, ifl);
        if (err != 0) return err;
        t->rtb_refs++;
        if (bound != nullptr) binding_release(bound);
        if (rts_ifrtblisteners) rts_ifrtbreport(bound != nullptr ? 2 : 1, af, ifl, t);
        if (out != nullptr) *out = t;
        return 0;
    }
    case RTM_OP_DELETE:
        if (bound != nullptr) {
            if (rts_ifrtblisteners) rts_ifrtbreport(3, af, ifl, bound);
            ift_remove(&rt_table_if[af], ifl);
            binding_release(bound);
        }
        return 0;
    case RTM_OP_GET:
        if (bound == nullptr) return ENOENT;
        if (out != nullptr) *out = bound;
        return 0;
    default:
        return 0;
    }
}

}  // namespace rk
