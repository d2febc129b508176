// Circuit cross-connects of ATM, frame-relay and PPP (or Cisco-HDLC) units: their family
// records and next hops, frame input, and the PPP device's single cross-connect unit with its
// keepalive state and "CCC-Down" signalling. Input runs in the drivers' receive path at
// splimp; configuration at process level. The Ethernet kind is in if_xconnect.h.
#pragma once

#include "kern/types.h"
#include "net/if/if.h"

namespace rk {

struct mbuf;
struct rnh;
struct rtb;

// Unit encapsulations that make a translational (family 42) record, and the PPP unit's.
enum : uint8_t {
    XC_ENC_ATM_TCC1 = '#', XC_ENC_ATM_TCC2 = '+', XC_ENC_FR_TCC = '$', XC_ENC_PPP = 19, XC_ENC_CISCO = 25,
};
constexpr uint8_t XC_LINK_KIND_PPP_TCC = 20;  // a PPP unit of this link kind is translational
constexpr uint8_t XC_LINK_KIND_PPP = 10;      // the link kind of the PPP cross-connect unit
constexpr uint8_t XC_FRAMING_PPP = 9;         // device framing byte: PPP, else Cisco HDLC
constexpr u_int IFDA_FRAMING = IFDA_ATTR17;
constexpr uint16_t IFDS_XC_KEEPALIVE = 0x8;    // device state: the keepalives were lost
constexpr uint32_t XC_IFF_NO_SIGNAL = 0x8;     // family flag: no control frames at CCC-Down
constexpr int XC_CCC_DOWN_FRAMES = 5;
// Settable unit flags of the PPP cross-connect unit (fewer on a replicating backup); the unit
// always has 0x10.
constexpr uint16_t XC_PPP_UNIT_FLAGS = 0xacdf, XC_PPP_UNIT_FLAGS_BACKUP = 0xacd6, XC_PPP_UNIT_ALWAYS = 0x10;
// Control frames.
constexpr u_int XC_LCP_TERM_LEN = 8, XC_SLARP_LEN = 22;
// ccc_reset_ka: flags asked and result bits.
enum : uint32_t { XC_KA_SET = 0x2, XC_KA_CLEAR = 0x4, XC_KA_UNIT_CHANGED = 0x1, XC_KA_DEV_CLEARED = 0x2 };

extern const iff_procs ccc_atm_procs, ccc_fr_procs, ccc_ppp_procs, ccc_ether_procs;

// What every kind shares: the record's one next hop (an ATM unit's first circuit records
// it), output out of the record's unit (ENETDOWN, the frame dropped, while its device is
// down), the tag output that first drops a label, frame input through ccc_findnh, and the
// record's configuration.
enum class xc_kind { atm, fr, ppp, ether };
[[nodiscard]] int xc_nhrequest(xc_kind k, iff* f, int type, uint32_t kind, const uint8_t* rewrite, rnh** out);
int xc_output(rnh* nh, mbuf* m);
int xc_tag_output(rnh* nh, mbuf* m);
int xc_switch(u_int ifl_index, mbuf* m);
[[nodiscard]] int xc_iffconfig(xc_kind k, ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter);

using xc_nhrequest_fn = int(rtb* t, iff* f, int type, uint32_t linkarg, const uint8_t* addr, u_int nhindex,
                            u_int nhifl, uint32_t kind, const void* member, const uint8_t* rewrite, rnh** out);
using xc_iffconfig_fn = int(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter);

xc_iffconfig_fn ccc_atm_iffconfig, ccc_fr_iffconfig, ccc_ppp_iffconfig;
xc_nhrequest_fn ccc_atm_nhrequest, ccc_fr_nhrequest, ccc_ppp_nhrequest;
int ccc_atm_output(rnh* nh, mbuf* m, int flags);
int ccc_fr_output(rnh* nh, mbuf* m, int flags);
int ccc_ppp_output(rnh* nh, mbuf* m, int flags);
int ccc_atm_tag_output(rnh* nh, mbuf* m, int flags);
int ccc_fr_tag_output(rnh* nh, mbuf* m, int flags);
int ccc_ppp_tag_output(rnh* nh, mbuf* m, int flags);
int ccc_atm_getrewrite(rnh* nh, uint8_t* buf);
int ccc_fr_getrewrite(rnh* nh, uint8_t* buf);
int ccc_ppp_getrewrite(rnh* nh, uint8_t* buf);
int ccc_ether_getrewrite(rnh* nh, uint8_t* buf);
// Frame input: ATM and frame relay by the unit, PPP by the device; always 0, the frame taken.
int ccc_atm_input(ifl* l, mbuf* m);
int ccc_fr_input(ifl* l, mbuf* m);
int ccc_ppp_input(ifd* d, mbuf* m);

// The PPP device's one cross-connect unit (msg: if_unit_msg).
[[nodiscard]] int ccc_ppp_iflconfig(ifd* d, ifl* l, int op, const void* msg, ifl** out);
bool sppp_is_ccc(const ifl* l);
// Sends the unit's control frame (an LCP Terminate-Request, or a SLARP keepalive for Cisco
// HDLC) through its device; the device's result, ENOBUFS without a buffer.
int ccc_ppp_cp_send(ifl* l);
// For drivers: the keepalive state of the device and its unit; XC_KA_* result bits.
uint32_t ccc_reset_ka(ifd* d, uint32_t flags);

}  // namespace rk
