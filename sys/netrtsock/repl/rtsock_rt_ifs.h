// Entries of the route-side replicated types and the identity they keep for a delete;
// shared by their producers and their messages.
#pragma once

#include "kern/support/container_of.h"
#include "kern/types.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {

// What a next hop's delete and release need once the next hop is gone.
struct rnh_snapshot {
    uint8_t type;
    uint8_t pfe;
    uint8_t af;
    uint8_t reserved;
    uint16_t word;
    uint16_t index;
    uint16_t iflist_index;
};
static_assert(sizeof(rnh_snapshot) == 10);

// The identity a table's delete message needs once the table is gone.
struct rtb_snapshot {
    uint16_t id;
    uint16_t flags;
    uint16_t attr;
    uint8_t af;
    int8_t keyoff;
    uint16_t lrid;
    char name[RTS_NAME_MAX];
    char lrname[RTS_NAME_MAX];
};
static_assert(sizeof(rtb_snapshot) == 266);

// A route's: its key bytes follow.
struct rt_snapshot {
    uint8_t type;
    uint8_t rbyte;
    uint8_t nhtype;
    uint8_t byte40;
    uint16_t nhindex;
    uint16_t ifl;
    uint16_t keybits;
    uint16_t tableid;
    uint32_t value;
};
static_assert(sizeof(rt_snapshot) == 16);

struct rtb_ifs {
    ifstate head;
    rtb_snapshot* snap;
};
// One per route: its family is the handle's ifs_af and its snapshot, made when the route goes,
// the entry's gone word, so that it fills 44 bytes of its own pool.
struct rt_ifs {
    ifstate head;
};
#ifdef __i386__
static_assert(sizeof(rt_ifs) == 44);
#endif
inline const rt_snapshot* rt_ifs_snap(const rt_ifs* e) {
    return static_cast<const rt_snapshot*>(ifs_gone_data(&e->head));
}
struct rnh_ifs {
    ifstate head;
    rnh_snapshot* snap;
    // The owner's own release in place of the index release of the type (next hops whose
    // index the owner code hands back itself), and the next hop's index for it.
    void (*release)(u_int index);
    uint16_t index;
    uint16_t word;
    uint32_t reserved;
    rts_resolve_block resolve;
};
// Checked conversions from an object's entry field to the object.
inline rtb* rtb_of(ifstate** f) { return container_of(f, &rtb::rtb_ifstate); }
inline rt* rt_of(ifstate** f) { return container_of(f, &rt::rt_ifstate); }
inline rnh* rnh_of(ifstate** f) { return container_of(f, &rnh::rnh_ifstate); }

// The identity a table's delete needs, from the live table.
void rts_rtb_snapshot_fill(const rtb* t, rtb_snapshot* s);
// Identity blocks (the length; written when buf is given) and debug-log lines.
int rts_rtb_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf);
int rts_rt_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf);
int rts_rnh_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf);
void rts_rtb_log(ifstate* e, const char* tag, char* buf, int size, int);
void rts_rt_log(ifstate* e, const char* tag, char* buf, int size, int);
void rts_rnh_log(ifstate* e, const char* tag, char* buf, int size, int);

int rts_rtbasyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj);
int rts_rtasyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj);
int rts_rnhasyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj);

}  // namespace rk
