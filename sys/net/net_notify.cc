// Reporter registration of each message family: up to eight {reporter, cookie} pairs,
// registered by a listener group while it has members; a report calls them in slot order.
// Registration runs at splnet. The replication table is registered once, at start-up.
#include "net/net_notify.h"

#include "kern/spl.h"
#include "net/net_request.h"

namespace rk {

rts_reporter<rts_nh_fn> rts_nhreporters[RTS_MAX_REPORTERS];
rts_reporter<rts_rt_fn> rts_rtreporters[RTS_MAX_REPORTERS];
rts_reporter<rts_rtb_fn> rts_rtbreporters[RTS_MAX_REPORTERS];
rts_reporter<rts_rtc_fn> rts_rtcreporters[RTS_MAX_REPORTERS];
rts_reporter<rts_rtif_fn> rts_rtifreporters[RTS_MAX_REPORTERS];
rts_reporter<rts_ifrtb_fn> rts_ifrtbreporters[RTS_MAX_REPORTERS];
rts_reporter<rts_ifd_fn> rts_ifdreporters[RTS_MAX_REPORTERS];
rts_reporter<rts_ifl_fn> rts_iflreporters[RTS_MAX_REPORTERS];
rts_reporter<rts_iff_fn> rts_iffreporters[RTS_MAX_REPORTERS];
rts_reporter<rts_ifa_fn> rts_ifareporters[RTS_MAX_REPORTERS];
rts_reporter<rts_iff_fn> rts_ifflreporters[RTS_MAX_REPORTERS];
rts_reporter<rts_ifa_fn> rts_ifalreporters[RTS_MAX_REPORTERS];
rts_reporter<rts_ifdalm_fn> rts_ifdalmreporters[RTS_MAX_REPORTERS];
rts_reporter<rts_ifvc_fn> rts_ifvcreporters[RTS_MAX_REPORTERS];
rts_reporter<rts_ifvp_fn> rts_ifvpreporters[RTS_MAX_REPORTERS];
rts_reporter<rts_ifmm_fn> rts_ifmmreporters[RTS_MAX_REPORTERS];
rts_reporter<rts_mgr_fn> rts_mgrreporters[RTS_MAX_REPORTERS];

int rts_nhlisteners, rts_rtlisteners, rts_rtblisteners, rts_rtclisteners, rts_rtiflisteners,
    rts_ifrtblisteners, rts_ifdlisteners, rts_ifllisteners, rts_ifflisteners, rts_ifalisteners,
    rts_iffllisteners, rts_ifallisteners, rts_ifdalmlisteners, rts_ifvclisteners, rts_ifvplisteners,
    rts_ifmmlisteners, rts_mgrlisteners;
int rts_noredirects;
void (*rts_ifmmregister_callback)(int remove);
const net_replication_ops* net_replication;

void net_replication_register(const net_replication_ops* ops) { net_replication = ops; }

int rts_nhregister(int rm, rts_nh_fn fn, void* ck) { return rts_reporter_reg(rts_nhreporters, &rts_nhlisteners, rm, fn, ck); }
int rts_rtregister(int rm, rts_rt_fn fn, void* ck) { return rts_reporter_reg(rts_rtreporters, &rts_rtlisteners, rm, fn, ck); }
int rts_rtbregister(int rm, rts_rtb_fn fn, void* ck) { return rts_reporter_reg(rts_rtbreporters, &rts_rtblisteners, rm, fn, ck); }
int rts_rtcregister(int rm, rts_rtc_fn fn, void* ck) { return rts_reporter_reg(rts_rtcreporters, &rts_rtclisteners, rm, fn, ck); }
int rts_rtifregister(int rm, rts_rtif_fn fn, void* ck) {
    return rts_reporter_reg(rts_rtifreporters, &rts_rtiflisteners, rm, fn, ck);
}
int rts_ifrtbregister(int rm, rts_ifrtb_fn fn, void* ck) {
    return rts_reporter_reg(rts_ifrtbreporters, &rts_ifrtblisteners, rm, fn, ck);
}
int rts_ifdregister(int rm, rts_ifd_fn fn, void* ck) { return rts_reporter_reg(rts_ifdreporters, &rts_ifdlisteners, rm, fn, ck); }
int rts_iflregister(int rm, rts_ifl_fn fn, void* ck) { return rts_reporter_reg(rts_iflreporters, &rts_ifllisteners, rm, fn, ck); }
int rts_iffregister(int rm, rts_iff_fn fn, void* ck) { return rts_reporter_reg(rts_iffreporters, &rts_ifflisteners, rm, fn, ck); }
int rts_ifaregister(int rm, rts_ifa_fn fn, void* ck) { return rts_reporter_reg(rts_ifareporters, &rts_ifalisteners, rm, fn, ck); }
int rts_ifflocalregister(int rm, rts_iff_fn fn, void* ck) {
    return rts_reporter_reg(rts_ifflreporters, &rts_iffllisteners, rm, fn, ck);
}
int rts_ifalocalregister(int rm, rts_ifa_fn fn, void* ck) {
    return rts_reporter_reg(rts_ifalreporters, &rts_ifallisteners, rm, fn, ck);
}
int rts_ifdalmregister(int rm, rts_ifdalm_fn fn, void* ck) {
    return rts_reporter_reg(rts_ifdalmreporters, &rts_ifdalmlisteners, rm, fn, ck);
}
int rts_ifvcregister(int rm, rts_ifvc_fn fn, void* ck) {
    return rts_reporter_reg(rts_ifvcreporters, &rts_ifvclisteners, rm, fn, ck);
}
int rts_ifvpregister(int rm, rts_ifvp_fn fn, void* ck) {
    return rts_reporter_reg(rts_ifvpreporters, &rts_ifvplisteners, rm, fn, ck);
}
int rts_ifmmregister(int rm, rts_ifmm_fn fn, void* ck) {
    int done = rts_reporter_reg(rts_ifmmreporters, &rts_ifmmlisteners, rm, fn, ck);
    if (done && rts_ifmmregister_callback != nullptr) rts_ifmmregister_callback(rm);
    return done;
}
int rts_mgrregister(int rm, rts_mgr_fn fn, void* ck) {
    return rts_reporter_reg(rts_mgrreporters, &rts_mgrlisteners, rm, fn, ck);
}

// Calls the first `n` reporters of a table; the result is the last reporter's.
template <typename Fn, typename... Args>
static int fan_out(rts_reporter<Fn>* tab, int n, Args... args) {
    int rv = 0;
    for (int i = 0; i < n && i < RTS_MAX_REPORTERS; i++)
        if (tab[i].fn != nullptr) rv = tab[i].fn(tab[i].cookie, args...);
    return rv;
}

int rts_nhreport(int op, rnh* nh) { return fan_out(rts_nhreporters, rts_nhlisteners, op, nh); }
int rts_rtreport(rtb* t, int op, rt* r, rt* old, const void* sender) {
    return fan_out(rts_rtreporters, rts_rtlisteners, t, op, r, old, sender);
}
int rts_rtbreport(int op, rtb* t) { return fan_out(rts_rtbreporters, rts_rtblisteners, op, t); }
int rts_rtcreport(rtb* t, int op, rt* clone) {
    return fan_out(rts_rtcreporters, rts_rtclisteners, t, op, clone);
}
int rts_rtifreport(rtb* t, int op, rt* r, rt* old) {
    return fan_out(rts_rtifreporters, rts_rtiflisteners, t, op, r, old);
}
int rts_ifrtbreport(int op, int af, u_int ifl, rtb* t) {
    return fan_out(rts_ifrtbreporters, rts_ifrtblisteners, op, af, ifl, t);
}
int rts_ifdreport(int op, ifd* d, uint32_t mask) {
    return fan_out(rts_ifdreporters, rts_ifdlisteners, op, d, mask);
}
int rts_iflreport(int op, ifl* l, uint32_t mask) {
    return fan_out(rts_iflreporters, rts_ifllisteners, op, l, mask);
}
int rts_ifl_kern_report(int op, ifl* l, uint32_t mask) {
    NetKernelRequestScope kernel;
    return rts_iflreport(op, l, mask);
}
int rts_iffreport(int op, iff* f) { return fan_out(rts_iffreporters, rts_ifflisteners, op, f); }
int rts_iff_kern_report(int op, iff* f) {
    NetKernelRequestScope kernel;
    return rts_iffreport(op, f);
}
int rts_ifareport(int op, ifa* a) { return fan_out(rts_ifareporters, rts_ifalisteners, op, a); }
int rts_ifflreport(int op, iff* f) {
    return fan_out(rts_ifflreporters, rts_iffllisteners, op, f);
}
int rts_ifalreport(int op, ifa* a) {
    return fan_out(rts_ifalreporters, rts_ifallisteners, op, a);
}

int rts_ifdalmreport(int op, ifd* d, uint32_t word, uint32_t mask, uint32_t extra) {
    if (op != RTM_OP_CHANGE) return 0;
    return fan_out(rts_ifdalmreporters, rts_ifdalmlisteners, op, d, word, mask, extra);
}

int rts_ifvcreport(int op, ifvc* vc, int arg) {
    return fan_out(rts_ifvcreporters, rts_ifvclisteners, op, vc, arg);
}
int rts_ifvpreport(int op, ifvp* vp, int arg) {
    return fan_out(rts_ifvpreporters, rts_ifvplisteners, op, vp, arg);
}
int rts_ifmmreport(int op, int af, u_int ifl, u_int keybits, const uint8_t* key) {
    return fan_out(rts_ifmmreporters, rts_ifmmlisteners, op, af, ifl, keybits, key);
}
int rts_mgrreport(int op, int af, rt* group) {
    if (group == nullptr) return 0;
    return fan_out(rts_mgrreporters, rts_mgrlisteners, op, af, group);
}

}  // namespace rk
