// Multicast options of internet sockets: the multicast interface, and the memberships a pcb
// holds, kept in socket-options buffers of member pointers. A socket holds at most
// IP_MAX_MEMBERSHIPS, so one program cannot exhaust the buffers by joining groups; and the
// last IN_GROUP_MEMBERS_RESERVED members are the superuser's, whoever holds the rest.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/route/route.h"
#include "netinet/mcast/in_mgroup.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/in_rtlookup.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip_input_impl.h"
#include "netinet/ip/ip_sockopt.h"

namespace rk {

struct ip_mbuf {
    uint16_t imb_slots;
    uint16_t imb_used;
    in_grentry* imb_member[IP_MEMBERS_PER_BUF];
};
static_assert(sizeof(ip_mbuf) <= MLEN);

static ip_mbuf* imb(mbuf* m) { return mtod<ip_mbuf*>(m); }

// The slot holding g, or null.
static in_grentry** membership(mbuf* list, const in_grentry* g) {
    for (mbuf* m = list; m != nullptr; m = m->m_next)
        for (int i = 0; i < imb(m)->imb_slots; i++)
            if (imb(m)->imb_member[i] == g && g != nullptr) return &imb(m)->imb_member[i];
    return nullptr;
}

static int memberships(mbuf* list) {
    int n = 0;
    for (mbuf* m = list; m != nullptr; m = m->m_next) n += imb(m)->imb_used;
    return n;
}

// A free slot, taking a new buffer at the head when every one is full.
static int free_slot(mbuf** list, in_grentry*** slot, mbuf** owner) {
    for (mbuf* m = *list; m != nullptr; m = m->m_next) {
        if (imb(m)->imb_used >= imb(m)->imb_slots) continue;
        for (int i = 0; i < imb(m)->imb_slots; i++)
            if (imb(m)->imb_member[i] == nullptr) {
                *slot = &imb(m)->imb_member[i];
                *owner = m;
                return 0;
            }
        panic("ip_setmoptions add group");
    }
    mbuf* m = m_get(M_DONTWAIT, MT_SOOPTS);
    if (m == nullptr) return ENOBUFS;
    memset(imb(m), 0, sizeof(ip_mbuf));
    imb(m)->imb_slots = IP_MEMBERS_PER_BUF;
    m->m_len = sizeof(ip_mbuf);
    m->m_next = *list;
    *list = m;
    *slot = &imb(m)->imb_member[0];
    *owner = m;
    return 0;
}

static mbuf* slot_owner(mbuf* list, in_grentry** slot) {
    for (mbuf* m = list; m != nullptr; m = m->m_next)
        if (slot >= imb(m)->imb_member && slot < imb(m)->imb_member + imb(m)->imb_slots) return m;
    return nullptr;
}

static int join(mbuf** list, uint32_t group, uint16_t unit, bool super) {
    in_grentry* g = in_findgroup(group, unit);
    if (g != nullptr && membership(*list, g) != nullptr) return EADDRINUSE;
    if (memberships(*list) >= IP_MAX_MEMBERSHIPS) return ENOBUFS;
    if (g == nullptr && !super && in_grentry_count() >= IN_MAX_GROUP_MEMBERS - IN_GROUP_MEMBERS_RESERVED)
        return ENOBUFS;
    in_grentry** slot;
    mbuf* owner;
    if (int err = free_slot(list, &slot, &owner); err != 0) return err;
    if (g != nullptr) in_grentry_ref(g);
    else if (int err = in_addgroup(group, unit, &g); err != 0) return err;
    *slot = g;
    imb(owner)->imb_used++;
    return 0;
}

static int leave(mbuf** list, uint32_t group, uint16_t unit) {
    in_grentry* g = in_findgroup(group, unit);
    in_grentry** slot = membership(*list, g);
    if (slot == nullptr) return EADDRNOTAVAIL;
    imb(slot_owner(*list, slot))->imb_used--;
    *slot = nullptr;
    in_remgroup(g);
    return 0;
}

// The unit of an interface address in the pcb's table: *local says whether the address is
// one of the router's own.
static int addr_unit(inpcb* inp, uint32_t a, uint16_t* unit, bool* local) {
    rtb* t = in_rtb_lookup(AF_INET, inp, 0, 0);
    rt* r = t != nullptr ? ip_rtmatch(IP_RTM_IF, a, 0, t) : nullptr;
    u_int found = r != nullptr ? r->rt_ifl : 0;
    // A router's own address whose host route names no unit: the unit that holds it.
    for (iff* f = nullptr; found == 0 && t != nullptr && (f = static_cast<iff*>(ift_getnext(&iftable[AF_INET], f != nullptr ? f->iff_ifl->ifl_index : 0, false))) != nullptr;)
        for (ifa* x = f->iff_addrs.first(); x != nullptr; x = iff_addr_list::next(x))
            if (in_ifa_addr(x) == a && in_iff_rtb(f) == t && f->iff_ifl != nullptr) found = f->iff_ifl->ifl_index;
    if (found == 0) return EADDRNOTAVAIL;
    *unit = static_cast<uint16_t>(found);
    *local = in_table_is_local(t, a);
    return 0;
}

static int group_unit(uint32_t group, u_int unit) {
    if (!IN_MULTICAST(ntohl(group))) return EINVAL;
    // Unit 0 means the default table's default multicast unit, which is not kept yet.
    if (unit == 0 || unit > 0xffff || iff_find_by_index(AF_INET, unit) == nullptr) return EADDRNOTAVAIL;
    return 0;
}

static int set_mcast_if(sockopt* sopt, inpcb* inp) {
    uint32_t a;
    if (int err = sooptcopyin(sopt, &a, sizeof a, sizeof a); err != 0) return err;
    if (a == INADDR_ANY) {
        inp->inp_ip.ip_mcast_addr = 0;
        inp->inp_ip.ip_bound_ifl = 0;
        return 0;
    }
    uint16_t unit;
    bool local;
    if (int err = addr_unit(inp, a, &unit, &local); err != 0) return err;
    inp->inp_ip.ip_mcast_addr = local ? a : 0;
    inp->inp_ip.ip_bound_ifl = unit;
    return 0;
}

static int set_mcast_ifl(sockopt* sopt, inpcb* inp) {
    uint32_t v[2];
    if (int err = sooptcopyin(sopt, v, sizeof v, sizeof v); err != 0) return err;
    if (v[1] != 0 && (v[1] > 0xffff || iff_find_by_index(AF_INET, v[1]) == nullptr)) return EADDRNOTAVAIL;
    if (v[1] != 0) {
        if (int err = ip_unit_allowed(inp->inp_socket, sopt, v[1]); err != 0) return err;
    }
    if (v[0] != INADDR_ANY && !in_table_is_local(in_rtb_lookup(AF_INET, inp, v[1], 0), v[0])) return EADDRNOTAVAIL;
    inp->inp_ip.ip_mcast_addr = v[0];
    inp->inp_ip.ip_bound_ifl = static_cast<uint16_t>(v[1]);
    return 0;
}

int ip_setmoptions(sockopt* sopt, inpcb* inp, mbuf** list) {
    int name = sopt->sopt_name;
    if (name == IP_MULTICAST_IF) return set_mcast_if(sopt, inp);
    if (name == IP_MULTICAST_IFL) return set_mcast_ifl(sopt, inp);
    if (name != IP_ADD_MEMBERSHIP && name != IP_DROP_MEMBERSHIP && name != IP_ADD_MEMBERSHIP_IFL &&
        name != IP_DROP_MEMBERSHIP_IFL)
        return EOPNOTSUPP;
    uint32_t v[2];
    if (int err = sooptcopyin(sopt, v, sizeof v, sizeof v); err != 0) return err;
    uint32_t group = v[0];
    u_int unit = v[1];
    if (name == IP_ADD_MEMBERSHIP || name == IP_DROP_MEMBERSHIP) {
        uint16_t u = 0;
        bool local;
        if (v[1] != INADDR_ANY) {
            if (int err = addr_unit(inp, v[1], &u, &local); err != 0) return err;
        }
        unit = u;
    }
    if (int err = group_unit(group, unit); err != 0) return err;
    bool add = name == IP_ADD_MEMBERSHIP || name == IP_ADD_MEMBERSHIP_IFL;
    if (!add) return leave(list, group, static_cast<uint16_t>(unit));
    return join(list, group, static_cast<uint16_t>(unit), ip_opt_suser(inp->inp_socket, sopt) == 0);
}

void ip_freemoptions(mbuf* list) {
    for (mbuf* m = list; m != nullptr; m = m->m_next)
        for (int i = 0; i < imb(m)->imb_slots; i++)
            if (imb(m)->imb_member[i] != nullptr) in_remgroup(imb(m)->imb_member[i]);
    if (list != nullptr) m_freem(list);
}

}  // namespace rk
