// RDP segment input: finding the connection and the state machine. Runs in the network
// daemon at splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/systm.h"
#include "nettnp/rdp.h"
#include "nettnp/tnp_output.h"
#include "nettnp/tnp_pcb.h"

namespace rk {

namespace {
// A segment's header in host order, with the SYN fields when it has them.
struct seg {
    uint8_t flags;
    int hlen;  // bytes
    uint16_t sport, dport, dlen;
    uint32_t seq, ack;
    uint16_t maxout, segsize, options;
    bool has(uint8_t f) const { return (flags & f) != 0; }
};

void parse(const uint8_t* p, seg* s) {
    auto be16 = [p](int o) { return uint16_t(p[o] << 8 | p[o + 1]); };
    auto be32 = [p](int o) { return uint32_t(p[o]) << 24 | p[o + 1] << 16 | p[o + 2] << 8 | p[o + 3]; };
    s->flags = p[0];
    s->hlen = p[1] * 2;
    s->sport = be16(2);
    s->dport = be16(4);
    s->dlen = be16(6);
    s->seq = be32(8);
    s->ack = be32(12);
    s->maxout = s->segsize = s->options = 0;
    if (s->has(RDP_SYN)) {
        s->maxout = be16(18);
        s->segsize = be16(20);
        s->options = be16(22);
    }
}

// RST+ACK for a segment no connection takes.
void respond_undefined(const seg& s, uint32_t src) {
    if (s.has(RDP_RST)) return;
    mbuf* m = rdp_addhdr(nullptr, RDP_RST | RDP_ACK);
    if (m == nullptr) return;
    auto* h = mtod<rdp_hdr*>(m);
    h->rh_sport = tnp_be16(s.dport);
    h->rh_dport = tnp_be16(s.sport);
    h->rh_ack = tnp_be32(s.seq + 1);
    rdpstat.rdps_sndtotal++;
    (void)tnp_output(m, src, TNP_TYPE_RDP, nullptr, nullptr);
}

// A connection for a SYN that reached a listener: a new socket on its queue.
rdp_conn* spawn(tcb* lt, const seg& s, uint32_t src, uint32_t dst) {
    socket* so = sonewconn(lt->tcb_socket, 0);
    if (so == nullptr) return nullptr;
    tcb* t = sototcb(so);
    t->tcb_laddr = {sizeof(sockaddr_tnp), lt->tcb_laddr.stnp_family, lt->tcb_laddr.stnp_port, dst};
    t->tcb_faddr = {sizeof(sockaddr_tnp), lt->tcb_laddr.stnp_family, tnp_be16(s.sport), src};
    rdp_conn* c = t->tcb_conn;
    rdp_conn_init(c, t);
    rdp_open(c, lt->tcb_conn->rc_rcv_max, lt->tcb_conn->rc_segsize, true);
    c->rc_timer = 0;
    c->rc_idle = 0;
    return c;
}

rdp_conn* rdp_pcblookup(const seg& s, uint32_t src, uint32_t dst) {
    tcb* t = tnp_tcblookup(s.dport, src, s.sport, TNP_PROTO_RDP, false);
    if (t != nullptr && t->tcb_faddr.stnp_addr != 0) return t->tcb_conn;
    if (!s.has(RDP_SYN)) return nullptr;
    t = tnp_tcblookup(s.dport, 0, 0, TNP_PROTO_RDP, true);
    if (t == nullptr || !(t->tcb_socket->so_options & SO_ACCEPTCONN)) return nullptr;
    return spawn(t, s, src, dst);
}

void refuse(rdp_conn* c) {
    c->rc_tcb->tcb_socket->so_error = ECONNREFUSED;
    rdp_conn_set_state(c, rdp_state::closed);
    rdp_close(c);
}

void established(rdp_conn* c) {
    c->rc_timer = 0;
    rdp_conn_set_state(c, rdp_state::open);
    soisconnected(c->rc_tcb->tcb_socket);
    rdpstat.rdps_connects++;
}

void take_syn(rdp_conn* c, const seg& s) {
    c->rc_rcv_cur = c->rc_rcv_irs = s.seq;
    c->rc_snd_max = s.maxout;
    c->rc_options = s.options;
}

void in_closed(rdp_conn* c, const seg& s) {
    if (s.has(RDP_RST)) return;
    if (s.has(RDP_ACK) || s.has(RDP_NUL)) (void)rdp_send_rst(c, s.ack + 1, 0, 0);
    else (void)rdp_send_rst(c, 0, s.seq, RDP_ACK);
}

void in_listen(rdp_conn* c, const seg& s) {
    if (!s.has(RDP_SYN) || s.has(RDP_RST)) return;
    take_syn(c, s);
    c->rc_peer_segsize = s.segsize;
    rdp_conn_set_state(c, rdp_state::syn_rcvd);
    soisconnecting(c->rc_tcb->tcb_socket);
    (void)rdp_send_syn(c, c->rc_snd_iss, c->rc_rcv_cur, RDP_ACK, c->rc_rcv_max, c->rc_segsize);
}

// Only an acknowledgement of our SYN may complete the handshake: a stale or forged one
// would leave SND.UNA outside the window and block sending for good.
void in_syn_sent(rdp_conn* c, const seg& s) {
    if (s.has(RDP_RST)) {
        if (s.has(RDP_ACK)) refuse(c);
        return;
    }
    if (s.has(RDP_ACK) && s.ack != c->rc_snd_iss) {
        (void)rdp_send_rst(c, s.ack + 1, 0, 0);
        return;
    }
    if (!s.has(RDP_SYN)) return;  // an ACK of our SYN alone: the SYN+ACK is still to come
    take_syn(c, s);
    c->rc_segsize = s.segsize;
    if (s.has(RDP_ACK)) {
        c->rc_snd_una = s.ack + 1;
        established(c);
        (void)rdp_send_ack(c, c->rc_snd_nxt, c->rc_rcv_cur);
        return;
    }
    rdp_conn_set_state(c, rdp_state::syn_rcvd);
    (void)rdp_send_syn(c, c->rc_snd_iss, s.seq, RDP_ACK, c->rc_rcv_max, c->rc_segsize);
}

void receive(rdp_conn* c, const seg& s, mbuf*& m);

// A NUL takes a sequence number and carries no data.
void take_nul(rdp_conn* c, const seg& s) {
    if (s.seq != c->rc_rcv_cur + 1) return;
    c->rc_rcv_cur = s.seq;
    (void)rdp_send_ack(c, c->rc_snd_nxt, c->rc_rcv_cur);
}

void in_syn_rcvd(rdp_conn* c, const seg& s, mbuf*& m) {
    if (s.has(RDP_RST)) return refuse(c);
    if (!rdp_rcv_seq_is_valid(c, s.seq, rdp_state::syn_rcvd)) {
        (void)rdp_send_ack(c, c->rc_snd_nxt, c->rc_rcv_cur);
        return;
    }
    if (s.has(RDP_SYN) || s.has(RDP_EACK)) {
        (void)rdp_send_rst(c, s.ack + 1, 0, 0);
        return;
    }
    if (!s.has(RDP_ACK)) {
        if (s.has(RDP_NUL)) take_nul(c, s);
        else if (s.dlen > 0) receive(c, s, m);
        return;
    }
    if (s.ack == c->rc_snd_iss) {
        c->rc_snd_una = c->rc_snd_iss + 1;
        established(c);
        return;
    }
    (void)rdp_send_rst(c, s.ack + 1, 0, 0);
    rdp_conn_set_state(c, rdp_state::closed);
    rdp_close(c);
}

// An acknowledgement in the window frees the records it covers.
void take_ack(rdp_conn* c, uint32_t ack) {
    uint32_t una = c->rc_snd_una;
    if (ack - una >= c->rc_snd_nxt - una) return;
    c->rc_snd_una = ack + 1;
    rdpstat.rdps_rcvackadv++;
    rdp_sbdrop(c, ack - una + 1);
    (void)rdp_retransmit(c->rc_tcb);
}

void in_open(rdp_conn* c, const seg& s, mbuf*& m) {
    if (s.has(RDP_RST)) {
        rdpstat.rdps_rcvrst++;
        return rdp_conn_destroy(c);
    }
    if (!rdp_rcv_seq_is_valid(c, s.seq, rdp_state::open)) {
        rdpstat.rdps_outofwindow++;
        (void)rdp_send_ack(c, c->rc_snd_nxt, c->rc_rcv_cur);
        return;
    }
    c->rc_idle = 0;
    if (s.has(RDP_NUL)) return take_nul(c, s);
    if (s.has(RDP_SYN)) {
        (void)rdp_send_rst(c, s.ack + 1, 0, 0);
        soisdisconnected(c->rc_tcb->tcb_socket);
        log(LOG_ERR, "rdp_receive_open(): lost connection\n");
        rdp_conn_set_state(c, rdp_state::closed);
        return rdp_close(c);
    }
    if (s.has(RDP_ACK)) take_ack(c, s.ack);
    if (c->rc_state != rdp_state::open) return;
    if (s.has(RDP_KEEPALIVE)) {
        rdpstat.rdps_kaanswered++;
        (void)rdp_send_ack(c, c->rc_snd_nxt, c->rc_rcv_cur);
        return;
    }
    if (s.dlen > 0) receive(c, s, m);
}

// In-order data becomes a record (m is taken); anything else waits for the sender's
// retransmission.
void receive(rdp_conn* c, const seg& s, mbuf*& m) {
    if (s.seq != c->rc_rcv_cur + 1) {
        rdpstat.rdps_outoforder++;
        if (++c->rc_outoforder > RDP_RCVMAX) {
            (void)rdp_send_ack(c, c->rc_snd_nxt, c->rc_rcv_cur);
            c->rc_outoforder = 0;
        }
        return;
    }
    socket* so = c->rc_tcb->tcb_socket;
    m_adj(m, s.hlen);
    m_adj(m, int(s.dlen) - m->m_pkthdr.len);
    if (s.dlen >= sbspace(&so->so_rcv)) {
        rdpstat.rdps_rcvdrop++;
        return;
    }
    sbappendrecord(&so->so_rcv, m);
    m = nullptr;
    c->rc_rcv_cur = s.seq;
    (void)rdp_send_ack(c, c->rc_snd_nxt, s.seq);
    sorwakeup(so);
    c->rc_outoforder = 0;
}
}  // namespace

bool rdp_rcv_seq_is_valid(const rdp_conn* c, uint32_t seq, rdp_state s) {
    if (s == rdp_state::syn_rcvd) {
        uint32_t d = seq - c->rc_rcv_irs;
        return d > 0 && d < 2u * c->rc_rcv_max;
    }
    uint32_t lo = c->rc_rcv_cur - c->rc_rcv_max - 1;
    return seq - lo <= 2u * c->rc_rcv_max + 2;
}

void tnp_rdp_input(mbuf* m) {
    tnp_hdr_info h;
    if (tnp_hdr_parse(mtod<const uint8_t*>(m), m->m_len, &h) != 0 || m->m_pkthdr.len < h.hdrlen + int(sizeof(rdp_hdr))) {
        rdpstat.rdps_rcvshort++;
        m_freem(m);
        return;
    }
    uint8_t flags = 0;
    m_copydata(m, h.hdrlen, 1, reinterpret_cast<caddr_t>(&flags));
    int need = h.hdrlen + ((flags & RDP_SYN) ? int(sizeof(rdp_synhdr)) : int(sizeof(rdp_hdr)));
    if (m->m_pkthdr.len < need) {
        rdpstat.rdps_rcvshort++;
        m_freem(m);
        return;
    }
    if ((m = m_pullup(m, need)) == nullptr) {
        rdpstat.rdps_rcvshort++;
        return;
    }
    rdpstat.rdps_rcvtotal++;
    if (tnp_checksum(m) != 0) {
        rdpstat.rdps_rcvbadsum++;
        m_freem(m);
        return;
    }
    seg s;
    parse(mtod<const uint8_t*>(m) + h.hdrlen, &s);
    if (s.hlen < need - h.hdrlen || h.hdrlen + s.hlen + s.dlen > m->m_pkthdr.len) {
        rdpstat.rdps_rcvshort++;
        m_freem(m);
        return;
    }
    rdp_conn* c = rdp_pcblookup(s, h.src, h.dst);
    if (c == nullptr) {
        rdpstat.rdps_noport++;
        respond_undefined(s, h.src);
        m_freem(m);
        return;
    }
    m_adj(m, h.hdrlen);
    switch (c->rc_state) {
    case rdp_state::closed: in_closed(c, s); break;
    case rdp_state::listen: in_listen(c, s); break;
    case rdp_state::syn_sent: in_syn_sent(c, s); break;
    case rdp_state::syn_rcvd: in_syn_rcvd(c, s, m); break;
    case rdp_state::open: in_open(c, s, m); break;
    case rdp_state::close_wait: break;
    }
    if (m != nullptr) m_freem(m);
}

}  // namespace rk
