// The socket record, its two buffers and the socket-layer calls protocols and system calls
// use. Buffers and queues change at splnet (protocol input runs at interrupt level); the
// buffer I/O lock (SB_LOCK) serialises readers and writers across sleeps.
#pragma once

#include "ipc/socket/domain.h"
#include "ipc/socket/socket.h"
#include "kern/support/queue.h"
#include "kern/event/select.h"
#include "kern/sched/kern_synch.h"  // PSOCK, the sleep priority of socket waits
#include "kern/cred/ucred.h"  // uidinfo, held by a service record
#include "kern/types.h"

namespace rk {

struct mbuf;
struct proc;
struct cred;
struct sigio;
struct uio;
struct vm_zone;
struct accept_filter;
struct so_service;

struct sockbuf {
    uint32_t sb_cc;      // data bytes
    uint32_t sb_hiwat;   // reserved size
    uint32_t sb_mbcnt;   // storage in use: MSIZE per mbuf plus external storage
    uint32_t sb_mbmax;   // storage limit
    int32_t sb_lowat;
    mbuf* sb_mb;         // first record; records linked through m_nextpkt
    select_info sb_sel;  // selectors and event-queue notes
    uint16_t sb_flags;
    int16_t sb_timeo;    // wait time-out in ticks, 0 = none
    socket* sb_so;       // owner, whose user is charged the storage; null: nobody
};

enum : uint16_t {
    SB_LOCK = 0x1,    // I/O lock held
    SB_WANT = 0x2,    // someone waits for the lock
    SB_WAIT = 0x4,    // someone waits for data or space
    SB_SEL = 0x8,     // a selector is recorded
    SB_ASYNC = 0x10,
    SB_UPCALL = 0x20,
    SB_NOINTR = 0x40, // sleeps cannot be interrupted
    SB_AIO = 0x80,
    SB_KNOTE = 0x100, // event filters attached
    SB_SND = 0x400,   // the send buffer: its storage is charged as sent data
    SB_NEEDWAKEUP = 0x3bc,
};

// Socket states.
enum : int16_t {
    SS_NOFDREF = 0x1,
    SS_ISCONNECTED = 0x2,
    SS_ISCONNECTING = 0x4,
    SS_ISDISCONNECTING = 0x8,
    SS_CANTSENDMORE = 0x10,
    SS_CANTRCVMORE = 0x20,
    SS_RCVATMARK = 0x40,
    SS_NBIO = 0x100,
    SS_ASYNC = 0x200,
    SS_ISCONFIRMING = 0x400,
    SS_INCOMP = 0x800,
    SS_COMP = 0x1000,
    SS_ISDISCONNECTED = 0x2000,
};

using so_upcall_t = void (*)(socket* so, void* arg, int waitflag);

// A registered accept filter; the callback is null once the filter is deleted.
struct accept_filter {
    char accf_name[16];
    so_upcall_t accf_callback;
    void* (*accf_create)(socket* so, char* arg);
    void (*accf_destroy)(socket* so);
    accept_filter* accf_next;
};

// The SO_ACCEPTFILTER option value.
struct accept_filter_arg {
    char af_name[16];
    char af_arg[256 - 16];
};
static_assert(sizeof(accept_filter_arg) == 256);

// Accept-filter state of a listening socket.
struct so_accf {
    accept_filter* so_accept_filter;
    void* so_accept_filter_arg;
    char* so_accept_filter_str;  // M_ACCF
};

struct socket {
    vm_zone* so_zone;
    int16_t so_type;
    int16_t so_options;
    int16_t so_linger;  // seconds
    int16_t so_state;
    void* so_pcb;       // null once detached
    protosw* so_proto;
    socket* so_head;    // the listener whose queue holds this one
    TailqEntry<socket> so_list;  // on the head's incomplete or complete queue
    Tailq<socket, &socket::so_list> so_incomp;
    Tailq<socket, &socket::so_list> so_comp;
    int16_t so_qlen;     // both queues
    int16_t so_incqlen;  // incomplete queue
    int16_t so_qlimit;   // backlog
    int16_t so_timeo;    // its address: channel of connect, accept and linger sleeps
    uint16_t so_error;   // pending, reported once
    sigio* so_sigio;     // SIGIO and SIGURG owner
    uint32_t so_oobmark; // bytes before the out-of-band mark
    void* so_aiojobq[2]; // asynchronous I/O is absent: always empty
    sockbuf so_rcv;
    sockbuf so_snd;
    so_upcall_t so_upcall;
    void* so_upcallarg;
    cred* so_cred;
    uint64_t so_gencnt __attribute__((aligned(4)));
    int32_t so_class;    // traffic class, stamped on every packet sosend builds
    so_accf* so_accf;
    uint16_t so_rtbl_index;
    // Receive storage its account may hold: the creator's RLIMIT_SBSIZE; send storage: half.
    int64_t so_sblimit __attribute__((aligned(4)));
    uidinfo* so_acct;    // charged the storage its buffers hold; null: nobody
    bool so_orphan;      // no process holds it, its connection goes on: counted as an orphan
    TailqEntry<socket> so_starved;  // on sb_starved: polled for writing, short of its account's storage
    // A superuser's listener and the connections it took: the account those connections share.
    so_service* so_svc;
};

// A socket-option request; the value lies in user space when sopt_p is set.
enum : int { SOPT_GET = 0, SOPT_SET = 1 };
struct sockopt {
    int sopt_dir;
    int sopt_level;
    int sopt_name;
    void* sopt_val;
    size_t sopt_valsize;
    proc* sopt_p;
};

// The exported summary of a socket.
struct xsockbuf {
    uint32_t sb_cc;
    uint32_t sb_hiwat;
    uint32_t sb_mbcnt;
    uint32_t sb_mbmax;
    int32_t sb_lowat;
    int16_t sb_flags;
    int16_t sb_timeo;
};
static_assert(sizeof(xsockbuf) == 24);

struct xsocket {
    uint32_t xso_len;
    uint32_t xso_so;
    int16_t so_type;
    int16_t so_options;
    int16_t so_linger;
    int16_t so_state;
    uint32_t so_pcb;
    int32_t xso_protocol;
    int32_t xso_family;
    int16_t so_qlen;
    int16_t so_incqlen;
    int16_t so_qlimit;
    int16_t so_timeo;
    uint16_t so_error;
    uint16_t so_pad;
    int32_t so_pgid;
    uint32_t so_oobmark;
    xsockbuf so_rcv;
    xsockbuf so_snd;
    int32_t so_uid;
};
static_assert(sizeof(xsocket) == 100);
static_assert(offsetof(xsocket, so_pgid) == 40);
static_assert(offsetof(xsocket, so_rcv) == 48);
static_assert(offsetof(xsocket, so_snd) == 72);
static_assert(offsetof(xsocket, so_uid) == 96);

// Limits.
extern int somaxconn;
extern int maxsockets;
extern u_long sb_max;
extern u_long sb_efficiency;
extern uint64_t so_gencnt;
extern vm_zone* socket_zone;
extern int numopensockets;
// The last part of the zone is kept for sockets processes open: sockets the kernel makes for
// incoming connections stop short of it.
int sockets_reserved();
bool sozone_short();

// ---- Socket-buffer storage (uipc_sbstore.cc): who is charged, what room is left, waits.
// Every mbuf a buffer holds is charged, as the storage it takes, to the socket's account: its
// user's record, or for a connection a superuser's listener took, the account of that
// listener's connections (its service). Receive and send storage are charged and refused apart.

// Room left in the buffer itself: the smaller of bytes and storage below its limits.
inline long sbspace_own(const sockbuf* sb) {
    if (sb->sb_cc >= sb->sb_hiwat || sb->sb_mbcnt >= sb->sb_mbmax) return 0;
    long bytes = static_cast<long>(sb->sb_hiwat - sb->sb_cc);
    long store = static_cast<long>(sb->sb_mbmax - sb->sb_mbcnt);
    return bytes < store ? bytes : store;
}
// Room left: the buffer's own, within what its account may still take; never negative.
long sbspace(const sockbuf* sb);
// Storage a buffer may still take as its account stands: a receive buffer within the
// account's limit, a stream's send buffer within half of it; for users but the superuser
// within the users' shares of the packet pools (half of them for receiving, a quarter for
// sending), for a service within the services' share. SB_ROOM_ANY for a buffer nobody owns
// and for datagram and record sends.
constexpr long SB_ROOM_ANY = 0x7fffffffL;
long sbstore_room(const sockbuf* sb);
int64_t sb_pool_share(int divisor);  // the packet pools' storage / divisor; unsized: no bound
extern int64_t sb_user_store;  // receive storage of every user but the superuser
extern int64_t sb_user_send;   // send storage of every user but the superuser
int64_t sb_user_store_max();
int64_t sb_user_send_max();
void sbcharge_store(const sockbuf* sb, const mbuf* m, int sign);
// Sleeps until some send buffer gives storage back (or a second passed); 0, the signal, or
// EWOULDBLOCK at the end of the socket's own send time-out.
[[nodiscard]] int sbwait_store(sockbuf* sb);

// A socket polled for writing: when only its account's send storage holds it back, selectors
// and event filters are told once any buffer gives storage back (soon after, from a timeout).
// Each socket waiting then is told once; one still short waits for the next time.
void so_starve(socket* so);
void so_unstarve(socket* so);

// Connections a superuser's listener takes (queued or accepted) are charged to the account of
// that listener's service, not to the superuser: what peers push into one service cannot use
// up what the superuser's own sockets (the routing daemon's) may hold, nor another service's
// room. Each service may hold receive P/8 and send P/16 (P the packet pools), all services
// together P/4 and P/8, and each may always hold an eighth of its own share, whatever the
// others hold. The listener and each of its connections hold the record; the last frees it.
struct so_service {
    uidinfo sv_acct;
    int32_t sv_refs;
};
extern int64_t sb_service_store;  // receive storage of every service
extern int64_t sb_service_send;   // send storage of every service
int64_t sb_service_limit();       // one service's receive share (its connections' so_sblimit)
// A superuser's socket starting to listen gets its service record (may sleep).
void so_service_open(socket* so);
// The account and limit of a socket the kernel makes for a connection to head (p null) or for
// p's connect to it.
void so_charge_like(socket* so, socket* head, proc* p);
// The socket's share of its service record goes (at its deallocation).
void so_service_release(socket* so);

// Orphans (connections no process holds) keep charging their account; so_set_orphan marks or
// unmarks one. Which are kept and which reset is the protocol's rule (TCP: tcp_orphan.cc).
extern int32_t sb_orphans;
extern int64_t sb_orphan_store;
void so_set_orphan(socket* so, bool on);
// Resets one orphan to give its socket back; false when there is none. Set by TCP.
extern bool (*so_reclaim_orphan)();

// Lifecycle.
socket* soalloc();
[[nodiscard]] int socreate(int dom, socket** aso, int type, int proto, proc* p);
[[nodiscard]] int sobind(socket* so, sockaddr* nam, proc* p);
[[nodiscard]] int solisten(socket* so, int backlog, proc* p);
[[nodiscard]] int soconnect(socket* so, sockaddr* nam, proc* p);
[[nodiscard]] int soconnect2(socket* so1, socket* so2);
[[nodiscard]] int sodisconnect(socket* so);
[[nodiscard]] int soaccept(socket* so, sockaddr** nam);
[[nodiscard]] int soshutdown(socket* so, int how);
[[nodiscard]] int soclose(socket* so);
[[nodiscard]] int soabort(socket* so);
void sofree(socket* so);
void sodealloc(socket* so);
void sorflush(socket* so);
void init_maxsockets(void*);

// Connection queues.
socket* sonewconn(socket* head, int connstatus);
socket* sonewconn3(socket* head, int connstatus, proc* p);
socket* sodropablereq(socket* head);

// Protocol notifications.
void soisconnecting(socket* so);
void soisconnected(socket* so);
void soisdisconnecting(socket* so);
void soisdisconnected(socket* so);
void socantsendmore(socket* so);
void socantrcvmore(socket* so);
void sohasoutofband(socket* so);

// Readiness.
int sopoll(socket* so, int events, cred* cr, proc* p);

// Accept filters: the registry (EEXIST for a live name; ENOENT for an unknown one), the event
// handler of filter modules (data: the module's record) and the option on a listener.
struct module;
[[nodiscard]] int accept_filt_add(accept_filter* filt);
[[nodiscard]] int accept_filt_del(const char* name);
accept_filter* accept_filt_get(const char* name);
int accept_filt_generic_mod_event(module* mod, int event, void* data);

// Options.
[[nodiscard]] int do_setopt_accept_filter(socket* so, sockopt* sopt);
[[nodiscard]] int do_getopt_accept_filter(socket* so, sockopt* sopt);
[[nodiscard]] int sosetopt(socket* so, sockopt* sopt);
[[nodiscard]] int sogetopt(socket* so, sockopt* sopt);
// Copies in at most len bytes; EINVAL when fewer than minlen are offered.
[[nodiscard]] int sooptcopyin(sockopt* sopt, void* buf, size_t len, size_t minlen);
// Copies out at most the caller's room and records how much went out.
[[nodiscard]] int sooptcopyout(sockopt* sopt, const void* buf, size_t len);
// Option values as mbuf chains: a chain for the value's size (ENOBUFS, nothing kept), and
// copies in and out (a failed copy frees the chain; out: EINVAL when an mbuf does not fit).
[[nodiscard]] int soopt_getm(sockopt* sopt, mbuf** mp);
[[nodiscard]] int soopt_mcopyin(sockopt* sopt, mbuf* m);
[[nodiscard]] int soopt_mcopyout(sockopt* sopt, mbuf* m);

void sotoxsocket(const socket* so, xsocket* xso);
void sbtoxsockbuf(const sockbuf* sb, xsockbuf* xsb);

// Buffers.
[[nodiscard]] int soreserve(socket* so, u_long sndcc, u_long rcvcc);
[[nodiscard]] int sbreserve(sockbuf* sb, u_long cc, socket* so, proc* p);
void sbrelease(sockbuf* sb, socket* so);
int sbwait(sockbuf* sb);
[[nodiscard]] int sb_lock(sockbuf* sb);
// The buffer I/O lock as sosend, soreceive and sorflush take it: EWOULDBLOCK under
// MSG_DONTWAIT when held, a sleep error otherwise.
[[nodiscard]] int sblock(sockbuf* sb, int flags);
void sbunlock(sockbuf* sb);
void sowakeup(socket* so, sockbuf* sb);
inline void sorwakeup(socket* so) {
    if (so->so_rcv.sb_flags & SB_NEEDWAKEUP) sowakeup(so, &so->so_rcv);
}
inline void sowwakeup(socket* so) {
    if (so->so_snd.sb_flags & SB_NEEDWAKEUP) sowakeup(so, &so->so_snd);
}
void sbappend(sockbuf* sb, mbuf* m);
void sbappendrecord(sockbuf* sb, mbuf* m);
void sbinsertoob(sockbuf* sb, mbuf* m);
[[nodiscard]] int sbappendaddr(sockbuf* sb, const sockaddr* asa, mbuf* m, mbuf* control);
[[nodiscard]] int sbappendcontrol(sockbuf* sb, mbuf* m, mbuf* control);
void sbcompress(sockbuf* sb, mbuf* m, mbuf* n);
void sbflush(sockbuf* sb);
void sbdrop(sockbuf* sb, int len);
void sbdroprecord(sockbuf* sb);
mbuf* sbcreatecontrol(const void* p, int size, int type, int level);
void sballoc(sockbuf* sb, const mbuf* m);  // count m as held
void sbfree(sockbuf* sb, const mbuf* m);   // count m as gone
sockaddr* dup_sockaddr(const sockaddr* sa, int canwait);

// The operations of socket files (the socket is the file's data).
struct fileops;
struct file;
struct stat;
extern const fileops socketops;
int soo_read(file* fp, uio* uio, cred* cred, int flags, proc* p);
int soo_write(file* fp, uio* uio, cred* cred, int flags, proc* p);
int soo_ioctl(file* fp, u_long cmd, caddr_t data, proc* p);
int soo_poll(file* fp, int events, cred* cred, proc* p);
int soo_stat(file* fp, stat* ub, proc* p);
int soo_close(file* fp, proc* p);

// The generic engines.
[[nodiscard]] int sosend(socket* so, sockaddr* addr, uio* uio, mbuf* top, mbuf* control, int flags,
                         proc* p);
[[nodiscard]] int soreceive(socket* so, sockaddr** psa, uio* uio, mbuf** mp0, mbuf** controlp,
                            int* flagsp);

}  // namespace rk
