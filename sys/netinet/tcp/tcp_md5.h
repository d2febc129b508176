// RFC 2385 segment signatures: the digest, the acceptance rules of received segments and the
// per-peer keys a superuser configures on a socket (TCP_MD5SIG).
#pragma once

#include "kern/types.h"
#include "netinet/tcp/tcp.h"

namespace rk {

struct mbuf;
struct ip;
struct tcpcb;
struct tcpopt;
struct sockopt;
struct MD5_CTX;

struct tcp_key {
    tcp_key* tk_next;
    uint32_t tk_addr;  // peer, network order
    uint16_t tk_keylen;
    uint8_t tk_key[TCP_MD5SIG_MAXKEYLEN];
};
// Keys one socket may hold; more is ENOBUFS.
constexpr int TCP_MAXKEYS = 32;

// MD5 over the pseudo-header, the fixed TCP header with a zero checksum (th in network order),
// the (tlen - data offset) data bytes at off in m, and the key.
void tcp_compute_digest(const mbuf* m, const ip* iph, const tcphdr* th, int tlen, int off,
                        uint8_t out[TCP_SIGLEN], const tcp_key* key);
void tcp_digest_mbuf(MD5_CTX* ctx, const mbuf* m, int off, int len);
// th in host order (as input holds it); converted for the computation and back.
bool tcp_digest_ok(const mbuf* m, const ip* iph, tcphdr* th, int tlen, int off,
                   const uint8_t* digest, const tcp_key* key);
// 1 accept, 0 drop (logged, rate-limited).
int tcp_auth_ok(const mbuf* m, tcpcb* tp, const ip* iph, tcphdr* th, const tcpopt* to, int tlen,
                int off);

// The connection's key from its socket's keys for its foreign address; sets TF_SIGNATURE.
void tcp_getkey(tcpcb* tp);
// Frees every key of the control block.
void tcp_freekey(tcpcb* tp);
// The listener's keys are copied for a connection it accepts: ENOBUFS when out of memory.
[[nodiscard]] int tcp_copykeys(const tcpcb* from, tcpcb* to);
// TCP_MD5SIG: superuser only; set adds, replaces or (key length 0) removes a peer's key.
[[nodiscard]] int tcp_md5sig_setopt(tcpcb* tp, sockopt* sopt);

}  // namespace rk
