// Listener-group fan-out (stand-in until the routing socket lands: the reporters that build
// and queue messages register here).
#include "netrtsock/rtsock_report.h"

#include "netrtsock/rtsock.h"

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

int rts_nhlisteners, rts_rtlisteners, rts_rtblisteners, rts_rtclisteners, rts_rtiflisteners,
    rts_ifrtblisteners, rts_ifdlisteners, rts_ifllisteners, rts_ifflisteners, rts_ifalisteners,
    rts_iffllisteners, rts_ifallisteners, rts_ifdalmlisteners, rts_ifvclisteners, rts_ifvplisteners,
    rts_ifmmlisteners;
int rts_noredirects;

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
    rtcb* saved = current_rtcb;
    current_rtcb = nullptr;
    int rv = rts_iflreport(op, l, mask);
    current_rtcb = saved;
    return rv;
}
int rts_iffreport(int op, iff* f) { return fan_out(rts_iffreporters, rts_ifflisteners, op, f); }
int rts_iff_kern_report(int op, iff* f) {
    rtcb* saved = current_rtcb;
    current_rtcb = nullptr;
    int rv = rts_iffreport(op, f);
    current_rtcb = saved;
    return rv;
}
int rts_ifareport(int op, ifa* a) { return fan_out(rts_ifareporters, rts_ifalisteners, op, a); }
int rts_ifflreport(int op, iff* f) {
    return fan_out(rts_ifflreporters, rts_iffllisteners, op, f);
}
int rts_ifalreport(int op, ifa* a) {
    return fan_out(rts_ifalreporters, rts_ifallisteners, op, a);
}

int rts_ifdalmreport(int op, ifd* d, uint32_t word, uint32_t mask, uint32_t extra) {
    return fan_out(rts_ifdalmreporters, rts_ifdalmlisteners, op, d, word, mask, extra);
}

int rts_ifvcreport(int op, ifvc* vc, int arg) {
    return fan_out(rts_ifvcreporters, rts_ifvclisteners, op, vc, arg);
}
int rts_ifvpreport(int op, ifvp* vp, int arg) {
    return fan_out(rts_ifvpreporters, rts_ifvplisteners, op, vp, arg);
}
int rts_ifmmreport(int op, u_int ifl, u_int keybits, const uint8_t* key) {
    return fan_out(rts_ifmmreporters, rts_ifmmlisteners, op, ifl, keybits, key);
}

}  // namespace rk
