// ICMP: the router's error messages and answers, each through one token bucket, and received
// errors turned into notices for the transport protocols. Runs in the IP input handlers and
// the output paths; the bucket's words are plain variables updated there.
#include "netinet/icmp/ip_icmp.h"

#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/domain.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip_input_impl.h"

namespace rk {

struct icmpstat icmpstat;
int icmptokenrate = 1000;
int icmpbucketsize = 5;
int icmpmaskrepl = 0;
int icmpbmcastecho = 0;
icmp_bucket icmp_bucket_state;

static constexpr int64_t USEC = 1000000;

static int64_t uptime_usec() {
    timeval now;
    getmicrouptime(&now);
    return int64_t(now.tv_sec) * USEC + now.tv_usec;
}

static pid_t cur_pid() { return curproc != nullptr ? curproc->p_pid : 0; }

bool icmp_overrate() {
    if (icmptokenrate <= 0) {
        log(LOG_EMERG, "icmp.tokenrate: proc %d tried to use zero value, set default\n", cur_pid());
        icmptokenrate = 1000;
    }
    if (icmpbucketsize <= 0) {
        log(LOG_EMERG, "icmp.bucketsize: proc %d tried to use zero value, set default\n", cur_pid());
        icmpbucketsize = 5;
    }
    icmp_bucket& b = icmp_bucket_state;
    int64_t now = uptime_usec();
    int64_t cap = int64_t(icmptokenrate) * icmpbucketsize;
    if (b.stamp_usec == 0 && b.tokens == 0) {
        // The first use finds the bucket full, as a wall clock read from time 0 would: an
        // error in the first second of uptime is not suppressed.
        b.tokens = cap;
        b.stamp_usec = now;
    } else if (now < b.stamp_usec) {
        b.stamp_usec = now;  // a clock that went back refills from now on, never locks out
    } else if (int64_t e = (now - b.stamp_usec) / USEC; e > 0) {
        // Clamped before multiplying: a long silence fills the bucket, it cannot overflow it.
        b.tokens = e >= icmpbucketsize ? cap : b.tokens + e * icmptokenrate;
        if (b.tokens > cap) b.tokens = cap;
        b.stamp_usec = now;
    }
    if (b.tokens <= 0) return true;
    b.tokens--;
    return false;
}

uint32_t iptime() {
    timeval tv;
    microtime(&tv);
    uint32_t t = static_cast<uint32_t>((tv.tv_sec % (24 * 60 * 60)) * 1000 + tv.tv_usec / 1000);
    return htonl(t);
}

static const int mtutab[] = {65535, 32000, 17914, 8166, 4352, 2002, 1492, 1006, 508, 296, 68, 0};

int ip_next_mtu(int mtu, int dir) {
    int i = 0;
    while (mtutab[i] > mtu) i++;
    if (dir < 0) return i == 0 ? 0 : mtutab[i - 1];
    if (mtutab[i] == 0) return 0;
    if (mtutab[i] < mtu) return mtutab[i];
    return mtutab[i + 1];
}

bool in_table_is_local(rtb* t, uint32_t addr) {
    if (t == nullptr) return false;
    rt* r = ip_rtmatch(IP_RTM_ODD, addr, 0, t);
    if (r == nullptr || r->rt_keylen != 32) return false;
    rnh* nh = (r->rt_flags & RTF_PERPREFIX) ? rt_get_final_nexthop(r, 0) : r->rt_nh;
    return nh != nullptr && nh->rnh_type == RNH_LOCAL;
}

static bool table_has_primary(const rtb* t) {
    const auto* blk = static_cast<const in_rtb_block*>(t->rtb_family_area);
    return blk != nullptr && blk->irb_primary != 0;
}

// The ICMP type of an ICMP packet, or -1 when no ICMP byte is there.
static int icmp_type_of(const mbuf* n, int hlen) {
    uint8_t t;
    return m_copydata_checked(n, hlen, 1, reinterpret_cast<caddr_t>(&t)) == 0 ? t : -1;
}

static bool icmp_is_info(int t) {
    return t == ICMP_ECHOREPLY || t == ICMP_ECHO || t == ICMP_ROUTERADVERT || t == ICMP_ROUTERSOLICIT ||
           (t >= ICMP_TSTAMP && t <= ICMP_MASKREPLY);
}

static bool route_usable(const rt* r) {
    if (r == nullptr) return false;
    if (r->rt_type >= RTTYPE_IFDEST && r->rt_type <= RTTYPE_IFHOST_DOWN) return true;
    return r->rt_nh != nullptr && r->rt_nh->rnh_type >= RNH_UNICAST && r->rt_nh->rnh_type <= RNH_RESOLVE;
}

int icmp_error_optlen(const ip* h, uint32_t* first, const uint8_t** opt, rtb* t) {
    *first = h->ip_src.s_addr;
    *opt = nullptr;
    const auto* cp = reinterpret_cast<const uint8_t*>(h) + IP_HDRMIN;
    int cnt = ip_hlen(h) - IP_HDRMIN;
    while (cnt > 0) {
        uint8_t o = cp[0];
        if (o == IPOPT_EOL) break;
        int olen = 1;
        if (o != IPOPT_NOP) {
            if (cnt < 2 || cp[1] == 0 || cp[1] > cnt) break;
            olen = cp[1];
        }
        if ((o == IPOPT_LSRR || o == IPOPT_SSRR) && olen >= 7) {
            int ptr = cp[IPOPT_OFFSET];
            if (ptr > olen + 1) ptr &= ~3;
            if (ptr % 4 != 0 || ptr < 8) return 0;
            for (int p = ptr - 5; p >= 3; p -= 4) {
                uint32_t a;
                memcpy(&a, cp + p, 4);
                if (!in_table_is_local(t, a)) {
                    *first = a;
                    *opt = cp;
                    return ptr;
                }
            }
            return 0;
        }
        cp += olen;
        cnt -= olen;
    }
    return 0;
}

// Writes the reversed route of option o into the new header's option area; n bytes.
void icmp_error_optcopy(const ip* h, ip* nhp, int n, const uint8_t* o) {
    auto* dp = reinterpret_cast<uint8_t*>(nhp) + IP_HDRMIN;
    int ptr = o[IPOPT_OFFSET];
    if (ptr > o[IPOPT_OLEN] + 1) ptr &= ~3;
    dp[0] = IPOPT_NOP;
    dp[1] = o[0];
    dp[2] = static_cast<uint8_t>(n - 1);
    dp[3] = IPOPT_MINOFF;
    int w = 4;
    for (int p = ptr - 5; p >= 3 && w + 4 <= n; p -= 4, w += 4) memcpy(dp + w, o + p, 4);
    if (w + 4 <= n) memcpy(dp + w, &h->ip_src, 4);
    nhp->ip_vhl = ip_mkvhl(IP_HDRMIN + n);
}

void icmp_error(mbuf* n, int type, int code, uint32_t arg, int flags, const void* extra, int extralen) {
    if (type < 0 || type > ICMP_MAXTYPE) panic("icmp_error");
    auto done = [&] {
        if (!(flags & ICMP_ERR_KEEP)) m_freem(n);
    };
    const ip* oip = mtod<const ip*>(n);
    int ohl = ip_hlen(oip);
    u_int inifl = n->m_pkthdr.rcv_ifl;
    rtb* t = ip_in_table(iff_find_by_index(AF_INET, inifl));
    uint32_t src = ntohl(oip->ip_src.s_addr), dst = ntohl(oip->ip_dst.s_addr);
    if (t == nullptr || !table_has_primary(t) || (n->m_flags & M_BMCAST) || IN_MULTICAST(src) ||
        IN_MULTICAST(dst) || src == INADDR_BROADCAST || (ntohs(oip->ip_off) & IP_OFFMASK) != 0)
        return done();
    if (oip->ip_p == IPPROTO_ICMP) {
        int ot = icmp_type_of(n, ohl);
        if (ot < 0 || !icmp_is_info(ot)) {
            icmpstat.icps_oldicmp++;
            return done();
        }
    }
    bool local = in_table_is_local(t, oip->ip_dst.s_addr);
    if (!local && (flags & ICMP_ERR_IFLOCAL)) return done();
    if (icmp_overrate()) {
        icmpstat.icps_overrate++;
        return done();
    }
    icmpstat.icps_error++;
    uint32_t first = oip->ip_src.s_addr;
    const uint8_t* sropt = nullptr;
    int srlen = 0;
    if (ohl > IP_HDRMIN && type != ICMP_REDIRECT) {
        int ptr = icmp_error_optlen(oip, &first, &sropt, t);
        if (sropt != nullptr) srlen = ptr + 4;  // a no-op, the option head, the hops and the source
        if (srlen > IP_HDRMAX - IP_HDRMIN) {
            sropt = nullptr;
            srlen = 0;
            first = oip->ip_src.s_addr;
        }
    }
    int mode = type == ICMP_REDIRECT || (sropt != nullptr && sropt[0] == IPOPT_SSRR) ? IP_RTM_IF : IP_RTM_ODD;
    rt* route = ip_rtmatch(mode, first, inifl, t);
    if (!route_usable(route)) return done();
    if (extralen < 0 || extralen > 512) extralen = 0;
    int quoted = extra != nullptr ? 128 : ohl + 8;
    if (quoted > n->m_pkthdr.len) quoted = n->m_pkthdr.len;
    int total = IP_HDRMIN + srlen + ICMP_MINLEN + quoted + (extra != nullptr ? extralen : 0);
    mbuf* m = m_gethdr(M_DONTWAIT, MT_HEADER);
    if (m == nullptr) return done();
    if (!m_clget(m, M_DONTWAIT)) {
        m_freem(m);
        return done();
    }
    memset(m->m_data, 0, static_cast<size_t>(total));
    auto* nip = mtod<ip*>(m);
    auto* ic = reinterpret_cast<icmp_hdr*>(m->m_data + IP_HDRMIN + srlen);
    ic->icmp_type = static_cast<uint8_t>(type);
    ic->icmp_code = static_cast<uint8_t>(code);
    if (type == ICMP_REDIRECT) ic->icmp_void = arg;
    else if (type == ICMP_UNREACH && code == ICMP_UNREACH_NEEDFRAG) ic->icmp_nextmtu = htons(static_cast<uint16_t>(arg));
    else if (type == ICMP_PARAMPROB) ic->icmp_pptr = static_cast<uint8_t>(arg);
    caddr_t q = reinterpret_cast<caddr_t>(ic) + ICMP_MINLEN;
    if (m_copydata_checked(n, 0, quoted, q) != 0) {
        m_freem(m);
        return done();
    }
    if (extra != nullptr && extralen > 0) memcpy(q + quoted, extra, static_cast<size_t>(extralen));
    int icmplen = total - IP_HDRMIN - srlen;
    ic->icmp_cksum = htons(static_cast<uint16_t>(~ip_sum(ic, icmplen)));
    icmpstat.icps_outhist[type]++;
    nip->ip_vhl = ip_mkvhl(IP_HDRMIN);
    nip->ip_tos = oip->ip_tos;
    nip->ip_len = htons(static_cast<uint16_t>(total));
    nip->ip_off = htons(IP_DF);
    nip->ip_ttl = type == ICMP_REDIRECT ? 1 : IP_MAXTTL;
    nip->ip_p = IPPROTO_ICMP;
    if (sropt != nullptr) icmp_error_optcopy(oip, nip, srlen, sropt);
    rnh* via = route->rt_type >= RTTYPE_IFDEST && route->rt_type <= RTTYPE_IFHOST_DOWN && type != ICMP_TIMXCEED
                   ? route->rt_nh
                   : nullptr;
    nip->ip_src.s_addr = local ? oip->ip_dst.s_addr : in_primary(t, via, 0, inifl, 0);
    nip->ip_dst.s_addr = first;
    m->m_len = m->m_pkthdr.len = total;
    m->m_pkthdr.nh_index = static_cast<uint16_t>(inifl);
    m->m_pkthdr.rcv_ifl = 0;  // made here: a local destination takes its table's own unit
    done();
    (void)ip_output(m, t, route, 0, nullptr);
}

}  // namespace rk
