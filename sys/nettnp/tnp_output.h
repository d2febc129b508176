// The transport's send and receive path above the neighbour table: frames out to a
// neighbour, and datagram, RDP and raw input. Input runs in the network daemon.
#pragma once

#include "kern/types.h"

namespace rk {

struct mbuf;
struct ifl;
struct tcb;
struct tnp_neighbor;

// Sends payload m (packet header) to dst as a frame of the type: the header of the node's
// version, the checksum of RDP and datagram frames, fragments for the neighbour's MTU.
// EHOSTUNREACH without a neighbour, EINVAL for a type that may not be sent, ENOBUFS.
[[nodiscard]] int tnp_output(mbuf* m, uint32_t dst, uint8_t type, ifl* l, tcb* t);

// One frame to the neighbour's wire; the frame is consumed.
[[nodiscard]] int tnp_ether_output(tnp_neighbor* nb, mbuf* m);
#ifdef RK_HOST
// Host builds: a test's wire; frames go to it instead of the stand-in.
extern int (*tnp_ether_output_tap)(tnp_neighbor* nb, mbuf* m);
#endif

// Datagram header after the transport header of a type-4 frame (big-endian).
struct tnp_udphdr {
    uint16_t uh_sport;
    uint16_t uh_dport;
    uint16_t uh_len;  // payload bytes, the header not counted
    uint16_t uh_sum;
};
static_assert(sizeof(tnp_udphdr) == 8);

struct tnp_udpstat {
    uint64_t tus_ipackets;
    uint64_t tus_badsum;
    uint64_t tus_hdrops;    // too short
    uint64_t tus_noport;
    uint64_t tus_noportbcast;
    uint64_t tus_fullsock;
    uint64_t tus_opackets;
};
extern tnp_udpstat tnp_udpstat;

[[nodiscard]] int tnp_udp_output(mbuf* m, tcb* t);
// Frames with the transport header in front, its length in bytes.
void tnp_udp_input(mbuf* m);
void tnp_rawinput(mbuf* m, uint32_t src, uint8_t proto);

}  // namespace rk
