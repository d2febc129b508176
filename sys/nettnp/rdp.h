// The reliable datagram protocol over the transport (type-3 frames): segments, the
// connection record, its states, input and timers. Everything runs at splnet.
#pragma once

#include "kern/types.h"
#include "nettnp/tnp_hdr.h"

namespace rk {

struct mbuf;
struct tcb;
struct socket;
struct pr_usrreqs;

enum : uint8_t {
    RDP_SYN = 0x80,
    RDP_ACK = 0x40,
    RDP_EACK = 0x20,
    RDP_RST = 0x10,
    RDP_NUL = 0x08,
    RDP_KEEPALIVE = 0x04,
    RDP_VERSION = 0x02,  // bits 0-1 of the flags byte
};

// Segment header, big-endian on the wire.
struct rdp_hdr {
    uint8_t rh_flags;
    uint8_t rh_hlen;   // 16-bit words
    uint16_t rh_sport;
    uint16_t rh_dport;
    uint16_t rh_dlen;
    uint32_t rh_seq;
    uint32_t rh_ack;
    uint16_t rh_sum;
    uint16_t rh_maxout;  // SYN only; else 0
};
static_assert(sizeof(rdp_hdr) == 20);
static_assert(offsetof(rdp_hdr, rh_sum) == 16, "the frame checksum is written here");
struct rdp_synhdr {
    rdp_hdr sh;
    uint16_t sh_segsize;
    uint16_t sh_options;
};
static_assert(sizeof(rdp_synhdr) == 24);

constexpr uint16_t RDP_OPT_SENT = 3;
constexpr uint16_t RDP_OPT_KEEPALIVE = 0x2;  // the sender takes part in keepalives
constexpr uint16_t RDP_RCVMAX = 16;
constexpr uint16_t RDP_SEGSIZE = 1500;

enum class rdp_state : uint8_t { closed = 1, listen = 2, syn_sent = 3, syn_rcvd = 4, open = 5, close_wait = 6 };

struct rdp_conn {
    tcb* rc_tcb;
    rdp_state rc_state;
    uint8_t rc_reserved;
    uint16_t rc_lport, rc_fport;  // network order
    uint8_t rc_passive;
    uint32_t rc_options;     // of the peer's SYN
    uint32_t rc_snd_nxt, rc_snd_una, rc_snd_iss, rc_snd_max;
    uint32_t rc_rcv_cur, rc_rcv_irs;
    uint16_t rc_rcv_max;
    uint16_t rc_peer_segsize;
    uint16_t rc_segsize;
    uint16_t rc_retries;
    uint16_t rc_timer;       // fast ticks; 0 off
    uint16_t rc_idle;
    uint32_t rc_last_una;
    uint8_t rc_outoforder;
};

// Counters (rdpstat).
struct rdpstat {
    uint64_t rdps_rcvtotal, rdps_rcvbadsum, rdps_rcvshort, rdps_outofwindow, rdps_noport;
    uint64_t rdps_rcvackadv, rdps_rcvdrop, rdps_sndtotal, rdps_sndrexmit, rdps_connects;
    uint64_t rdps_sndacks, rdps_rcvrst, rdps_kaanswered, rdps_kasent, rdps_outoforder;
};
extern struct rdpstat rdpstat;
extern int rdp_close_on_timeout;
extern int rdp_trace;

constexpr int RDP_SYN_RETRIES = 10;
constexpr int RDP_REXMT_LIMIT = 20;
constexpr uint16_t RDP_CLOSE_WAIT_TICKS = 5;

const char* rdp_conn_sprintf_state(uint8_t state);

// Sequence numbers compare across the 32-bit wrap.
inline bool rdp_seq_lt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool rdp_seq_leq(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }

void rdp_open(rdp_conn* c, uint16_t rcvmax, uint16_t segsize, bool passive);
void rdp_close(rdp_conn* c);
void rdp_conn_destroy(rdp_conn* c);
void rdp_conn_set_state(rdp_conn* c, rdp_state s);
void rdp_conn_init(rdp_conn* c, tcb* t);

mbuf* rdp_addhdr(mbuf* m, uint8_t flags);
[[nodiscard]] int rdp_send(rdp_conn* c, mbuf* m, uint32_t seq, uint32_t ack, uint16_t dlen);
int rdp_send_syn(rdp_conn* c, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t maxout, uint16_t segsize);
int rdp_send_rst(rdp_conn* c, uint32_t seq, uint32_t ack, uint8_t flags);
int rdp_send_ack(rdp_conn* c, uint32_t seq, uint32_t ack);
int rdp_send_nul(rdp_conn* c, uint32_t seq, uint32_t ack, uint8_t flags);
int rdp_send_keepalive(rdp_conn* c, uint32_t seq, uint32_t ack);

bool rdp_rcv_seq_is_valid(const rdp_conn* c, uint32_t seq, rdp_state s);
// A type-3 frame, transport header in front.
void tnp_rdp_input(mbuf* m);

// Timers and the send window.
void rdp_init();
void rdp_hpri_start();  // the keepalive chains rdp_init asked for, once
void rdp_fasttimo();
void rdp_slowtimo();
void rdp_hpri_timo(void*);
void rdp_hpri_scan();  // the keepalive timer's work, without re-arming
[[nodiscard]] int rdp_output(tcb* t);
[[nodiscard]] int rdp_retransmit(tcb* t);
void rdp_sbdrop(rdp_conn* c, uint32_t count);
int rdp_sb_winfull(const socket* so);

extern pr_usrreqs rdp_usrreqs;

}  // namespace rk
