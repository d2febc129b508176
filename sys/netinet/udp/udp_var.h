// UDP: the header, the statistics user space reads, and the protocol's entry points.
#pragma once

#include "kern/types.h"
#include "netinet/ip/in_pcb.h"

namespace rk {

struct udphdr {
    uint16_t uh_sport;
    uint16_t uh_dport;
    uint16_t uh_ulen;
    uint16_t uh_sum;
};
static_assert(sizeof(udphdr) == 8);

// net.inet.udp.stats: 12 u32 counters.
struct udpstat {
    uint32_t udps_ipackets;    // 0  datagrams into udp_input
    uint32_t udps_hdrops;      // 1  header not contiguous
    uint32_t udps_badsum;      // 2
    uint32_t udps_unused3;     // 3
    uint32_t udps_badlen;      // 4  UDP length beyond the IP payload
    uint32_t udps_noport;      // 5
    uint32_t udps_noportbcast; // 6
    uint32_t udps_fullsock;    // 7  receive buffer full
    uint32_t udps_unused8;
    uint32_t udps_unused9;
    uint32_t udps_opackets;    // 10
    uint32_t udps_unused11;
};
static_assert(sizeof(udpstat) == 48, "net.inet.udp.stats is read as this record");
extern struct udpstat udpstat;

constexpr int UDP_KEEPHDRS = 1;  // level-17 option: received data keeps IP and UDP headers

extern inpcbhead udb;
extern inpcbinfo udbinfo;
extern int udpcksum;
extern int udp_sendspace;
extern int udp_recvspace;
extern int udp_log_in_vain;
extern struct pr_usrreqs udp_usrreqs;

void udp_init();
void udp_input(mbuf* m, int hlen);
void udp_ctlinput(int cmd, sockaddr* sa, void* vip);
void udp_notify(inpcb* inp, int error);
[[nodiscard]] int udp_ctloutput(socket* so, sockopt* sopt);
[[nodiscard]] int udp_output(inpcb* inp, mbuf* m, sockaddr* addr, mbuf* control, proc* p);

}  // namespace rk
