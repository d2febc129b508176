// The read-only node net.routetable: route tables and their routes (and interfaces) dumped
// as the routing socket's own messages. The walks run at splnet in the reading process.
#include "kern/af.h"
#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netrtsock/msg/rtsock_rtmsg.h"
#include "netrtsock/core/rtsock_sysctl.h"

namespace rk {

constexpr int RTS_TMEM_START = 256;
constexpr uint32_t RTS_DUMP_TABLES = 0x2000;
constexpr uint32_t RTS_DUMP_PLAIN = 0x80, RTS_DUMP_T9 = 0x100, RTS_DUMP_HIGH = 0x200, RTS_DUMP_MCAST = 0x400;
constexpr u_int RTS_DUMP_MAX_AF = 45;

int sysctl_grow_tmem(rts_walkarg* w, int need) {
    int size = w->w_size != 0 ? w->w_size * 2 : RTS_TMEM_START;
    while (size < need) size *= 2;
    if (w->w_buf != nullptr) free(w->w_buf, M_SYSCTL);
    w->w_buf = static_cast<char*>(malloc(static_cast<u_long>(size), M_SYSCTL, M_NOWAIT));
    w->w_size = w->w_buf != nullptr ? size : 0;
    if (w->w_buf != nullptr) return 0;
    w->w_error = ENOBUFS;
    return 1;
}

// One message into the working buffer and out to the reader; its error, also recorded.
template <typename Put>
static int dump_out(rts_walkarg* w, const char* writer, int len, Put put) {
    if (w->w_size < len && sysctl_grow_tmem(w, len) != 0) return w->w_error;
    mbuf* m = rts_build(writer, len, nullptr, put);
    if (m == nullptr) return w->w_error = ENOBUFS;
    m_copydata(m, 0, len, w->w_buf);
    m_freem(m);
    return w->w_error = SYSCTL_OUT(w->w_req, w->w_buf, static_cast<size_t>(len));
}

static uint32_t route_class(const rt* r) {
    if (r->rt_type == RTTYPE_IFHOST) return RTS_DUMP_T9;
    if (r->rt_nh != nullptr && r->rt_nh->rnh_type == RNH_MGROUP) return RTS_DUMP_MCAST;
    return r->rt_type <= 12 ? RTS_DUMP_PLAIN : RTS_DUMP_HIGH;
}

int sysctl_dumpentry(void* arg, rt* head) {
    auto* w = static_cast<rts_walkarg*>(arg);
    for (rt* r = head; r != nullptr && w->w_error == 0; r = r->rt_next) {
        if (!(route_class(r) & w->w_flags)) continue;
        uint32_t seq = ++w->w_count;
        (void)dump_out(w, "sysctl_dumpentry", rts_rtmlen(r, nullptr, 0), [&](mbuf* m) {
            return rts_rtmput(RTM_OP_GET, seq, w->w_af, w->w_index, r, nullptr, m, 0);
        });
    }
    return w->w_error;
}

static void walk_routes(rts_walkarg* w, rtb* t) { t->rtb_ops->rn_walk(t, nullptr, RNW_HEADS, 0, sysctl_dumpentry, w); }

int sysctl_dumprtb(void* arg, int, rtb* t) {
    auto* w = static_cast<rts_walkarg*>(arg);
    if (w->w_error != 0) return w->w_error;
    if (w->w_flags & RTS_DUMP_TABLES) {
        uint32_t seq = ++w->w_count;
        int len = rts_rtbmlen(t, 0);
        if (w->w_size < len && sysctl_grow_tmem(w, len) != 0) return ENOMEM;
        if (int error = dump_out(w, "sysctl_dumprtb", len, [&](mbuf* m) { return rts_rtbmput(RTM_OP_GET, seq, t, m, 0); }))
            return error;
    }
    w->w_index = t->rtb_id;
    if ((w->w_flags & RTS_DUMP_PLAIN) && !(t->rtb_flags & RTBF_DELETED)) walk_routes(w, t);
    return 0;
}

static int dump_one_table(rts_walkarg* w, const int* name, u_int namelen) {
    if (w->w_af < 1 || w->w_af > RTS_DUMP_MAX_AF) return ENOPROTOOPT;
    w->w_flags = static_cast<uint32_t>(name[3]) & 0xf80;
    if (w->w_flags == 0) w->w_flags = 0xf80;
    if (namelen == 5) {
        if (static_cast<u_int>(name[4]) > 0xfffe) return EINVAL;
        w->w_index = static_cast<uint16_t>(name[4]);
    }
    rtb* t = rt_table_lookup(w->w_af, w->w_index);
    if (t == nullptr) return ENOENT;
    walk_routes(w, t);
    return w->w_error;
}

static int sysctl_rtsock(SYSCTL_HANDLER_ARGS) {
    const auto* name = static_cast<const int*>(arg1);
    auto namelen = static_cast<u_int>(arg2);
    if (req->newptr != nullptr) return EPERM;
    if (namelen != 4 && namelen != 5) return EINVAL;
    rts_walkarg w = {};
    w.w_af = static_cast<u_int>(name[1]);
    w.w_req = req;
    w.w_size = RTS_TMEM_START;
    w.w_buf = static_cast<char*>(malloc(RTS_TMEM_START, M_SYSCTL, M_WAITOK));
    if (w.w_buf == nullptr) return ENOMEM;
    int error;
    {
        SplGuard g(splnet);
        switch (name[2]) {
        case RTS_DUMP_ROUTES: error = dump_one_table(&w, name, namelen); break;
        case RTS_DUMP_IFS:
            w.w_flags = static_cast<uint32_t>(name[3]) & 0x3f;
            if (w.w_flags == 0) w.w_flags = 15;
            error = sysctl_dumpifs(&w);
            break;
        case RTS_DUMP_RTBS:
            if (w.w_af < 1 || w.w_af > RTS_DUMP_MAX_AF) {
                error = ENOPROTOOPT;
                break;
            }
            w.w_flags = static_cast<uint32_t>(name[3]) & 0x6f80;
            if (w.w_flags == 0) w.w_flags = 0x6000;
            error = route_table_walk(sysctl_dumprtb, static_cast<int>(w.w_af), &w);
            break;
        default: error = EOPNOTSUPP; break;
        }
    }
    if (w.w_buf != nullptr) free(w.w_buf, M_SYSCTL);
    return error;
}
SYSCTL_NODE(_net, AF_ROUTE, routetable, CTLFLAG_RD, sysctl_rtsock);

}  // namespace rk
