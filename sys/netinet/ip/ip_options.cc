// Options of received packets (those the option queue hands over): record route, timestamps,
// source routes and router alert, answered with ICMP when malformed; then the packet goes to
// its next hop, or to local delivery for a router alert a raw socket asked for.
#include "ipc/mbuf/mbuf.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_var.h"
#include "netinet/icmp/ip_icmp.h"
#include "netinet/ip/ip_input_impl.h"

namespace rk {

int ip_dosourceroute = 1;
int ip_acceptsourceroute = 1;

static uint32_t primary_of(rtb* t, rnh* nh) { return in_primary(t, nh, 0, 0, 0); }
uint32_t (*ip_opt_primary)(rtb* t, rnh* nh) = primary_of;
rt* (*ip_opt_rtmatch)(int mode, uint32_t dst, u_int ifl, rtb* t) = ip_rtmatch;
bool (*ip_opt_islocal)(rtb* t, uint32_t addr) = in_table_is_local;

static bool nh_is_local_kind(const rnh* nh) { return nh->rnh_type >= RNH_LOCAL && nh->rnh_type <= RNH_MDISCARD; }

rtb* ip_nh_table(const rnh* nh) {
    rtb* t = nh->rnh_iff != nullptr ? ip_in_table(nh->rnh_iff) : nullptr;
    return t != nullptr ? t : rt_table_lookup(AF_INET, nh->rnh_tableid);
}

// The address a source-route slot records for a hop leaving through nh.
static uint32_t slot_address(const rnh* nh, const ip* h) {
    if (nh->rnh_type == RNH_LOCAL) return h->ip_dst.s_addr;
    if (nh->rnh_ifa != nullptr) return in_ifa_addr(nh->rnh_ifa);
    if (nh->rnh_iff != nullptr && !nh->rnh_iff->iff_addrs.empty()) return in_ifa_addr(nh->rnh_iff->iff_addrs.first());
    return h->ip_dst.s_addr;
}

// Walks the hops of a source route addressed to the router; false on a source-route failure.
static bool walk_source_route(uint8_t* o, int optlen, bool strict, ip* h, rtb* t, rnh** nhp) {
    rnh* nh = *nhp;
    for (;;) {
        int p = o[IPOPT_OFFSET] - 1;
        if (p + 4 > optlen) break;
        uint32_t a;
        memcpy(&a, o + p, 4);
        if (!strict && IN_MULTICAST(ntohl(a))) return false;
        rt* r = ip_opt_rtmatch(strict ? IP_RTM_IF : IP_RTM_ODD, a, 0, t);
        rnh* next = r != nullptr ? ((r->rt_flags & RTF_PERPREFIX) ? rt_get_final_nexthop(r, 0) : r->rt_nh) : nullptr;
        if (next == nullptr || (next->rnh_type >= RNH_RECEIVE && next->rnh_type <= RNH_MDISCARD)) return false;
        h->ip_dst.s_addr = a;
        uint32_t rec = slot_address(next, h);
        if (next->rnh_type == RNH_LOCAL) rec = a;
        memcpy(o + p, &rec, 4);
        o[IPOPT_OFFSET] = static_cast<uint8_t>(o[IPOPT_OFFSET] + 4);
        nh = next;
        if (nh->rnh_type != RNH_LOCAL) break;
    }
    *nhp = nh;
    return !(nh_is_local_kind(nh) && !ip_acceptsourceroute);
}

int ip_opt_walk(rnh** nhp, mbuf* m, ip_optres* res) {
    ip* h = mtod<ip*>(m);
    uint8_t* cp = reinterpret_cast<uint8_t*>(h) + IP_HDRMIN;
    int cnt = ip_hlen(h) - IP_HDRMIN;
    rtb* t = ip_nh_table(*nhp);
    uint32_t seen = 0;
    bool passing = false;
    *res = {};
    auto fail = [&](int type, int code, int ptr) {
        res->type = type;
        res->code = code;
        res->ptr = ptr;
        return -1;
    };
    auto param = [&](int ptr) { return fail(ICMP_PARAMPROB, ICMP_PARAMPROB_OPTION, ptr); };
    auto srfail = [&] { return fail(ICMP_UNREACH, ICMP_UNREACH_SRCFAIL, 0); };
    for (int off = 0, optlen; off < cnt; off += optlen) {
        uint8_t* o = cp + off;
        int base = IP_HDRMIN + off;
        if (o[0] == IPOPT_EOL) break;
        if (o[0] == IPOPT_NOP) {
            optlen = 1;
            continue;
        }
        if (cnt - off < 2 || o[1] == 0 || o[1] > cnt - off) return param(base + 1);
        optlen = o[1];
        uint32_t bit = 1u << (o[0] & 31);
        bool again = (seen & bit) != 0;
        switch (o[0]) {
        case IPOPT_RR: {
            if (again) return param(base);
            seen |= bit;
            if (optlen < 3 || o[2] <= 3) return param(base + 2);
            int p = o[2] - 1;
            if (p >= optlen) break;  // full: passes unchanged
            if (p + 4 > optlen) return param(base + 2);
            uint32_t a = ip_opt_primary(t, *nhp);
            memcpy(o + p, &a, 4);
            o[2] = static_cast<uint8_t>(o[2] + 4);
            res->modified = true;
            ipstat.ips_rr++;
            break;
        }
        case IPOPT_TS: {
            if (again) return param(base);
            seen |= bit;
            if (optlen < 4 || o[2] <= 4) return param(base + 2);
            int p = o[2] - 1;
            int flag = o[3] & 0x0f, oflw = o[3] >> 4;
            bool full = p >= optlen;
            if ((flag == IPOPT_TS_TSONLY || flag == IPOPT_TS_TSANDADDR) && full) {
                if (++oflw > 15) return param(base + 3);
                o[3] = static_cast<uint8_t>(oflw << 4 | flag);
                res->modified = true;
                if (flag == IPOPT_TS_TSONLY) ipstat.ips_ts++;
                break;
            }
            if (flag == IPOPT_TS_TSONLY) {
                if (p + 4 > optlen) return param(base + 2);
                uint32_t now = iptime();
                memcpy(o + p, &now, 4);
                o[2] = static_cast<uint8_t>(o[2] + 4);
                ipstat.ips_ts++;
            } else if (flag == IPOPT_TS_TSANDADDR) {
                if (p + 8 > optlen) return param(base + 2);
                uint32_t a = ip_opt_primary(t, *nhp), now = iptime();
                memcpy(o + p, &a, 4);
                memcpy(o + p + 4, &now, 4);
                o[2] = static_cast<uint8_t>(o[2] + 8);
                ipstat.ips_tsaddr++;
            } else if (flag == IPOPT_TS_PRESPEC) {
                for (; p < optlen; p += 8) {
                    if (p + 8 > optlen) return param(base + 2);
                    uint32_t a;
                    memcpy(&a, o + p, 4);
                    if (!ip_opt_islocal(t, a)) break;
                    uint32_t now = iptime();
                    memcpy(o + p + 4, &now, 4);
                    o[2] = static_cast<uint8_t>(o[2] + 8);
                }
                ipstat.ips_tsprespec++;
            } else {
                return param(base + 3);
            }
            res->modified = true;
            break;
        }
        case IPOPT_LSRR:
        case IPOPT_SSRR: {
            bool strict = o[0] == IPOPT_SSRR;
            bool any_sr = (seen & ((1u << (IPOPT_LSRR & 31)) | (1u << (IPOPT_SSRR & 31)))) != 0;
            if (!strict && !nh_is_local_kind(*nhp) && !any_sr && !IN_MULTICAST(ntohl(h->ip_dst.s_addr))) {
                seen |= bit;  // only passing through this router
                passing = true;
                break;
            }
            if (strict && ((*nhp)->rnh_type != RNH_LOCAL || !ip_dosourceroute)) return srfail();
            if (any_sr) return param(base);
            seen |= bit;
            if (!strict && (!ip_dosourceroute || (*nhp)->rnh_type != RNH_LOCAL)) return srfail();
            if (optlen < 3 || o[2] <= 3) return param(base + 2);
            res->modified = true;
            if (!walk_source_route(o, optlen, strict, h, t, nhp)) return srfail();
            if (strict) ipstat.ips_ssrr++;
            else ipstat.ips_lsrr++;
            break;
        }
        case IPOPT_RA: {
            if (optlen != 4) return param(base + 1);
            if (o[2] == 0 && o[3] == 0 && ip_recv_all[h->ip_p] != 0) res->local = true;
            ipstat.ips_ra++;
            break;
        }
        default:
            break;
        }
    }
    (void)passing;
    return 0;
}

void ip_dooptions(rnh* nh, mbuf* m, int flags) {
    ip_optres res;
    int err = ip_opt_walk(&nh, m, &res);
    ip* h = mtod<ip*>(m);
    if (res.modified) ip_set_sum(h, ip_hlen(h));
    if (err != 0) {
        ipstat.ips_badoptions++;
        icmp_error(m, res.type, res.code, static_cast<uint32_t>(res.ptr), 0, nullptr, 0);
        return;
    }
    ipstat.ips_optprocessed++;
    m->m_flags = static_cast<uint16_t>(m->m_flags | ip_input_optbits(mtod<uint8_t*>(m) + IP_HDRMIN, ip_hlen(h) - IP_HDRMIN));
    SplGuard g(splnet);
    if (res.local) {
        rtb* t = ip_in_table(iff_find_by_index(AF_INET, m->m_pkthdr.rcv_ifl));
        rnh* recv = t != nullptr ? t->rtb_perm[RTB_PERM_RECEIVE] : nullptr;
        if (recv == nullptr) {
            m_freem(m);
            return;
        }
        (void)ip_input(recv, m, flags);
        return;
    }
    (void)ip_nh_send(nh, m, flags);
}

}  // namespace rk
