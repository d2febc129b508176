// The network layer's notification interface. Reporters: per message family eight
// {reporter, cookie} slots, of which the first `listeners` are in use, filled by the routing
// socket's listener groups; the network code tests the count before it reports.
// Replication: one table of attach/change/detach hooks, registered by the replication queue
// at start-up. With nothing registered every report and replication call does nothing.
#pragma once

#include "kern/spl.h"
#include "kern/types.h"
#include "net/route/rtm_op.h"

namespace rk {

struct rnh;
struct rt;
struct rtb;
struct ifd;
struct ifl;
struct iff;
struct ifa;
struct ifvc;
struct ifvp;
struct rxlabel;
struct dfw_filter;

constexpr int RTS_MAX_REPORTERS = 8;

template <typename Fn>
struct rts_reporter {
    Fn fn;
    void* cookie;
};

// Adds {fn, cookie} or removes the first slot holding exactly that pair; 1 when done.
template <typename Fn>
int rts_reporter_reg(rts_reporter<Fn>* tab, int* count, int remove, Fn fn, void* cookie) {
    SplGuard g(splnet);
    if (!remove) {
        if (*count >= RTS_MAX_REPORTERS) return 0;
        tab[(*count)++] = {fn, cookie};
        return 1;
    }
    for (int i = 0; i < *count; i++) {
        if (tab[i].fn != fn || tab[i].cookie != cookie) continue;
        for (int j = i; j + 1 < *count; j++) tab[j] = tab[j + 1];
        tab[--*count] = {};
        return 1;
    }
    return 0;
}

using rts_nh_fn = int (*)(void* cookie, int op, rnh* nh);
using rts_rt_fn = int (*)(void* cookie, rtb* table, int op, rt* r, rt* old, const void* sender);
using rts_rtb_fn = int (*)(void* cookie, int op, rtb* table);
using rts_rtc_fn = int (*)(void* cookie, rtb* table, int op, rt* clone);
using rts_rtif_fn = int (*)(void* cookie, rtb* table, int op, rt* r, rt* old);
using rts_ifrtb_fn = int (*)(void* cookie, int op, int af, u_int ifl, rtb* table);
using rts_ifd_fn = int (*)(void* cookie, int op, ifd* d, uint32_t mask);
using rts_ifl_fn = int (*)(void* cookie, int op, ifl* l, uint32_t mask);
using rts_iff_fn = int (*)(void* cookie, int op, iff* f);
using rts_ifa_fn = int (*)(void* cookie, int op, ifa* a);
using rts_ifvc_fn = int (*)(void* cookie, int op, ifvc* vc, int arg);
using rts_ifvp_fn = int (*)(void* cookie, int op, ifvp* vp, int arg);
using rts_ifmm_fn = int (*)(void* cookie, int op, int af, u_int ifl, u_int keybits, const uint8_t* key);
using rts_mgr_fn = int (*)(void* cookie, int op, int af, rt* group);
using rts_ifdalm_fn = int (*)(void* cookie, int op, ifd* d, uint32_t word, uint32_t mask, uint32_t extra);

extern rts_reporter<rts_nh_fn> rts_nhreporters[RTS_MAX_REPORTERS];
extern rts_reporter<rts_rt_fn> rts_rtreporters[RTS_MAX_REPORTERS];
extern rts_reporter<rts_rtb_fn> rts_rtbreporters[RTS_MAX_REPORTERS];
extern rts_reporter<rts_rtc_fn> rts_rtcreporters[RTS_MAX_REPORTERS];
extern rts_reporter<rts_rtif_fn> rts_rtifreporters[RTS_MAX_REPORTERS];
extern rts_reporter<rts_ifrtb_fn> rts_ifrtbreporters[RTS_MAX_REPORTERS];
extern rts_reporter<rts_ifd_fn> rts_ifdreporters[RTS_MAX_REPORTERS];
extern rts_reporter<rts_ifl_fn> rts_iflreporters[RTS_MAX_REPORTERS];
extern rts_reporter<rts_iff_fn> rts_iffreporters[RTS_MAX_REPORTERS];
extern rts_reporter<rts_ifa_fn> rts_ifareporters[RTS_MAX_REPORTERS];
extern rts_reporter<rts_iff_fn> rts_ifflreporters[RTS_MAX_REPORTERS];
extern rts_reporter<rts_ifa_fn> rts_ifalreporters[RTS_MAX_REPORTERS];
extern rts_reporter<rts_ifdalm_fn> rts_ifdalmreporters[RTS_MAX_REPORTERS];
extern rts_reporter<rts_ifvc_fn> rts_ifvcreporters[RTS_MAX_REPORTERS];
extern rts_reporter<rts_ifvp_fn> rts_ifvpreporters[RTS_MAX_REPORTERS];
extern rts_reporter<rts_ifmm_fn> rts_ifmmreporters[RTS_MAX_REPORTERS];
extern rts_reporter<rts_mgr_fn> rts_mgrreporters[RTS_MAX_REPORTERS];

extern int rts_nhlisteners, rts_rtlisteners, rts_rtblisteners, rts_rtclisteners,
    rts_rtiflisteners, rts_ifrtblisteners, rts_ifdlisteners, rts_ifllisteners, rts_ifflisteners,
    rts_ifalisteners, rts_iffllisteners, rts_ifallisteners, rts_ifdalmlisteners, rts_ifvclisteners,
    rts_ifvplisteners, rts_ifmmlisteners, rts_mgrlisteners;

// Register (remove 0) or remove (remove 1) a reporter; 1 on success, 0 when the slots are
// full or the pair is not registered.
int rts_nhregister(int remove, rts_nh_fn fn, void* cookie);
int rts_rtregister(int remove, rts_rt_fn fn, void* cookie);
int rts_rtbregister(int remove, rts_rtb_fn fn, void* cookie);
int rts_rtcregister(int remove, rts_rtc_fn fn, void* cookie);
int rts_rtifregister(int remove, rts_rtif_fn fn, void* cookie);
int rts_ifrtbregister(int remove, rts_ifrtb_fn fn, void* cookie);
int rts_ifdregister(int remove, rts_ifd_fn fn, void* cookie);
int rts_iflregister(int remove, rts_ifl_fn fn, void* cookie);
int rts_iffregister(int remove, rts_iff_fn fn, void* cookie);
int rts_ifaregister(int remove, rts_ifa_fn fn, void* cookie);
int rts_ifflocalregister(int remove, rts_iff_fn fn, void* cookie);
int rts_ifalocalregister(int remove, rts_ifa_fn fn, void* cookie);
int rts_ifdalmregister(int remove, rts_ifdalm_fn fn, void* cookie);
int rts_ifvcregister(int remove, rts_ifvc_fn fn, void* cookie);
int rts_ifvpregister(int remove, rts_ifvp_fn fn, void* cookie);
int rts_ifmmregister(int remove, rts_ifmm_fn fn, void* cookie);
int rts_mgrregister(int remove, rts_mgr_fn fn, void* cookie);
// Told the remove flag after every successful change of the mismatch registrations; unset here.
extern void (*rts_ifmmregister_callback)(int remove);

// Ops: 1 add, 2 change, 3 delete.
int rts_nhreport(int op, rnh* nh);
int rts_rtreport(rtb* table, int op, rt* r, rt* old, const void* sender);
int rts_rtbreport(int op, rtb* table);
int rts_rtcreport(rtb* table, int op, rt* clone);
int rts_rtifreport(rtb* table, int op, rt* r, rt* old);
int rts_ifrtbreport(int op, int af, u_int ifl, rtb* table);  // 1 bound, 2 rebound, 3 unbound
int rts_ifdreport(int op, ifd* d, uint32_t mask);
int rts_iflreport(int op, ifl* l, uint32_t mask);
int rts_ifl_kern_report(int op, ifl* l, uint32_t mask);
int rts_iffreport(int op, iff* f);
int rts_iff_kern_report(int op, iff* f);
int rts_ifareport(int op, ifa* a);
int rts_ifflreport(int op, iff* f);
int rts_ifalreport(int op, ifa* a);
// Only changes (op 2) are reported.
int rts_ifdalmreport(int op, ifd* d, uint32_t word, uint32_t mask, uint32_t extra);
int rts_ifvcreport(int op, ifvc* vc, int arg);
int rts_ifvpreport(int op, ifvp* vp, int arg);
// An interface-mismatch notice: the unit a packet came in on and its route key.
int rts_ifmmreport(int op, int af, u_int ifl, u_int keybits, const uint8_t* key);
// A multicast group's route came (1) or went (3); a null group reports nothing.
int rts_mgrreport(int op, int af, rt* group);

// Nonzero while ICMP redirects are to be ignored.
extern int rts_noredirects;

// A device's alarm change: the alarm kind, the alarms now and those that changed.
struct ifd_alarm {
    uint32_t kind;
    uint32_t word;
    uint32_t mask;
};

// Replication hooks of the network objects; a null slot does nothing.
struct net_replication_ops {
    void (*rt_attach)(rt* r, int af, void* unused);
    void (*rt_change)(rt* r, rt* old, int unused);
    void (*rt_detach)(rt* r, int unused);
    void (*rnh_attach)(rnh* nh);
    void (*rnh_change)(rnh* nh);
    void (*rnh_detach)(rnh* nh);
    // Offers a replicated next hop again to the clients that want forwarding-engine changes.
    void (*rnh_pfe_change)(rnh* nh);
    // The next hop's index is handed back by `release` when its entry goes, not by the queue.
    void (*rnh_own_release)(rnh* nh, void (*release)(u_int index));
    void (*rtb_attach)(rtb* table);
    void (*rtb_change)(rtb* table);
    void (*rtb_detach)(rtb* table);
    void (*ifd_attach)(ifd* d);
    // `alarm` is given with kind IFS_IFD_ALARM alone.
    void (*ifd_change)(ifd* d, uint32_t kind, const ifd_alarm* alarm);
    void (*ifd_detach)(ifd* d);
    void (*ifl_attach)(ifd* d, ifl* l);
    void (*ifl_change)(ifl* l, uint32_t kind);
    void (*ifl_detach)(ifl* l);
    void (*iff_attach)(ifl* l, iff* f);
    void (*iff_change)(iff* f);
    void (*iff_detach)(iff* f);
    void (*ifa_attach)(ifa* a);
    void (*ifa_change)(ifa* a, uint32_t flags);
    void (*ifa_detach)(ifa* a);
    // Circuits are entered by their drivers; change and detach only requeue an existing entry.
    void (*ifvc_change)(ifvc* vc);
    void (*ifvc_detach)(ifvc* vc);
    // Firewall filters: the legacy report of every change (ops 1 add, 2 change, 3 delete),
    // then the filter's replication.
    int (*dfw_report)(int op, int family, u_int index, uint32_t size);
    void (*dfw_attach)(dfw_filter* f);
    void (*dfw_change)(dfw_filter* f);
    void (*dfw_detach)(dfw_filter* f);
    // The system configuration changed (flags name what: 1 the redirect switch).
    void (*sysconf_change)(uint32_t flags);
};
// Null removes the registered table.
void net_replication_register(const net_replication_ops* ops);
extern const net_replication_ops* net_replication;

// Calls a replication hook if a table with that slot is registered.
template <typename Fn, typename... Args>
inline void net_replicate(Fn net_replication_ops::*slot, Args... args) {
    if (net_replication != nullptr && net_replication->*slot != nullptr) (net_replication->*slot)(args...);
}
// Kind of an interface-device change carrying the device's alarm record.
constexpr uint32_t IFS_IFD_ALARM = 0x20;

}  // namespace rk
