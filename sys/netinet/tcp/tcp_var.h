// The TCP control block, its flags and states, the statistics, the tunables and the
// operations the TCP files export to each other. Everything here runs at splnet.
#pragma once

#include "kern/support/queue.h"
#include "kern/time/callout.h"
#include "kern/types.h"
#include "netinet/tcp/tcp_seq.h"

namespace rk {

struct mbuf;
struct inpcb;
struct socket;
struct sockopt;
struct sockaddr;
struct ip;
struct rt;
struct proc;
struct tcp_key;
struct pr_usrreqs;

enum tcp_state : int {
    TCPS_CLOSED = 0,
    TCPS_LISTEN = 1,
    TCPS_SYN_SENT = 2,
    TCPS_SYN_RECEIVED = 3,
    TCPS_ESTABLISHED = 4,
    TCPS_CLOSE_WAIT = 5,
    TCPS_FIN_WAIT_1 = 6,
    TCPS_CLOSING = 7,
    TCPS_LAST_ACK = 8,
    TCPS_FIN_WAIT_2 = 9,
    TCPS_TIME_WAIT = 10,
};
constexpr int TCP_NSTATES = 11;
constexpr bool TCPS_HAVERCVDSYN(int s) { return s >= TCPS_SYN_RECEIVED; }
constexpr bool TCPS_HAVEESTABLISHED(int s) { return s >= TCPS_ESTABLISHED; }
constexpr bool TCPS_HAVERCVDFIN(int s) { return s >= TCPS_TIME_WAIT; }

// t_flags
enum : uint32_t {
    TF_ACKNOW = 0x1,
    TF_DELACK = 0x2,
    TF_NODELAY = 0x4,
    TF_NOOPT = 0x8,
    TF_SENTFIN = 0x10,
    TF_REQ_SCALE = 0x20,
    TF_RCVD_SCALE = 0x40,
    TF_REQ_TSTMP = 0x80,
    TF_RCVD_TSTMP = 0x100,
    TF_SACK_PERMIT = 0x200,
    TF_NEEDSYN = 0x400,
    TF_NEEDFIN = 0x800,
    TF_NOPUSH = 0x1000,
    TF_REQ_CC = 0x2000,
    TF_RCVD_CC = 0x4000,
    TF_SENDCCNEW = 0x8000,
    TF_MORETOCOME = 0x10000,
    TF_LQ_OVERFLOW = 0x20000,
    TF_SIGNATURE = 0x40000,
    TF_PMTUD = 0x80000,
};

// The reassembly queue, sorted by sequence number.
struct tseg_qent {
    tseg_qent* tqe_next;
    tseg_qent* tqe_prev;
    int tqe_len;
    tcphdr* tqe_th;  // host-order header of the segment
    mbuf* tqe_m;
    uint32_t tqe_mbcnt;  // storage it holds, this entry included
};

enum : int { TCPT_REXMT = 0, TCPT_PERSIST, TCPT_KEEP, TCPT_2MSL, TCPT_DELACK, TCPT_NTIMERS };

struct tcpcb {
    tseg_qent* t_segq;
    mbuf* t_template;          // IP and TCP header, 40 bytes
    callout t_timer[TCPT_NTIMERS];
    inpcb* t_inpcb;
    int t_state;
    uint32_t t_flags;
    int t_dupacks;
    int t_maxseg;              // MSS proper
    int t_maxopd;              // option-plus-data size
    int t_mss_cap;             // socket option 2, 0 none
    int t_peer_mss;            // peer's offer
    int t_force;               // window probe in progress

    tcp_seq snd_una, snd_nxt, snd_up, snd_wl1, snd_wl2, iss, snd_max;
    uint32_t snd_wnd;
    tcp_seq rcv_nxt, rcv_up, irs, rcv_adv;
    tcp_seq last_ack_sent;
    uint32_t rcv_wnd;
    uint32_t snd_cwnd, snd_ssthresh;
    tcp_seq snd_recover;

    uint32_t t_rcvtime;        // ticks of the last segment received
    uint32_t t_starttime;
    int t_rtttime;             // ticks since the timed segment left, 0 none
    tcp_seq t_rtseq;
    int t_rxtcur;              // current RTO in ticks
    int t_rxtshift;
    int t_srtt;                // × 32
    int t_rttvar;              // × 16
    int t_rttmin;
    uint32_t t_rttupdated;
    uint32_t max_sndwnd;
    int t_softerror;

    int8_t t_oobflags;
    int8_t t_iobc;
    uint8_t snd_scale, rcv_scale, request_r_scale, requested_s_scale;
    uint32_t ts_recent;
    uint32_t ts_recent_age;
    tcp_cc cc_send, cc_recv;

