// Listener-group memberships: joining and leaving groups through ROUTE_FLAGS, registering a
// group's reporter while the group has members. Rings and counts change at splnet.
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/core/rtsock_listen.h"
#include "net/net_notify.h"

namespace rk {

rts_group rts_lists[RTS_NGROUPS];

int rts_group_nh(int rm, void* ck);
int rts_group_rt(int rm, void* ck);
int rts_group_rtif(int rm, void* ck);
int rts_group_rtc(int rm, void* ck);
int rts_group_rtb(int rm, void* ck);
int rts_group_ifd(int rm, void* ck);
int rts_group_ifl(int rm, void* ck);
int rts_group_iff(int rm, void* ck);
int rts_group_ifa(int rm, void* ck);
int rts_group_iffl(int rm, void* ck);
int rts_group_ifal(int rm, void* ck);
int rts_group_rtclass(int rm, void* ck);
int rts_group_dfw(int rm, void* ck);
int rts_cosregister(int rm, void* ck);
int rts_group_samp(int rm, void* ck);
int rts_group_mon(int rm, void* ck);
int rts_group_mon_state(int rm, void* ck);
int rts_group_ifvp(int rm, void* ck);
int rts_group_mgr(int rm, void* ck);
int rts_group_ifmm(int rm, void* ck);
int rts_group_ifdalm(int rm, void* ck);
int rts_group_ifrtb(int rm, void* ck);
int rts_group_ifvc(int rm, void* ck);
int rts_group_pkcsreply(int rm, void* ck);

// Every group but 22 and 25, which nothing reports to.
rts_group_register_fn rts_group_register[RTS_NGROUPS] = {
    rts_group_ifd, rts_group_ifl, rts_group_iff, rts_group_ifa, rts_group_iffl, rts_group_ifal, rts_group_nh, rts_group_rt, rts_group_rtif,
    rts_group_rtc, rts_group_mgr, rts_group_ifmm, rts_group_ifdalm, rts_group_rtb, rts_group_ifrtb, rts_group_dfw,
    rts_cosregister, rts_group_pkcsreply, rts_group_ifvc,
    rts_group_samp, rts_group_mon, rts_group_rtclass, nullptr, rts_group_ifvp, rts_group_mon_state,
};
const uint8_t rts_bitcnt[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

void rts_init_lists() {
    for (auto& g : rts_lists) {
        g.members.init();
        g.count = 0;
    }
}

static int count_bits(uint32_t w) {
    int n = 0;
    for (; w != 0; w >>= 4) n += rts_bitcnt[w & 0xf];
    return n;
}

static void leave(rtcb* cb, uint32_t groups, rtcbl** spare, int* nspare, int want) {
    for (rtcbl* l = cb->rtcb_memberships, *next; l != nullptr; l = next) {
        next = l->rl_socket.next;
        if (!(groups & (1u << l->rl_group))) continue;
        rts_group& g = rts_lists[l->rl_group];
        g.members.remove(l);
        List<rtcbl, &rtcbl::rl_socket>::remove(l);
        if (--g.count == 0 && rts_group_register[l->rl_group] != nullptr)
            (void)rts_group_register[l->rl_group](1, &g);
        if (*nspare < want) spare[(*nspare)++] = l;
        else free(l, M_PCB);
    }
}

static void join(rtcb* cb, int group, rtcbl* l) {
    *l = rtcbl{};
    l->rl_cb = cb;
    l->rl_group = static_cast<uint8_t>(group);
    l->rl_family = cb->rtcb_family;
    l->rl_reserved = cb->rtcb_reserved16;
    l->rl_socket.next = cb->rtcb_memberships;
    if (cb->rtcb_memberships != nullptr) cb->rtcb_memberships->rl_socket.prev = &l->rl_socket.next;
    l->rl_socket.prev = &cb->rtcb_memberships;
    cb->rtcb_memberships = l;
    rts_group& g = rts_lists[group];
    g.members.insert_tail(l);
    if (++g.count == 1 && rts_group_register[group] != nullptr) (void)rts_group_register[group](0, &g);
}

int rts_setflags(rtcb* cb, uint32_t flags) {
    if (cb->rtcb_async & RTS_ASYNC_IFSTATE) return rts_setasyncflags(cb, flags, cb->rtcb_async);
    flags = (flags & ~ROUTE_F_SUPERUSER) | (cb->rtcb_flags & ROUTE_F_SUPERUSER);
    uint32_t changed = (flags ^ cb->rtcb_flags) & RTS_GROUP_BITS;
    uint32_t joining = changed & flags, leaving = changed & cb->rtcb_flags;
    int nj = count_bits(joining), nl = count_bits(leaving);
    rtcbl* spare[RTS_NGROUPS];
    int nspare = 0;
    for (; nspare < nj - nl; nspare++) {
        spare[nspare] = static_cast<rtcbl*>(malloc(sizeof(rtcbl), M_PCB, M_WAITOK | M_ZERO));
        if (spare[nspare] == nullptr) panic("rtcbl != NULL");
    }
    SplGuard g(splnet);
    leave(cb, leaving, spare, &nspare, nj);
    for (int grp = 0; grp < RTS_NGROUPS; grp++)
        if (joining & (1u << grp)) join(cb, grp, spare[--nspare]);
    if ((flags ^ cb->rtcb_flags) & ROUTE_F_NOREDIRECTS) rts_noredirects += (flags & ROUTE_F_NOREDIRECTS) ? 1 : -1;
    cb->rtcb_flags = flags;
    while (nspare > 0) free(spare[--nspare], M_PCB);
    return 0;
}

}  // namespace rk
