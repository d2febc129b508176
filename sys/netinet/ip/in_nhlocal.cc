// The local next hops: one per address and route table, shared by every unit of the table
// that carries the address, each with its /32 route and a record on the table's local family
// so that the table-primary election sees addresses of every unit. Also the address
// requests of the loopback unit and of the ".local." units.
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/if_request.h"
#include "net/nexthop/rnh.h"
#include "net/route/patricia.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip_var.h"

namespace rk {

namespace {

struct in_localnh {
    rnh ln_nh;
    sockaddr_in ln_sin;   // the gateway form of the address
    uint32_t ln_uses;     // addresses of the table sharing it
    patricia_node ln_node;
    uint8_t ln_key[4];    // the address, network order: the tree's key follows the node
};
static_assert(offsetof(in_localnh, ln_nh) == 0);
static_assert(offsetof(in_localnh, ln_key) == offsetof(in_localnh, ln_node) + sizeof(patricia_node));

in_localnh* as_local(rnh* nh) { return reinterpret_cast<in_localnh*>(nh); }

patricia_root* local_tree(rtb* t) {
    patricia_root* root = &t->rtb_family_root;
    if (root->key_bytes == 0) patricia_root_init(root, false, 4, 0);
    return root;
}

iff* local_family(const rtb* t) {
    ifl* l = ifl_find(&ifd_local, t->rtb_id);
    return l != nullptr ? iff_find(l, AF_INET) : nullptr;
}

}  // namespace

int in_nhlocal(const uint8_t* addr, iff* f, rnh** out) {
    if (out == nullptr) return EINVAL;
    *out = nullptr;
    if (f == nullptr) return ENOENT;
    rtb* t = in_iff_rtb(f);
    if (t == nullptr) return ENOENT;
    patricia_root* root = local_tree(t);
    if (patricia_node* n = patricia_get(root, 4, addr)) {
        in_localnh* ln = PATRICIA_RECORD(n, in_localnh, ln_node);
        ln->ln_uses++;
        *out = &ln->ln_nh;
        return 0;
    }
    iff* local = local_family(t);
    if (local == nullptr) {
        log(LOG_ERR, "%s(): local iff not found for route table %u\n", "in_nhlocal", t->rtb_id);
        return ENOENT;
    }
    auto* ln = reinterpret_cast<in_localnh*>(rnh_alloc2(sizeof(in_localnh), 0, ifl_is_private(f->iff_ifl)));
    if (ln == nullptr) return ENOMEM;
    auto* rec = static_cast<ifa*>(malloc(sizeof(ifa), M_IFADDR, M_NOWAIT | M_ZERO));
    if (rec == nullptr) {
        rnh_free(&ln->ln_nh);
        return ENOMEM;
    }
    rnh* nh = &ln->ln_nh;
    ln->ln_sin.sin_len = sizeof(sockaddr_in);
    ln->ln_sin.sin_family = AF_INET;
    memcpy(&ln->ln_sin.sin_addr, addr, 4);
    memcpy(ln->ln_key, addr, 4);
    ln->ln_uses = 1;
    nh->rnh_type = RNH_LOCAL;
    nh->rnh_output = ip_input;
    nh->rnh_iff = local;
    nh->rnh_gateway = reinterpret_cast<const uint8_t*>(&ln->ln_sin);
    nh->rnh_ifa = rec;
    nh->rnh_tableid = t->rtb_id;
    rt* r = rt_add(t, 32, addr, 0, RTTYPE_IFDEST, 0, 0, nh, nullptr);
    if (r == nullptr) {
        free(rec, M_IFADDR);
        rnh_free(nh);
        return ENOMEM;
    }
    nh->rnh_rt = r;
    patricia_node_init_length(&ln->ln_node, 4);
    if (!patricia_add(root, &ln->ln_node)) panic("in_nhlocal: address already in the tree");
    rnh_attach(nh);
    rec->ifa_local = nh;
    rec->ifa_rtbid = t->rtb_id;
    (void)in_ifaadd(local, rec);
    ifal_attached(rec);
    *out = nh;
    return 0;
}

void in_nhfree(rnh* nh, iff*) {
    in_localnh* ln = as_local(nh);
    if (ln->ln_uses > 1) {
        ln->ln_uses--;
        return;
    }
    ifa* rec = nh->rnh_ifa;
    if (rec == nullptr || rec->ifa_local != nh) panic("in_nhfree()- ifa/rnh mismatch?");
    ifal_detaching(rec);
    rtb* t = rt_table_lookup(AF_INET, nh->rnh_tableid);
    RK_ASSERT(t != nullptr);
    if (!patricia_delete(local_tree(t), &ln->ln_node)) panic("in_nhfree not in tree");
    if (nh->rnh_rt != nullptr) rt_delete(t, nh->rnh_rt);
    nh->rnh_rt = nullptr;
    (void)in_ifadelete(rec->ifa_iff, rec);
    free(rec, M_IFADDR);
    nh->rnh_ifa = nullptr;
    rnh_detach(nh);
}

namespace {

struct Objects {
    u_int sublen, addrlen, brdlen;
    const uint8_t *sub, *addr, *brd;
};

Objects objects(const ifa_fields* q) {
    auto len = [&](int k) { return q->af_key[k].key != nullptr ? q->af_key[k].bits : 0u; };
    return {len(IFA_KEY_DEST), len(IFA_KEY_LOCAL), len(IFA_KEY_BROAD), q->af_key[IFA_KEY_DEST].key,
            q->af_key[IFA_KEY_LOCAL].key, q->af_key[IFA_KEY_BROAD].key};
}

int lookup(iff* f, int op, const Objects& o, ifa** out) {
    *out = op == RTM_OP_GET ? in_ifaget(f, o.sub, o.sublen, o.addr, o.addrlen)
                            : in_ifagetnext(f, o.sub, o.sublen, o.addr, o.addrlen);
    return *out != nullptr ? 0 : ENOENT;
}

}  // namespace

int in_ifalrequest(iff* f, int op, void* fields) {
    auto* q = static_cast<ifa_fields*>(fields);
    q->af_out = nullptr;
    if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) return EOPNOTSUPP;
    return lookup(f, op, objects(q), &q->af_out);
}