    uint32_t snd_cwnd_prev, snd_ssthresh_prev;
    uint32_t t_badrxtwin;

    tcp_key* t_keys;           // configured peer keys (TCP_MD5SIG), owned
    tcp_key* t_key;            // this connection's key, one of t_keys; null when none
    uint16_t t_rcvif;          // unit index the SYN arrived on
    uint8_t t_bindrcvif;       // replies through that unit's table
    uint32_t t_segqmbcnt;      // storage the reassembly queue holds
    TailqEntry<tcpcb> t_orphan;  // on tcp_orphans once no process holds the socket
    tcp_seq t_orphan_una;        // snd_una at an orphan's last persist check that saw progress
    uint32_t t_orphan_since;     // ticks of that check
    uint32_t t_orphan_acked;     // ticks the peer last acknowledged an orphan's new data
};

// t_oobflags
enum : int8_t { TCPOOB_HAVEDATA = 0x1, TCPOOB_HADDATA = 0x2 };

// The socket of a connection.
socket* tcp_socket(const tcpcb* tp);

// Received options (tcp_dooptions), zeroed per segment.
struct tcpopt {
    uint32_t to_flags;
    uint32_t to_tsval;
    uint32_t to_tsecr;
    tcp_cc to_cc;
    tcp_cc to_ccecho;
    uint8_t to_digest[TCP_SIGLEN];
    uint16_t to_mss;        // the MSS option's value, 0 when none
    uint8_t to_requested_s_scale;
};
enum : uint32_t { TOF_TS = 0x1, TOF_CC = 0x2, TOF_CCNEW = 0x4, TOF_CCECHO = 0x8, TOF_SIGNATURE = 0x10,
                  TOF_MSS = 0x20, TOF_SCALE = 0x40 };

// net.inet.tcp.stats: 61 u32 counters; positions are read by user space.
struct tcpstat {
    uint32_t tcps_connattempt, tcps_accepts, tcps_connects, tcps_drops, tcps_conndrops;
    uint32_t tcps_closed, tcps_segstimed, tcps_rttupdated, tcps_delack, tcps_timeoutdrop;
    uint32_t tcps_rexmttimeo, tcps_persisttimeo, tcps_keeptimeo, tcps_keepprobe, tcps_keepdrops;
    uint32_t tcps_sndtotal, tcps_sndpack, tcps_sndbyte, tcps_sndrexmitpack, tcps_sndrexmitbyte;
    uint32_t tcps_sndacks, tcps_sndprobe, tcps_sndurg, tcps_sndwinup, tcps_sndctrl;
    uint32_t tcps_rcvtotal, tcps_rcvpack, tcps_rcvbyte, tcps_rcvbadsum, tcps_rcvbadoff;
    uint32_t tcps_rcvmemdrop, tcps_rcvshort, tcps_rcvduppack, tcps_rcvdupbyte, tcps_rcvpartduppack;
    uint32_t tcps_rcvpartdupbyte, tcps_rcvoopack, tcps_rcvoobyte, tcps_rcvpackafterwin,
        tcps_rcvbyteafterwin;
    uint32_t tcps_rcvafterclose, tcps_rcvwinprobe, tcps_rcvdupack, tcps_rcvacktoomuch, tcps_rcvackpack;
    uint32_t tcps_rcvackbyte, tcps_rcvwinupd, tcps_pawsdrop, tcps_predack, tcps_preddat;
    uint32_t tcps_unused50, tcps_cachedrtt, tcps_cachedrttvar, tcps_cachedssthresh, tcps_usedrtt;
    uint32_t tcps_usedrttvar, tcps_usedssthresh, tcps_persistdrop, tcps_badsyn, tcps_mturesent;
    uint32_t tcps_listendrop;
};
static_assert(sizeof(tcpstat) == 244, "net.inet.tcp.stats is read as this record");
static_assert(offsetof(tcpstat, tcps_rcvtotal) == 25 * 4 && offsetof(tcpstat, tcps_listendrop) == 60 * 4);
extern struct tcpstat tcpstat;

// Tunables (times in ticks).
extern int tcp_mssdflt, tcp_send_mssdflt, tcp_rttdflt, tcp_do_rfc1323, tcp_do_rfc1644;
extern int tcp_do_pmtu_discovery, path_mtu_discovery;
extern int tcp_keepinit, tcp_keepidle, tcp_keepintvl, tcp_delacktime, tcp_delack_enabled;
extern int tcp_msl, always_keepalive, tcp_log_in_vain, tcp_blackhole, tcp_lq_overflow;
extern int tcp_strict_rfc1948, tcp_isn_reseed_interval, ss_fltsz, ss_fltsz_local, ss_bump_retrans;
extern u_long tcp_sendspace, tcp_recvspace;
extern int tcp_tcbhashsize;
extern int tcp_maxidle, tcp_maxpersistidle;
extern int tcp_orphan_persist;  // ticks an orphan may make no progress against a shut window
extern tcp_cc tcp_ccgen;
constexpr int TCP_KEEPCNT = 8;
constexpr int TCP_MAXRXTSHIFT = 12;
constexpr int TCP_TOTBACKOFF = 511;
constexpr int TCPREXMTTHRESH = 3;
constexpr uint32_t TCP_MAXWIN_SCALED = uint32_t(TCP_MAXWIN) << TCP_MAXWINSHIFT;
extern const int tcp_backoff[TCP_MAXRXTSHIFT + 1];

// Control blocks and support.
void tcp_init();
tcpcb* tcp_newtcpcb(inpcb* inp);
mbuf* tcp_template(tcpcb* tp);
int tcp_respond(tcpcb* tp, void* ipgen, tcphdr* th, mbuf* m, tcp_seq ack, tcp_seq seq, int flags);
void tcp_sendreset(mbuf* m, int hl);
tcpcb* tcp_drop(tcpcb* tp, int error);
tcpcb* tcp_close(tcpcb* tp);
// Orphans, connections whose sockets no process holds (tcp_orphan.cc), oldest first: bounded
// per account and in all, and reset by one rule past a bound or under pressure on the socket
// zone, so that they never keep the sockets processes need nor another account's room.
extern Tailq<tcpcb, &tcpcb::t_orphan> tcp_orphans;
int32_t tcp_orphans_max();        // in all
int32_t tcp_orphans_acct_max();   // per account
int64_t tcp_orphan_store_max();   // storage in all; per account a quarter of its limit
void tcp_orphaned(tcpcb* tp);     // its process closed the socket
void tcp_orphan_forget(tcpcb* tp);  // the connection closes
void tcp_orphan_acked(tcpcb* tp);   // the peer acknowledged new data
// At a persist probe: the orphan made no progress behind a shut window for tcp_orphan_persist.
bool tcp_orphan_persist_over(tcpcb* tp);
// Resets one orphan (by the rule above) to give its socket back; false when there is none.
bool tcp_reclaim_orphan();
// Asks for every reassembly queue to be freed; the slow timer does it (tcp_drain_run).
void tcp_drain();
void tcp_drain_run();
extern bool tcp_drain_wanted;
extern int do_tcpdrain;  // debug.do_tcpdrain
void tcp_notify(inpcb* inp, int error);
void tcp_quench(inpcb* inp, int error);
void tcp_mtudisc(inpcb* inp, int error);
void tcp_ctlinput(int cmd, sockaddr* sa, void* extra);
tcp_seq tcp_new_isn(tcpcb* tp);
void tcp_mss(tcpcb* tp, int offer);
int tcp_mssopt(tcpcb* tp);
void tcp_set_maxseg(tcpcb* tp, int offer_default);
void tcp_msseval(tcpcb* tp);
void tcp_pcbinherit(inpcb* listener, inpcb* inp);
void tcp_canceltimers(tcpcb* tp);

// Input.
void tcp_input(mbuf* m, int hl);
int tcp_reass(tcpcb* tp, tcphdr* th, int* tlenp, mbuf* m);
// Frees the connection's reassembly queue.
void tcp_reass_flush(tcpcb* tp);
extern uint32_t tcp_reass_mbcnt;  // storage every reassembly queue holds
void tcp_dooptions(tcpcb* tp, const uint8_t* cp, int cnt, const tcphdr* th, tcpopt* to);
void tcp_xmit_timer(tcpcb* tp, int rtt);
void tcp_pulloutofband(socket* so, const tcphdr* th, mbuf* m, int off);

// Output and timers.
[[nodiscard]] int tcp_output(tcpcb* tp);
void tcp_setpersist(tcpcb* tp);
void tcp_slowtimo();
void tcp_timer_delack(void* arg);
void tcp_timer_2msl(void* arg);
void tcp_timer_keep(void* arg);
void tcp_timer_persist(void* arg);
void tcp_timer_rexmt(void* arg);
void tcp_timer_arm(tcpcb* tp, int which, int ticks_);
void tcp_timer_stop(tcpcb* tp, int which);
bool tcp_timer_running(const tcpcb* tp, int which);
// RTO from the estimator, before backoff.
int tcp_rexmtval(const tcpcb* tp);

// User requests.
extern pr_usrreqs tcp_usrreqs;
tcpcb* tcp_usrclosed(tcpcb* tp);
[[nodiscard]] int tcp_ctloutput(socket* so, sockopt* sopt);

}  // namespace rk
