// State replication: every replicated object has an entry that the engine queues for its
// clients on attach, change and detach. A deleted object's entry outlives the object; its
// release gives the object's index back to its index table.
#pragma once

#include "kern/types.h"

namespace rk {

struct rnh;
struct rt;
struct rtb;
struct ifd;
struct ifl;
struct iff;
struct ifa;
struct ifvc;

// Kinds of replicated objects.
enum : int {
    IFS_KIND_IFD = 0, IFS_KIND_IFL = 1, IFS_KIND_IFF = 2, IFS_KIND_IFA = 3, IFS_KIND_RTB = 4,
    IFS_KIND_RT = 5, IFS_KIND_RNH = 6, IFS_KIND_IFVC = 7, IFS_KIND_RTCOS = 22,
};

struct ifstate {
    ifstate* ifs_next;
    void* ifs_obj;           // null once the object is deleted
    void (*ifs_release)(ifstate* e);
    uint32_t ifs_flags;
    uint16_t ifs_index;      // the object's index, for the release
    uint8_t ifs_kind;
    uint8_t ifs_mode;        // selective mode of the last queueing
    uint8_t ifs_deleted;
    uint8_t ifs_private;
    uint32_t ifs_alarm_word;  // a device's last alarm change (kind IFS_IFD_ALARM)
    uint32_t ifs_alarm_mask;
};
constexpr uint32_t IFS_IFD_ALARM = 0x20;  // device change kind that carries the alarm word and mask

void rts_rnh_ifstate_attach(rnh* nh);
void rts_rnh_ifstate_change(rnh* nh);
void rts_rnh_ifstate_detach(rnh* nh);
void rts_rt_ifstate_attach(rt* r, int af, void* unused);
void rts_rt_ifstate_change(rt* r, rt* old, int unused);
void rts_rt_ifstate_detach(rt* r, int unused);
void rts_rtb_ifstate_attach(rtb* table);
void rts_rtb_ifstate_change(rtb* table);
void rts_rtb_ifstate_detach(rtb* table);
void rts_ifd_ifstate_attach(ifd* d);
void rts_ifd_ifstate_change(ifd* d, uint32_t kind, uint32_t extra, uint32_t mask = 0);
void rts_ifd_ifstate_detach(ifd* d);
void rts_ifl_ifstate_attach(ifd* d, ifl* l);
void rts_ifl_ifstate_change(ifl* l, uint32_t kind);
void rts_ifl_ifstate_detach(ifl* l);
void rts_iff_ifstate_attach(ifl* l, iff* f);
void rts_iff_ifstate_change(iff* f);
void rts_iff_ifstate_detach(iff* f);
void rts_ifa_ifstate_attach(ifa* a);
void rts_ifa_ifstate_change(ifa* a, uint32_t flags);
void rts_ifa_ifstate_detach(ifa* a);
// Circuits are entered by their drivers; change and detach only requeue an existing entry.
void rts_ifvc_ifstate_change(ifvc* vc);
void rts_ifvc_ifstate_detach(ifvc* vc);
void rts_ifstate_selective_add(ifstate* e, int kind, void* a, void* b, int mode, int c, int d);
void rts_rtcos_ifstate_free(ifstate* e);

// Deleted entries waiting for every client to see them. While rts_ifstate_hold_deletes is
// set they stay queued until rts_ifstate_flush releases them; otherwise they go at once.
extern int rts_ifstate_hold_deletes;
void rts_ifstate_flush();

// Observer of every replication call (what: "attach", "change", "detach"), for tests.
using rts_ifstate_trace_fn = void (*)(const char* what, int kind, const void* obj);
extern rts_ifstate_trace_fn rts_ifstate_trace;

}  // namespace rk
