// RFC 2385 signatures: the rules that drop unsigned, wrongly signed and unexpectedly signed
// segments, and the per-peer keys of a socket (TCP_MD5SIG). At splnet.
#include "netinet/tcp/tcp_md5.h"

#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/support/ratelimit.h"
#include "kern/systm.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/ip.h"
#include "netinet/tcp/tcp_var.h"

namespace rk {

int tcp_auth_ok(const mbuf* m, tcpcb* tp, const ip* iph, tcphdr* th, const tcpopt* to, int tlen,
                int off) {
    static crv_ratelimit_cookie limit;
    const char* why;
    if (tp->t_flags & TF_SIGNATURE) {
        if (!(to->to_flags & TOF_SIGNATURE))
            why = "missing MD5 digest";
        else if (tp->t_key != nullptr && tcp_digest_ok(m, iph, th, tlen, off, to->to_digest, tp->t_key))
            return 1;
        else
            why = "wrong MD5 digest";
    } else {
        if (!(to->to_flags & TOF_SIGNATURE)) return 1;
        why = "unexpectedly has MD5 digest";
    }
    if (crv_ratelimit_throttle_allows(&limit)) {
        uint32_t a = ntohl(iph->ip_src.s_addr);
        log(LOG_WARNING, "tcp_auth_ok: Packet from %u.%u.%u.%u:%d %s\n", a >> 24, (a >> 16) & 0xff,
            (a >> 8) & 0xff, a & 0xff, ntohs(th->th_sport), why);
    }
    return 0;
}

void tcp_getkey(tcpcb* tp) {
    tp->t_key = nullptr;
    for (tcp_key* k = tp->t_keys; k != nullptr; k = k->tk_next)
        if (k->tk_addr == tp->t_inpcb->inp_faddr.s_addr) tp->t_key = k;
    if (tp->t_key != nullptr)
        tp->t_flags |= TF_SIGNATURE;
    else
        tp->t_flags &= ~TF_SIGNATURE;
    // A signed SYN has no room left for connection counts: a signed connection does without
    // them from its handshake on (an established one keeps what it agreed; its counts fit).
    if (tp->t_key != nullptr && !TCPS_HAVEESTABLISHED(tp->t_state)) tp->t_flags &= ~TF_REQ_CC;
}

void tcp_freekey(tcpcb* tp) {
    while (tcp_key* k = tp->t_keys) {
        tp->t_keys = k->tk_next;
        free(k, M_PCB);
    }
    tp->t_key = nullptr;
}

int tcp_copykeys(const tcpcb* from, tcpcb* to) {
    for (const tcp_key* k = from->t_keys; k != nullptr; k = k->tk_next) {
        auto* n = static_cast<tcp_key*>(malloc(sizeof(tcp_key), M_PCB, M_NOWAIT));
        if (n == nullptr) return ENOBUFS;
        *n = *k;
        n->tk_next = to->t_keys;
        to->t_keys = n;
    }
    return 0;
}

int tcp_md5sig_setopt(tcpcb* tp, sockopt* sopt) {
    if (sopt->sopt_p != nullptr)
        if (int error = suser(sopt->sopt_p)) return error;
    tcp_md5sig req;
    if (int error = sooptcopyin(sopt, &req, sizeof req, sizeof req)) return error;
    if (req.tcpm_addr.sin_family != AF_INET) return EAFNOSUPPORT;
    if (req.tcpm_keylen > TCP_MD5SIG_MAXKEYLEN) return EINVAL;
    tcp_key** pp = &tp->t_keys;
    int n = 0;
    for (; *pp != nullptr && (*pp)->tk_addr != req.tcpm_addr.sin_addr.s_addr; pp = &(*pp)->tk_next) n++;
    tcp_key* k = *pp;
    if (req.tcpm_keylen == 0) {
        if (k == nullptr) return ENOENT;
        *pp = k->tk_next;
        if (tp->t_key == k) {
            tp->t_key = nullptr;
            tp->t_flags &= ~TF_SIGNATURE;
        }
        free(k, M_PCB);
        return 0;
    }
    if (k == nullptr) {
        if (n >= TCP_MAXKEYS) return ENOBUFS;
        k = static_cast<tcp_key*>(malloc(sizeof *k, M_PCB, M_NOWAIT | M_ZERO));
        if (k == nullptr) return ENOBUFS;
        k->tk_addr = req.tcpm_addr.sin_addr.s_addr;
        *pp = k;
    }
    k->tk_keylen = req.tcpm_keylen;
    memcpy(k->tk_key, req.tcpm_key, req.tcpm_keylen);
    // A connection to this peer signs from now on.
    if (tp->t_state > TCPS_LISTEN && tp->t_inpcb->inp_faddr.s_addr == k->tk_addr) tcp_getkey(tp);
    return 0;
}

}  // namespace rk
