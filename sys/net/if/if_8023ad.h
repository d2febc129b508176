// What Ethernet devices use of the 802 MAC filters and the 802.3ad marker responder.
#pragma once

#include "kern/types.h"

namespace rk {

struct mbuf;
struct ether_ifd;
struct ifd;

// Per-link counters of an aggregate bundle.
constexpr u_int AE_MAX_LINKS = 8;
constexpr u_int AE_LINK_COUNTERS = 10;
enum : u_int { AE_CNT_MARKER_IN = 1, AE_CNT_NOT_MARKER = 3, AE_CNT_MALFORMED = 4, AE_CNT_MARKER_OUT = 7 };

// The record an aggregate member's device points to; owned by the bundle's driver.
struct ae_aggr {
    uint32_t aa_link[AE_MAX_LINKS][AE_LINK_COUNTERS];
};

// Slow-protocol frame lengths in the first buffer, and where the PDU starts.
constexpr u_int MARKER_FRAME_LEN = 124, MARKER_TAGGED_FRAME_LEN = 128;
enum : uint8_t { SLOW_SUBTYPE_MARKER = 2, MARKER_TLV_INFO = 1, MARKER_TLV_RESPONSE = 2, MARKER_TLV_INFO_LEN = 16 };

// Sets up the device's MAC filter with its own and the broadcast address; 0, EINVAL (a group
// own address) or ENOMEM.
[[nodiscard]] int i802_filter_init(ether_ifd* ed, int wait);
// A bundle member's copy of a prefix; the member's hardware is told through its mfilter
// procedure when the prefix is new to it (or gone from it). A failed add is undone and logged.
[[nodiscard]] int ae_cifd_add_mac(ifd* member, u_int plen, const uint8_t* addr);
[[nodiscard]] int ae_cifd_delete_mac(ifd* member, u_int plen, const uint8_t* addr);
// Copies every bundle prefix that is not the bundle's own to the member (MFILTER_ADD; the first
// failure takes back what was added) or takes them off it (MFILTER_DELETE).
[[nodiscard]] int ae_cifd_filters(ifd* bundle, ifd* member, int op);

// Answers 802.3ad Marker PDUs on aggregate members (frame with its link header, at splimp);
// consumes the frame.
int i802_3ad_recv_input(mbuf* m);

}  // namespace rk
