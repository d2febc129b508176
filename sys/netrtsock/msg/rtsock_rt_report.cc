// Reporters of route tables, routes and next hops: one message per change for the members
// of the group that would receive it. Called from the report fan-outs at splnet or above.
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netrtsock/core/rtsock_listen.h"
#include "net/net_notify.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {

int rts_nhreporter(void* cookie, int op, rnh* nh) {
    int af = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
    return rts_report_out(static_cast<rts_group*>(cookie), af, RTS_MSG_RNH, "rts_nhreporter", rts_rnhmlen(nh, 0),
                          [&](mbuf* m) { return rts_rnhmput(op, 0, nh, m, 0); });
}

int rts_rtreporter(void* cookie, rtb* t, int op, rt* r, rt*, const void* addr2v) {
    auto* addr2 = static_cast<const uint8_t*>(addr2v);
    int type = addr2 != nullptr ? RTS_MSG_RT2 : RTS_MSG_RT;
    return rts_report_out(static_cast<rts_group*>(cookie), t->rtb_af, type, "rts_rtreporter",
                          rts_rtmlen(r, addr2, 0),
                          [&](mbuf* m) { return rts_rtmput(op, 0, t->rtb_af, t->rtb_id, r, addr2, m, 0); });
}

static int rtif_reporter(void* cookie, rtb* t, int op, rt* r, rt* old) {
    return rts_rtreporter(cookie, t, op, r, old, nullptr);
}
static int rtc_reporter(void* cookie, rtb* t, int op, rt* r) { return rts_rtreporter(cookie, t, op, r, nullptr, nullptr); }

int rts_rtbreporter(void* cookie, int op, rtb* t) {
    return rts_report_out(static_cast<rts_group*>(cookie), t->rtb_af, RTS_MSG_RTB, "rts_rtbreporter",
                          rts_rtbmlen(t, 0), [&](mbuf* m) { return rts_rtbmput(op, 0, t, m, 0); });
}

int rts_group_nh(int rm, void* ck) { return rts_nhregister(rm, rts_nhreporter, ck); }
int rts_group_rt(int rm, void* ck) { return rts_rtregister(rm, rts_rtreporter, ck); }
int rts_group_rtif(int rm, void* ck) { return rts_rtifregister(rm, rtif_reporter, ck); }
int rts_group_rtc(int rm, void* ck) { return rts_rtcregister(rm, rtc_reporter, ck); }
int rts_group_rtb(int rm, void* ck) { return rts_rtbregister(rm, rts_rtbreporter, ck); }

}  // namespace rk
