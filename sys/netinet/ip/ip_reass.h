// IPv4 reassembly queues, exposed for their tests. Changed at splimp (ip_reass and
// ip_slowtimo raise to it; ip_drain is called there).
#pragma once

#include "kern/types.h"
#include "netinet/ip/ip.h"

namespace rk {

struct mbuf;

constexpr int IPREASS_NHASH = 253;

// One datagram being reassembled, kept in the data of a type-11 buffer. The held fragments
// are packets linked by m_nextpkt in offset order; each head's packet header doubles as its
// descriptor (rcv_ifl: byte offset, nh_index: more-fragments flag), its length the bytes
// held (the first fragment's header included).
struct ipq {
    ipq* ipq_next;      // hash chain
    ipq** ipq_prevp;
    ipq* ipq_tnext;     // timeout list, creation order
    ipq** ipq_tprevp;
    mbuf* ipq_self;     // the buffer holding this record
    mbuf* ipq_frags;
    int32_t ipq_expire;  // uptime seconds
    uint32_t ipq_ident;  // protocol << 16 | identification as stored
    ip ipq_hdr;          // the first fragment's first 20 bytes (source, destination only until it comes)
    uint16_t ipq_hlen;   // the first fragment's header length, 0 until it comes
    uint16_t ipq_rcv_ifl;
    uint16_t ipq_nh_index;
    uint16_t ipq_nfrags;  // fragments taken in
    uint16_t ipq_nmbufs;  // buffers they brought
};

extern ipq* ip_frag_hashtable[IPREASS_NHASH];
extern int nipq;
extern int ip_nfrags;           // fragments held by every queue
extern int maxfragpackets;      // queues
extern int maxfragsperpacket;   // fragments one datagram may bring
extern int maxmbufsperpacket;   // buffers one datagram may hold
extern int maxfrags;            // fragments held in total
ipq* ip_reass_oldest();
void ip_freef(ipq* q);

}  // namespace rk