int in_loop_ifarequest(iff* f, int op, void* fields) {
    auto* q = static_cast<ifa_fields*>(fields);
    q->af_out = nullptr;
    if (f->iff_af != AF_INET && f->iff_af != AF_INET6) return EINVAL;
    Objects o = objects(q);
    // A loopback address has no subnet next hop: records are found by their address alone.
    const uint8_t* sub = o.sub;
    o.sub = nullptr;
    bool lookup_op = op == RTM_OP_GET || op == RTM_OP_GETNEXT;
    if (!lookup_op && (o.addr == nullptr || (sub != nullptr && o.sublen != o.addrlen) || o.brd != nullptr))
        return EINVAL;
    // The other family of the loopback keeps no addresses here: nothing to find or add.
    if (f->iff_af == AF_INET6) return op >= RTM_OP_ADD && op <= RTM_OP_GETNEXT ? ENOENT : EOPNOTSUPP;
    SplGuard g(splnet);
    switch (op) {
    case RTM_OP_ADD: {
        if (in_ifaget(f, o.sub, o.sublen, o.addr, o.addrlen) != nullptr) return EADDRINUSE;
        uint32_t broad, other;
        int err = in_chkaddrs(IN_IFCLASS_LOOP, nullptr, q->af_plen, o.sublen, sub, o.addrlen, o.addr, o.brdlen,
                              o.brd, &broad, &other);
        if (err != 0) return err;
        auto* a = static_cast<ifa*>(malloc(sizeof(ifa), M_IFADDR, M_NOWAIT | M_ZERO));
        if (a == nullptr) return ENOMEM;
        if ((err = in_nhlocal(o.addr, f, &a->ifa_local)) != 0) {
            free(a, M_IFADDR);
            return err;
        }
        a->ifa_flags = q->af_flags & IN_IFA_REQFLAGS;
        a->ifa_plen = q->af_plen;
        (void)in_ifaadd(f, a);
        q->af_out = a;
        return 0;
    }
    case RTM_OP_CHANGE: {
        ifa* a = in_ifaget(f, o.sub, o.sublen, o.addr, o.addrlen);
        if (a == nullptr) return ENOENT;
        uint16_t want = q->af_flags & IN_IFA_REQFLAGS;
        if ((a->ifa_flags & IN_IFA_REQFLAGS) != want) {
            a->ifa_flags = static_cast<uint16_t>((a->ifa_flags & ~IN_IFA_REQFLAGS) | want);
            (void)in_ifachangef(f, a);
            ifa_changed(a);
        }
        q->af_out = a;
        return 0;
    }
    case RTM_OP_DELETE: {
        ifa* a = in_ifaget(f, o.sub, o.sublen, o.addr, o.addrlen);
        if (a == nullptr) return ENOENT;
        (void)in_ifadelete(f, a);
        in_nhfree(a->ifa_local, f);
        free(a, M_IFADDR);
        return 0;
    }
    case RTM_OP_GET:
    case RTM_OP_GETNEXT:
        return lookup(f, op, o, &q->af_out);
    default:
        return EOPNOTSUPP;
    }
}

const iff_procs in_loop_procs = {nullptr, nullptr, nullptr, nullptr, in_loop_ifarequest, nullptr,
                                 nullptr, nullptr, nullptr};

}  // namespace rk
