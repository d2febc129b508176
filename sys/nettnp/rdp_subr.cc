// RDP connections: opening and closing, the segment header and the segments sent.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/time/time.h"
#include "nettnp/rdp.h"
#include "nettnp/tnp_output.h"
#include "nettnp/tnp_pcb.h"

namespace rk {

struct rdpstat rdpstat;

const char* rdp_conn_sprintf_state(uint8_t state) {
    static const char* const names[] = {"Closed", "Listen", "Syn-Sent", "Syn-Rcvd", "Open", "Close-Wait"};
    return state >= 1 && state <= 6 ? names[state - 1] : "Unknown";
}

void rdp_conn_set_state(rdp_conn* c, rdp_state s) {
    c->rc_state = s;
    if (s == rdp_state::close_wait) c->rc_timer = RDP_CLOSE_WAIT_TICKS;
}

void rdp_conn_init(rdp_conn* c, tcb* t) {
    c->rc_tcb = t;
    c->rc_state = rdp_state::closed;
    c->rc_lport = t->tcb_laddr.stnp_port;
    c->rc_fport = t->tcb_faddr.stnp_port;
}

void rdp_conn_destroy(rdp_conn* c) {
    rdp_conn_set_state(c, rdp_state::close_wait);
    c->rc_reserved = 0;
    soisdisconnected(c->rc_tcb->tcb_socket);
}

void rdp_open(rdp_conn* c, uint16_t rcvmax, uint16_t segsize, bool passive) {
    timeval tv;
    microtime(&tv);
    c->rc_snd_iss = static_cast<uint32_t>(tv.tv_usec);
    c->rc_snd_nxt = c->rc_snd_iss + 1;
    c->rc_snd_una = c->rc_snd_iss;
    c->rc_snd_max = c->rc_rcv_max = rcvmax;
    c->rc_segsize = segsize;
    if (passive) {
        c->rc_passive |= 1;
        rdp_conn_set_state(c, rdp_state::listen);
        return;
    }
    rdp_conn_set_state(c, rdp_state::syn_sent);
    c->rc_timer = 2;
    soisconnecting(c->rc_tcb->tcb_socket);
    (void)rdp_send_syn(c, c->rc_snd_iss, 0, 0, rcvmax, segsize);
}

void rdp_close(rdp_conn* c) {
    if (c == nullptr) return;
    switch (c->rc_state) {
    case rdp_state::close_wait:
        return;
    case rdp_state::syn_sent:
    case rdp_state::syn_rcvd:
        (void)rdp_send_rst(c, c->rc_snd_nxt, 0, 0);
        break;
    case rdp_state::open:
        (void)rdp_send_rst(c, c->rc_snd_nxt, c->rc_rcv_cur, 0);
        break;
    default:
        break;
    }
    rdp_conn_destroy(c);
}

mbuf* rdp_addhdr(mbuf* m, uint8_t flags) {
    int len = (flags & RDP_SYN) ? int(sizeof(rdp_synhdr)) : int(sizeof(rdp_hdr));
    if (m == nullptr) {
        if ((m = m_gethdr(M_DONTWAIT, MT_DATA)) == nullptr) return nullptr;
        m->m_data = m->m_pktdat + MHLEN - len;
        m->m_len = m->m_pkthdr.len = len;
    } else {
        int total = m->m_pkthdr.len;
        if ((m = m_prepend(m, len, M_DONTWAIT)) == nullptr) return nullptr;
        m->m_pkthdr.len = total + len;
    }
    memset(mtod<caddr_t>(m), 0, len);
    auto* h = mtod<rdp_hdr*>(m);
    h->rh_flags = static_cast<uint8_t>(flags | RDP_VERSION);
    h->rh_hlen = static_cast<uint8_t>(len / 2);
    return m;
}

int rdp_send(rdp_conn* c, mbuf* m, uint32_t seq, uint32_t ack, uint16_t dlen) {
    auto* h = mtod<rdp_hdr*>(m);
    h->rh_sport = c->rc_lport;
    h->rh_dport = c->rc_fport;
    h->rh_dlen = tnp_be16(dlen);
    h->rh_seq = tnp_be32(seq);
    h->rh_ack = tnp_be32(ack);
    if (dlen > 0) {
        c->rc_snd_nxt++;
        c->rc_timer = 2;
    }
    rdpstat.rdps_sndtotal++;
    tcb* t = c->rc_tcb;
    return tnp_output(m, t->tcb_faddr.stnp_addr, TNP_TYPE_RDP, nullptr, t);
}

int rdp_send_syn(rdp_conn* c, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t maxout, uint16_t segsize) {
    mbuf* m = rdp_addhdr(nullptr, static_cast<uint8_t>(RDP_SYN | (flags & RDP_ACK)));
    if (m == nullptr) return ENOBUFS;
    auto* s = mtod<rdp_synhdr*>(m);
    s->sh.rh_maxout = tnp_be16(maxout);
    s->sh_segsize = tnp_be16(segsize);
    s->sh_options = tnp_be16(RDP_OPT_SENT);
    c->rc_timer = 2;
    return rdp_send(c, m, seq, ack, 0);
}

static int send_bare(rdp_conn* c, uint8_t flags, uint32_t seq, uint32_t ack) {
    mbuf* m = rdp_addhdr(nullptr, flags);
    if (m == nullptr) return ENOBUFS;
    return rdp_send(c, m, seq, ack, 0);
}

int rdp_send_rst(rdp_conn* c, uint32_t seq, uint32_t ack, uint8_t flags) {
    return send_bare(c, static_cast<uint8_t>(RDP_RST | (flags & RDP_ACK)), seq, ack);
}
int rdp_send_nul(rdp_conn* c, uint32_t seq, uint32_t ack, uint8_t flags) {
    return send_bare(c, static_cast<uint8_t>(RDP_NUL | (flags & RDP_ACK)), seq, ack);
}
int rdp_send_ack(rdp_conn* c, uint32_t seq, uint32_t ack) {
    rdpstat.rdps_sndacks++;
    return send_bare(c, RDP_ACK, seq, ack);
}
int rdp_send_keepalive(rdp_conn* c, uint32_t seq, uint32_t ack) {
    rdpstat.rdps_kasent++;
    return send_bare(c, RDP_ACK | RDP_KEEPALIVE, seq, ack);
}

}  // namespace rk
