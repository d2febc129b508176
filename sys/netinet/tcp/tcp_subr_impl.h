// What the TCP files share beyond tcp_var.h: the template layout, the reply helpers and the
// connection list.
#pragma once

#include "netinet/ip/ip.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/tcp/tcp.h"

namespace rk {

struct mbuf;
struct inpcb;
struct tcpcb;
struct tcp_key;

// The header template: a 40-byte IP header area (IPv4 uses the first 20) and the TCP header.
struct tcptemp {
    uint8_t tt_ipgen[40];
    tcphdr tt_t;
};
static_assert(sizeof(tcptemp) == 60);
constexpr int TCP_TEMPLATE_HDR = IP_HDRMIN + static_cast<int>(sizeof(tcphdr));
constexpr int TCPTV_SRTTDFLT_HZ = 3;  // seconds of the first RTO

// The stored IP options of a pcb (null, *len 0 when none) and the offset of their first-hop
// slot (0 when no source route).
const uint8_t* tcp_pcb_options(const inpcb* inp, int* len, uint32_t* firsthop);
// A source-routed packet goes first to the option's first hop: exchange it with the
// destination.
void tcp_swap_firsthop(ip* iph, uint32_t firsthop);
int tcp_default_ttl();
void tcp_pcbinfo_init(int hashsize);
void tcp_foreach(void (*fn)(tcpcb* tp));

void tcp_sign(mbuf* m, ip* iph, tcphdr* th, uint8_t* opt, int tlen, int hlen, const tcp_key* key);
void tcp_checksum(mbuf* m, ip* iph, tcphdr* th, int hlen, int tlen);
void tcp_reset_for(tcpcb* tp, mbuf* m, ip* iph, tcphdr* th, int tlen);

// Whether the peer of a connection sits on an attached network of its route table.
bool tcp_peer_local(tcpcb* tp);

}  // namespace rk

namespace rk {

struct rtb;

struct socket;
tcpcb* sototcpcb(const socket* so);
// The logical unit the pcb is bound to, 0 when none.
u_int tcp_pcb_unit(const inpcb* inp);

// The IP options of a SYN, reversed, become the new connection's (replies follow the route back).
void tcp_save_synoptions(inpcb* inp, const uint8_t* opts, int len);

// The table index a lookup of connections in table t uses (any table when null).
uint16_t tcp_table_index(const rtb* t);
// The table a connect looks for a conflicting connection in: the pcb's index, else any.
u_int tcp_pcb_table_index(const inpcb* inp);
// Marks the pcb as attached by TCP.
void tcp_pcb_mark_tcp(inpcb* inp);
extern inpcbhead tcb;
extern inpcbinfo tcbinfo;

}  // namespace rk
