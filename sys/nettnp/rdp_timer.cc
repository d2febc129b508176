// RDP over time: the send window, retransmission, SYN resends, Close-Wait and keepalives.
// Timer routines run from softclock and walk tcblist at splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "nettnp/rdp.h"
#include "nettnp/tnp_neighbor.h"
#include "nettnp/tnp_output.h"
#include "nettnp/tnp_pcb.h"

namespace rk {

int rdp_close_on_timeout;
int rdp_trace;

namespace {
// The nth record of the send buffer, oldest first.
mbuf* record(const socket* so, uint32_t n) {
    mbuf* m = so->so_snd.sb_mb;
    for (; m != nullptr && n > 0; n--) m = m->m_nextpkt;
    return m;
}

// A copy of a record with an ACK header in front; null when an mbuf is lacking.
mbuf* segment(mbuf* rec, uint16_t* dlen) {
    int len = m_length(rec);
    *dlen = static_cast<uint16_t>(len);
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    m->m_len = 0;
    if (len > 0 && (m->m_next = m_copym(rec, 0, M_COPYALL, M_DONTWAIT)) == nullptr) {
        m_freem(m);
        return nullptr;
    }
    m->m_pkthdr.len = len;
    return rdp_addhdr(m, RDP_ACK);
}

bool rdp_block(const tcb* t) { return t->tcb_proto == TNP_PROTO_RDP && t->tcb_conn != nullptr; }

void drop(rdp_conn* c) {
    socket* so = c->rc_tcb->tcb_socket;
    so->so_error = EHOSTDOWN;
    rdp_conn_set_state(c, rdp_state::close_wait);
    soisdisconnected(so);
}

const char* error_text(int error) {
    switch (error) {
    case ENOBUFS: return "No buffer space available";
    case EHOSTUNREACH: return "No route to host";
    case EMSGSIZE: return "Message too long";
    default: return "Unknown error";
    }
}

int last_rexmt_log;  // ticks of the last retransmission error logged

void open_fired(rdp_conn* c) {
    if (c->rc_snd_una != c->rc_last_una) {
        c->rc_last_una = c->rc_snd_una;
        c->rc_retries = 0;
    }
    if (rdp_close_on_timeout && !tnp_debug_mode && c->rc_retries > RDP_REXMT_LIMIT) {
        drop(c);
        log(LOG_ERR, "rdp retransmit limit exceeded, connection dropped\n");
        return;
    }
    int error = rdp_retransmit(c->rc_tcb);
    if (error != 0 && (ticks - last_rexmt_log >= 2 * hz || last_rexmt_log == 0)) {
        last_rexmt_log = ticks;
        const tcb* t = c->rc_tcb;
        log(LOG_ERR, "rdp retransmit error: %s (%d) src %d:%d dest %d:%d\n", error_text(error), error,
            int(t->tcb_laddr.stnp_addr), tnp_be16(t->tcb_laddr.stnp_port), int(t->tcb_faddr.stnp_addr),
            tnp_be16(t->tcb_faddr.stnp_port));
    }
}

// One fired timer; false when the block is gone.
bool fired(rdp_conn* c) {
    tcb* t = c->rc_tcb;
    switch (c->rc_state) {
    case rdp_state::syn_sent:
    case rdp_state::syn_rcvd:
        if (c->rc_retries <= RDP_SYN_RETRIES) {
            c->rc_retries++;
            // A resent SYN+ACK acknowledges the peer's SYN as the first did: with anything
            // else the peer would take a wrong SND.UNA.
            bool ack = c->rc_state == rdp_state::syn_rcvd;
            (void)rdp_send_syn(c, c->rc_snd_iss, ack ? c->rc_rcv_cur : 0, ack ? RDP_ACK : 0, c->rc_rcv_max,
                               c->rc_segsize);
            return true;
        }
        t->tcb_socket->so_error = ECONNREFUSED;
        rdp_conn_set_state(c, rdp_state::closed);
        soisdisconnected(t->tcb_socket);
        tcb_detach(t);
        return false;
    case rdp_state::close_wait:
        tcb_detach(t);
        return false;
    case rdp_state::open:
        open_fired(c);
        return true;
    default:
        return true;
    }
}
}  // namespace

int rdp_output(tcb* t) {
    rdp_conn* c = t->tcb_conn;
    if (c->rc_state != rdp_state::open) return 0;
    while (c->rc_snd_nxt - c->rc_snd_una < c->rc_snd_max) {
        mbuf* rec = record(t->tcb_socket, c->rc_snd_nxt - c->rc_snd_una);
        if (rec == nullptr) return 0;
        uint16_t dlen;
        mbuf* m = segment(rec, &dlen);
        if (m == nullptr) return ENOBUFS;
        if (int error = rdp_send(c, m, c->rc_snd_nxt, c->rc_rcv_cur, dlen)) return error;
    }
    return 0;
}

int rdp_retransmit(tcb* t) {
    rdp_conn* c = t->tcb_conn;
    mbuf* rec = t->tcb_socket->so_snd.sb_mb;
    if (rec == nullptr || t->tcb_socket->so_snd.sb_cc == 0 || c->rc_snd_nxt == c->rc_snd_una) {
        c->rc_timer = 0;
        return 0;
    }
    uint16_t dlen;
    mbuf* m = segment(rec, &dlen);
    if (m == nullptr) return ENOBUFS;
    auto* h = mtod<rdp_hdr*>(m);
    h->rh_sport = c->rc_lport;
    h->rh_dport = c->rc_fport;
    h->rh_dlen = tnp_be16(dlen);
    h->rh_seq = tnp_be32(c->rc_snd_una);
    h->rh_ack = tnp_be32(c->rc_rcv_cur);
    if (rdp_trace)
        printf("rdp_retransmit: addr %d port %d seq %d ack %d len %d\n", int(t->tcb_faddr.stnp_addr),
               tnp_be16(c->rc_fport), int(c->rc_snd_una), int(c->rc_rcv_cur), int(dlen));
    c->rc_timer = 1;
    c->rc_retries++;
    rdpstat.rdps_sndrexmit++;
    int error = tnp_output(m, t->tcb_faddr.stnp_addr, TNP_TYPE_RDP, nullptr, t);
    if (error == 0) rdpstat.rdps_sndtotal++;
    return error;
}

void rdp_sbdrop(rdp_conn* c, uint32_t count) {
    socket* so = c->rc_tcb->tcb_socket;
    for (uint32_t i = 0; i < count && so->so_snd.sb_mb != nullptr; i++) sbdroprecord(&so->so_snd);
    if (count == 0) return;
    sowwakeup(so);
    (void)rdp_output(c->rc_tcb);
}

int rdp_sb_winfull(const socket* so) {
    if (so == nullptr || sototcb(so) == nullptr) return -1;
    uint32_t n = 0;
    for (mbuf* m = so->so_snd.sb_mb; m != nullptr; m = m->m_nextpkt) n++;
    return n >= sototcb(so)->tcb_conn->rc_snd_max ? 1 : 0;
}

void rdp_fasttimo() {
    SplGuard g(splnet);
    for (tcb *t = tcblist.first(), *next; t != nullptr; t = next) {
        next = tcb_list::next(t);
        if (!rdp_block(t)) continue;
        rdp_conn* c = t->tcb_conn;
        if (c->rc_timer == 0) continue;
        if (c->rc_timer > 1) {
            c->rc_timer--;
            continue;
        }
        (void)fired(c);
    }
}

// Connections whose peer and socket both asked for keepalives.
static bool keeps_alive(const rdp_conn* c) {
    return c->rc_state == rdp_state::open && (c->rc_options & RDP_OPT_KEEPALIVE) &&
           (c->rc_tcb->tcb_socket->so_options & SO_KEEPALIVE);
}

void rdp_slowtimo() {
    SplGuard g(splnet);
    for (tcb* t : tcblist) {
        if (!rdp_block(t) || !keeps_alive(t->tcb_conn) || t->tcb_conn->rc_idle <= 10 || tnp_debug_mode) continue;
        drop(t->tcb_conn);
        log(LOG_ERR, "rdp keepalive expired, connection dropped - src %d:%d dest %d:%d\n",
            int(t->tcb_laddr.stnp_addr), tnp_be16(t->tcb_laddr.stnp_port), int(t->tcb_faddr.stnp_addr),
            tnp_be16(t->tcb_faddr.stnp_port));
    }
}

void rdp_hpri_scan() {
    SplGuard g(splnet);
    for (tcb* t : tcblist) {
        if (!rdp_block(t) || !keeps_alive(t->tcb_conn)) continue;
        rdp_conn* c = t->tcb_conn;
        if (++c->rc_idle > 2) (void)rdp_send_keepalive(c, c->rc_snd_nxt, c->rc_rcv_cur);
    }
}

void rdp_hpri_timo(void*) {
    rdp_hpri_scan();
    (void)timeout(rdp_hpri_timo, nullptr, hz / 2);
}

// Each RDP entry of the switch asks for a keepalive chain; the chains start with the first
// RDP socket, so a system without one runs no timer for it.
static int rdp_hpri_pending;
void rdp_init() { rdp_hpri_pending++; }

void rdp_hpri_start() {
    for (; rdp_hpri_pending > 0; rdp_hpri_pending--) (void)timeout(rdp_hpri_timo, nullptr, hz / 2);
}

}  // namespace rk
