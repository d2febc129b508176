// Circuit cross-connects (family 36) and the translational cross-connect (family 42) of
// Ethernet units: family records, their single next hop, frame input and output. Input runs
// at splimp from ether_input; configuration at process level; the ARP timer at splnet.
#pragma once

#include "kern/support/queue.h"
#include "kern/types.h"
#include "net/if/if.h"

namespace rk {

struct mbuf;
struct rnh;
struct rtb;

// Settable family flags of a cross-connect record, and the record's own bits that a change
// keeps; a replicating backup also takes bit 0x4 from the master.
constexpr uint32_t XC_FLAGS_SETTABLE = 0xff93b, XC_FLAGS_SETTABLE_BACKUP = 0xff93f;
constexpr uint32_t XC_FLAGS_KEPT = 0xfff006c4, XC_FLAGS_KEPT_BACKUP = 0xfff006c0;
uint32_t xc_flags_settable();
uint32_t xc_flags_kept();

// Device states that stop cross-connect output.
constexpr uint16_t IFDS_XC_STOP = IFDS_LINKDOWN | IFDS_ADMINDOWN | 0x8;

// Circuit cross-connect record.
struct ccc_iff {
    iff cc_iff;
    rnh* cc_nh;
};

// Translational cross-connect record.
struct tcc_iff {
    iff tc_iff;
    rnh* tc_nh;
    uint32_t tc_remote;          // host order; 0: any sender
    uint32_t tc_local;           // host order; 0: ARP input ignored
    uint8_t tc_remote_mac[6];
    TailqEntry<tcc_iff> tc_link; // on tcc_ether_arp_timeout_list
    uint32_t tc_nexttime;        // uptime second of the next request; 0: not listed
    uint8_t tc_resolved;
    uint8_t tc_built;
    uint8_t tc_hdr[18];          // link header of the next hop
};
using tcc_list = Tailq<tcc_iff, &tcc_iff::tc_link>;

// Daemon parameter block of a translational cross-connect (byte 0: its length).
constexpr u_int TCC_PARAM_REMOTE = 8, TCC_PARAM_LOCAL = 12, TCC_PARAM_MAC = 16, TCC_PARAM_MIN = 22;

// Big-endian fields of frames.
inline void xc_put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void xc_put32(uint8_t* p, uint32_t v) {
    xc_put16(p, static_cast<uint16_t>(v >> 16));
    xc_put16(p + 2, static_cast<uint16_t>(v));
}
inline uint16_t xc_get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t xc_get32(const uint8_t* p) { return uint32_t(xc_get16(p)) << 16 | xc_get16(p + 2); }
constexpr u_int TCC_ARP_LEN = 28;

// What the cross-connects saw; drops are frames that went nowhere.
struct xc_counters {
    uint32_t ccc_in, ccc_noroute, ccc_down;
    uint32_t tcc_in, tcc_short, tcc_notarp, tcc_badarp, tcc_requests, tcc_replies, tcc_learned;
};
extern xc_counters xc_stats;

extern int tcc_ether_arp_timeout;
extern tcc_list tcc_ether_arp_timeout_list;
extern uint32_t tcc_ether_arp_nexttime;

int ccc_ether_input(ifl* l, mbuf* m);
int tcc_ether_input(ifl* l, mbuf* m);
int ccc_ether_iffconfig(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter);
int tcc_ether_iffconfig(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter);

// The cross-connect next hop of an input unit: the 16-bit route keyed index << 2 in the
// table of the unit's label family, or null.
rnh* ccc_findnh(u_int ifl_index);
int ccc_ether_nhrequest(rtb* t, iff* f, int type, uint32_t linkarg, const uint8_t* addr, u_int nhindex,
                        u_int nhifl, uint32_t kind, const void* member, const uint8_t* rewrite, rnh** out);
int ccc_ether_output(rnh* nh, mbuf* m, int flags);
int ccc_ether_tag_output(rnh* nh, mbuf* m, int flags);

int tcc_ether_nhrequest(rtb* t, iff* f, int type, uint32_t linkarg, const uint8_t* addr, u_int nhindex,
                        u_int nhifl, uint32_t kind, const void* member, const uint8_t* rewrite, rnh** out);
// The link header's length for the kind (0: 14, 2: 6, else 0), pointing *hdr at it.
int tcc_ether_getrewrite(rnh* nh, int kind, const uint8_t** hdr);
int tcc_ether_output(rnh* nh, mbuf* m, int flags);
void tcc_ether_arp_do_timeout(void*);
int tcc_ether_arp_send(tcc_iff* t);
void tcc_ether_arp_recv(tcc_iff* t, const uint8_t* arp);
void tcc_ether_arp_set_timeout(tcc_iff* t);
void tcc_ether_arp_untimeout(tcc_iff* t);
// The device's MAC (zeros when it has none).
const uint8_t* tcc_dev_mac(const ifd* d);
// Writes the link header dst, own MAC, [0x8100 and the unit's tag on a tagged device], type;
// returns its length.
u_int tcc_put_header(uint8_t* p, const ifl* l, const uint8_t* dst, uint16_t type);
// 0 when the unit can send; else counts a send-queue drop and gives ENOBUFS while the device
// is busy, ENETDOWN when it or the unit is down.
int tcc_unit_blocked(const ifl* l);

}  // namespace rk
