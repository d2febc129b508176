// IPv4 statistics, the input queues' handlers and what the IPv4 protocols export to each other.
// Queues, reference counts and the statistics change at splimp.
#pragma once

#include "kern/types.h"
#include "netinet/ip/ip.h"

namespace rk {

struct mbuf;
struct ifqueue;
struct rnh;
struct rt;
struct rtb;
struct inpcb;
struct sysctl_oid;
struct sysctl_req;

// net.inet.ip.stats: 36 u32 counters; positions are read by user space.
struct ipstat {
    uint32_t ips_total;         // 0  packets into ip_recv_input
    uint32_t ips_badsum;        // 1  bad header checksum
    uint32_t ips_tooshort;      // 2  shorter than the header or the IP length
    uint32_t ips_toosmall;      // 3  header could not be made contiguous
    uint32_t ips_badhlen;       // 4  header length below 20
    uint32_t ips_badlen;        // 5  IP length below header length; reassembled over 65535
    uint32_t ips_fragments;     // 6  fragments received
    uint32_t ips_fragdropped;   // 7  fragments dropped
    uint32_t ips_fragtimeout;   // 8  reassembly queues timed out
    uint32_t ips_forward;       // 9  packets forwarded
    uint32_t ips_unused10;      // 10
    uint32_t ips_redirectsent;  // 11 redirects sent
    uint32_t ips_noproto;       // 12 no raw socket for a delivered packet
    uint32_t ips_delivered;     // 13 delivered to a transport protocol
    uint32_t ips_localout;      // 14 locally generated packets sent
    uint32_t ips_odropped;      // 15 buffer shortage while fragmenting
    uint32_t ips_reassembled;   // 16 datagrams reassembled
    uint32_t ips_fragmented;    // 17 datagrams fragmented
    uint32_t ips_unused18;      // 18
    uint32_t ips_cantfrag;      // 19 could not be fragmented
    uint32_t ips_badoptions;    // 20 option errors reported
    uint32_t ips_noroute;       // 21 no input family, interface check failed, no local unit
    uint32_t ips_badvers;       // 22 version not 4
    uint32_t ips_rawout;        // 23 raw IP packets sent
    uint32_t ips_ssrr;          // 24 options processed, by kind
    uint32_t ips_lsrr;          // 25
    uint32_t ips_rr;            // 26
    uint32_t ips_ts;            // 27
    uint32_t ips_tsaddr;        // 28
    uint32_t ips_tsprespec;     // 29
    uint32_t ips_ra;            // 30
    uint32_t ips_optprocessed;  // 31 packets whose options were processed
    uint32_t ips_optratedrop;   // 32 option-queue packets over the rate
    uint32_t ips_fragqdropped;  // 33 reassembly queues evicted for number
    uint32_t ips_deadnh;        // 34 packets meeting a dead next hop
    uint32_t ips_unused35;      // 35
};
static_assert(sizeof(ipstat) == 144, "net.inet.ip.stats is read as this record");
static_assert(offsetof(ipstat, ips_deadnh) == 34 * 4);
extern struct ipstat ipstat;

// Option-presence bits of the packet-buffer flags, set by ip_recv_input (the firewall key
// reads them shifted right by M_IPOPT_SHIFT).
enum : uint16_t {
    M_IPOPT_LSRR = 0x0800,
    M_IPOPT_SSRR = 0x1000,
    M_IPOPT_RR = 0x2000,
    M_IPOPT_TS = 0x4000,
    M_IPOPT_RA = 0x8000,
    M_IPOPT_ALL = 0xf800,
};
constexpr int M_IPOPT_SHIFT = 11;

// The four input queues (defined with their limits by ip_init).
extern ifqueue splfwd_Q;
extern ifqueue splnet_Q;
extern ifqueue option_Q;
extern ifqueue mismatch_Q;

// Raw sockets per protocol that asked for every packet of it.
extern uint16_t ip_recv_all[256];

// Tunables.
extern int ip_max_intr_pkts;
extern int option_rate;
extern int mismatch_rate;
extern int ipforwarding;
extern int ipsendredirects;
extern int ip_dosourceroute;
extern int ip_acceptsourceroute;
extern int maxfragpackets;
extern int maxfragsperpacket;
extern int fragoptlen;
extern uint16_t ip_id;

// The redirect switch for loadable code; a change is replicated as a system-configuration change.
void in_sysconf_redirect_control_set(int value);
int in_sysconf_redirect_control_get();
// Handlers of net.inet.ip.redirect, net.inet.icmp.tokenrate and net.inet.icmp.bucketsize.
int sysctl_sendredirects(sysctl_oid* oidp, void* arg1, intptr_t arg2, sysctl_req* req);
int sctl_tokenrate(sysctl_oid* oidp, void* arg1, intptr_t arg2, sysctl_req* req);
int sctl_bucketsize(sysctl_oid* oidp, void* arg1, intptr_t arg2, sysctl_req* req);

// Input (classification at device-interrupt level, then the queue handlers).
void ip_recv_input(mbuf* m);
[[nodiscard]] int ip_local_input(mbuf* m, rnh* nh);
void ipintr();
void ipfwdintr();
void ipoptintr();
void ipmismatchintr();

// Local delivery, reassembly, options, forwarding.
int ip_input(rnh* nh, mbuf* m, int flags);
mbuf* ip_reass(mbuf* m, int hlen);
void ip_slowtimo();
void ip_drain();
void ip_dooptions(rnh* nh, mbuf* m, int flags);
int ip_forward(rnh* nh, mbuf* m);
void ip_stripoptions(mbuf* m);
mbuf* ip_srcroute();

// Output and fragmentation.
constexpr int IP_OUT_IDSET = 0x2;       // identification already assigned
constexpr int IP_OUT_DONTROUTE = 0x10;  // attached networks only
constexpr int IP_OUT_ALLOWBCAST = 0x20;
constexpr int IP_FRAG_FORWARDED = 0x1;  // ip_fragment: the packet is in transit
[[nodiscard]] int ip_output(mbuf* m, rtb* table, rt* route, int flags, inpcb* pcb);
[[nodiscard]] int ip_fragment(mbuf* m, int flags, int mtu, uint8_t lh_len, const void* lh, mbuf** out);
[[nodiscard]] int ip_outoptions(rt** route, mbuf* m);
int ip_optcopy(const ip* from, ip* to);
using ip_send_t = int (*)(void* arg, mbuf* m);
[[nodiscard]] int ip_flush(mbuf* list, int adj, ip_send_t send, void* arg);
uint16_t ip_check(ip* h, int flags);

}  // namespace rk
