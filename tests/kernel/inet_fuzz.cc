// 10.9.0.1/24 on fxp0 with a TCP listener (port 8080), a bound UDP socket (port 9999), an
// answering server (port 8081: each connection accepted, answered and closed at once, so what
// is left of it is an orphan), a bulk server (port 8082: the same with an answer of 64 KB), a
// writing server (port 8083: each connection kept, watched for writing by a kqueue and written
// 64 KB as it has room), a listener that never accepts (port 8084) and a routing-socket
// listener of every group for what tests/kernel/inet_wire_fuzz.py sends from the host:
// mutated frames of every kind, out-of-order and in-order floods of one-byte segments,
// incomplete fragment trains, peers that hoard orphans. A "check" datagram to port 9998 has
// the superuser open routing, TCP and UDP sockets and add a route through the routing socket,
// whose messages the listener must receive; the check's answer shows the superuser's UDP
// socket still receives.
// Every second it prints the buffers, reassembly queues, connections in use and what the
// queued connections hold; it times how long fragment queues live. The peer's ICMP timestamp
// request ends the run: the sockets close, the orphans left are reset, and every mbuf,
// cluster, queue and socket must come back.
#include "i386/intr/spl.h"
#include "inet_fxp.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/event/eventvar.h"  // before the calls, whose names hide its records
#include "kern/event/event_calls.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/time/time.h"
#include "ktable.h"
#include "ktest.h"
#include "netinet/ip/in.h"
#include "netinet/ip/in_rmx.h"
#include "netinet/icmp/ip_icmp.h"
#include "netinet/ip/ip_reass.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "netinet/tcp/tcp_var.h"
#include "netrtsock/core/rtsock_head.h"
#include "netrtsock/core/rtsock_usrreq.h"

namespace {

using namespace rk;
using namespace rk::kinet;

int uptime_ms() {
    timeval tv;
    getmicrouptime(&tv);
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

socket* listening(int type, uint16_t port, int backlog = 16) {
    socket* so = nullptr;
    KCHECK_EQ(socreate(AF_INET, &so, type, 0, &proc0), 0, "socket");
    if (so == nullptr) return nullptr;
    sockaddr_in a = {sizeof a, AF_INET, htons(port), {0}, {}};
    KCHECK_EQ(sobind(so, reinterpret_cast<sockaddr*>(&a), &proc0), 0, "bound");
    if (type == SOCK_STREAM) KCHECK_EQ(solisten(so, backlog, &proc0), 0, "listening");
    return so;
}

int send_bytes(socket* so, const void* data, size_t len) {
    iovec iov = {const_cast<void*>(data), len};
    uio u = {&iov, 1, 0, static_cast<int>(len), UIO_SYSSPACE, UIO_WRITE, nullptr};
    return sosend(so, nullptr, &u, nullptr, nullptr, MSG_DONTWAIT, &proc0);
}

// Connections the answering servers took.
int answered;

// The bulk server's answer: what a 64 KB send buffer takes of it without waiting.
void bulk_answer(socket* so) {
    static char bulk[65536];
    int size = sizeof bulk;
    sockopt o = {SOPT_SET, SOL_SOCKET, SO_SNDBUF, &size, sizeof size, nullptr};
    if (sosetopt(so, &o) == 0) (void)send_bytes(so, bulk, sizeof bulk);
}

// The listener's next completed connection, off its queue; null when none is waiting.
socket* take_completed(socket* head) {
    SplGuard g(splnet);
    socket* so = head->so_comp.first();
    if (so == nullptr) return nullptr;
    head->so_comp.remove(so);
    head->so_qlen--;
    so->so_state &= ~SS_COMP;
    so->so_head = nullptr;
    return so;
}

// Accepts every connection the listener completed, writes the answer and closes: the rest of
// the connection (the answer's delivery, the FIN, the peer's) is TCP's alone.
void answer_all(socket* head, bool bulk = false) {
    for (;;) {
        socket* so = take_completed(head);
        if (so == nullptr) return;
        sockaddr* sa = nullptr;
        if (soaccept(so, &sa) == 0) {
            if (bulk) bulk_answer(so);
            else (void)send_bytes(so, "answer\n", 7);
        }
        if (sa != nullptr) free(sa, M_SONAME);
        (void)soclose(so);
        answered++;
    }
}

// The writing server's connections, each a descriptor of process 0 that its kqueue watches
// for writing, as a daemon serving many sessions keeps them.
struct Writer {
    static constexpr int kMax = 256;
    static constexpr int kAnswer = 65536;
    socket* head = nullptr;
    struct kqueue* kq = nullptr;
    int kqfd = -1;
    struct Session {
        socket* so;
        int fd;
        int sent;
    } sessions[kMax];
    int n = 0;

    void start(socket* listener) {
        head = listener;
        if (kqueue(&proc0, nullptr) != 0) return;
        kqfd = proc0.p_retval[0];
        kq = static_cast<struct kqueue*>(fd_getfile(proc0.p_fd, static_cast<uint32_t>(kqfd))->f_data);
    }
    static void close_fd(int fd) {
        if (file* fp = fdslot_clear(&proc0, proc0.p_fd, fd)) (void)closef(fp, &proc0);
        fdlastfile_trim(proc0.p_fd);
    }
    // Takes what the listener completed: a descriptor each, watched for writing.
    void take() {
        while (kq != nullptr && n < kMax) {
            socket* so = take_completed(head);
            if (so == nullptr) return;
            sockaddr* sa = nullptr;
            file* fp = nullptr;
            int fd = -1;
            if (soaccept(so, &sa) != 0 || falloc(&proc0, &fp, &fd) != 0) {
                if (sa != nullptr) free(sa, M_SONAME);
                (void)soclose(so);
                continue;
            }
            if (sa != nullptr) free(sa, M_SONAME);
            fp->f_flag = FREAD | FWRITE;
            fp->f_type = DTYPE_SOCKET;
            fp->f_data = so;
            fp->f_ops = &socketops;
            so->so_state |= SS_NBIO;
            int size = kAnswer;
            sockopt o = {SOPT_SET, SOL_SOCKET, SO_SNDBUF, &size, sizeof size, nullptr};
            (void)sosetopt(so, &o);
            struct kevent ev = {static_cast<uint32_t>(fd), EVFILT_WRITE, EV_ADD, 0, 0, 0};
            KCHECK_EQ(kqueue_register(kq, &ev, &proc0), 0, "the writing server watches a session");
            sessions[n++] = {so, fd, 0};
        }
    }
    // Writes each session what its room takes, while its kqueue has word of room; a session
    // the peer reset goes.
    void write() {
        if (kq == nullptr || kq->kq_count == 0) return;
        static char answer[kAnswer];
        for (int i = 0; i < n;) {
            Session& s = sessions[i];
            if (s.so->so_error != 0 || (s.so->so_state & SS_CANTSENDMORE)) {
                close_fd(s.fd);
                s = sessions[--n];
                continue;
            }
            if (s.sent < kAnswer && sbspace(&s.so->so_snd) >= s.so->so_snd.sb_lowat) {
                size_t len = static_cast<size_t>(kAnswer - s.sent);
                iovec iov = {answer, len};
                uio u = {&iov, 1, 0, static_cast<int>(len), UIO_SYSSPACE, UIO_WRITE, nullptr};
                (void)sosend(s.so, nullptr, &u, nullptr, nullptr, 0, &proc0);
                s.sent += static_cast<int>(len) - u.uio_resid;
            }
            i++;
        }
    }
    // Sessions held back by their account alone: room in their own buffer, none in its share.
    int held() const {
        SplGuard g(splnet);
        int h = 0;
        for (int i = 0; i < n; i++) h += sbspace(&sessions[i].so->so_snd) < sbspace_own(&sessions[i].so->so_snd);
        return h;
    }
    void stop() {
        while (n > 0) close_fd(sessions[--n].fd);
        if (kqfd >= 0) close_fd(kqfd);
        kq = nullptr;
    }
};
Writer writer;

// Orphans in all, and in the states a silent peer leaves them: the shut window's FIN-WAIT-1,
// the half-closed FIN-WAIT-2, TIME-WAIT.
struct Orphans {
    int all = 0, fin_wait_1 = 0, fin_wait_2 = 0, time_wait = 0;
};
Orphans orphans() {
    SplGuard g(splnet);
    Orphans n;
    for (tcpcb* tp = tcp_orphans.first(); tp != nullptr; tp = tcp_orphans.next(tp)) {
        n.all++;
        n.fin_wait_1 += tp->t_state == TCPS_FIN_WAIT_1;
        n.fin_wait_2 += tp->t_state == TCPS_FIN_WAIT_2;
        n.time_wait += tp->t_state == TCPS_TIME_WAIT;
    }
    return n;
}

struct RouteReq {
    rts_rtmsg r;
    uint8_t key[4];
};

// A route to a reject target in table 0, as the routing daemon adds and deletes one.
int route_req(socket* rts, int op, uint32_t key) {
    RouteReq q = {};
    rts_fill_head(&q.r, RTS_MSG_RT, op, 1, sizeof q);
    q.r.af = AF_INET;
    q.r.rtype = RTTYPE_USER;
    q.r.nhtype = RNH_REJECT;
    q.r.keybits = 24;
    for (int i = 0; i < 4; i++) q.key[i] = static_cast<uint8_t>(key >> (24 - 8 * i));
    return send_bytes(rts, &q, sizeof q);
}

// The superuser's routing-socket listener of every group, open for the whole run.
socket* rt_listener;

// Messages the listener has received since the last call.
int rt_messages() {
    int n = 0;
    for (;;) {
        uint8_t buf[512];
        iovec iov = {buf, sizeof buf};
        uio u = {&iov, 1, 0, static_cast<int>(sizeof buf), UIO_SYSSPACE, UIO_READ, nullptr};
        int flags = MSG_DONTWAIT;
        if (soreceive(rt_listener, nullptr, &u, nullptr, nullptr, &flags) != 0) return n;
        n++;
    }
}

// What processes must still get while peers hoard orphans: the superuser's routing, TCP and
// UDP sockets, a route the routing daemon adds through its socket, and its messages.
void superuser_check(int round) {
    (void)rt_messages();
    socket *rts = nullptr, *t = nullptr, *u = nullptr;
    const int ers = socreate(AF_ROUTE, &rts, SOCK_SEQPACKET, 0, &proc0);
    const int et = socreate(AF_INET, &t, SOCK_STREAM, 0, &proc0);
    const int eu = socreate(AF_INET, &u, SOCK_DGRAM, 0, &proc0);
    const uint32_t key = 0x0a4d0000 | (round & 0xff) << 8;
    int eadd = -1;
    if (ers == 0 && (eadd = route_req(rts, RTM_OP_ADD, key)) == 0) {
        rtb* table = nullptr;
        rt* found = ktest::default_table(&table) == 0 ? ktest::lookup(table, key | 1) : nullptr;
        if (found == nullptr || found->rt_keylen != 24) eadd = ENOENT;
        KCHECK_EQ(route_req(rts, RTM_OP_DELETE, key), 0, "the daemon deletes its route");
    }
    // The messages reach listeners from a software interrupt.
    int msgs = rt_messages();
    for (int i = 0; i < 50 && eadd == 0 && msgs < 2; i++) {
        DELAY(10000);
        msgs += rt_messages();
    }
    const Orphans o = orphans();
    printf("inet_fuzz: check %d answered=%d orphans=%d fin_wait_1=%d fin_wait_2=%d time_wait=%d sockets=%d "
           "routing=%d tcp=%d udp=%d route=%d rtmsgs=%d writing=%d held=%d\n",
           round, answered, o.all, o.fin_wait_1, o.fin_wait_2, o.time_wait, numopensockets, ers, et, eu, eadd, msgs,
           writer.n, writer.held());
    KCHECK(eadd != 0 || msgs >= 2, "the superuser's listener receives the route's messages");
    KCHECK_EQ(ers, 0, "the superuser opens a routing socket");
    KCHECK_EQ(et, 0, "the superuser opens a TCP socket");
    KCHECK_EQ(eu, 0, "the superuser opens a UDP socket");
    KCHECK_EQ(eadd, 0, "the routing daemon adds a route");
    socket* opened[] = {rts, t, u};
    for (socket* so : opened)
        if (so != nullptr) (void)soclose(so);
}

// A "check" datagram on the control socket asks for the check.
void control(socket* ctl, int* rounds) {
    for (;;) {
        char buf[16];
        iovec iov = {buf, sizeof buf};
        uio u = {&iov, 1, 0, static_cast<int>(sizeof buf), UIO_SYSSPACE, UIO_READ, nullptr};
        int flags = MSG_DONTWAIT;
        if (soreceive(ctl, nullptr, &u, nullptr, nullptr, &flags) != 0) return;
        size_t n = sizeof buf - static_cast<size_t>(u.uio_resid);
        if (n == 5 && memcmp(buf, "check", 5) == 0) superuser_check(++*rounds);
    }
}

// Fragment queues: from the first held to none held, in guest milliseconds.
struct FragWatch {
    int since = 0;
    int most = 0;
    void step(int now) {
        if (nipq > 0 && since == 0) since = now;
        if (nipq > most) most = nipq;
        if (nipq == 0 && since != 0) {
            printf("inet_fuzz: fragment queues %d, gone after %d ms\n", most, now - since);
            since = most = 0;
        }
    }
};

// Bytes and storage in the buffers of the listener's queued connections: a connection reset
// there must give its buffers back at once, long before anyone accepts it.
void queued(socket* head, uint32_t* cc, uint32_t* mbcnt) {
    SplGuard g(splnet);
    *cc = *mbcnt = 0;
    const Tailq<socket, &socket::so_list>* queues[] = {&head->so_comp, &head->so_incomp};
    for (const auto* q : queues)
        for (socket* so = q->first(); so != nullptr; so = q->next(so)) {
            *cc += so->so_rcv.sb_cc + so->so_snd.sb_cc;
            *mbcnt += so->so_rcv.sb_mbcnt + so->so_snd.sb_mbcnt;
        }
}

}  // namespace

KSCENARIO(inet_fuzz, STARTUP_DAEMONS) {
    if_ident id;
    if (!inet_on_fxp(0, &id)) return;
    KCHECK_EQ(add_address(id, 0x0a090001, 24), 0, "10.9.0.1/24 on fxp0.0");
    const uint32_t mbufs = mbufs_in_use(), clusters = clusters_in_use();
    const int sockets = numopensockets;
    socket* tcp = listening(SOCK_STREAM, 8080);
    socket* udp = listening(SOCK_DGRAM, 9999);
    socket* server = listening(SOCK_STREAM, 8081, somaxconn);
    socket* ctl = listening(SOCK_DGRAM, 9998);
    socket* bulk = listening(SOCK_STREAM, 8082, somaxconn);
    socket* writing = listening(SOCK_STREAM, 8083, somaxconn);
    socket* hold = listening(SOCK_STREAM, 8084, somaxconn);
    KCHECK_EQ(socreate(AF_ROUTE, &rt_listener, SOCK_SEQPACKET, 0, &proc0), 0, "a routing-socket listener");
    constexpr uint32_t kAllGroups = 0xfu | 1u << 6 | 1u << 7 | 1u << 13 | 1u << 15 | 1u << 16 | 1u << 19 | 1u << 20 | 1u << 21;
    uint32_t groups = kAllGroups | ROUTE_F_OWNREPORTS;  // the scenario is the daemon too
    sockopt join = {SOPT_SET, RTS_SOL_ROUTE, ROUTE_FLAGS, &groups, sizeof groups, nullptr};
    if (rt_listener != nullptr) KCHECK_EQ(sosetopt(rt_listener, &join), 0, "of every group");
    if (tcp == nullptr || udp == nullptr || server == nullptr || ctl == nullptr || bulk == nullptr ||
        writing == nullptr || hold == nullptr || rt_listener == nullptr)
        return;
    writer.start(writing);
    const uint32_t tstamps = icmpstat.icps_inhist[ICMP_TSTAMP];
    printf("inet_fuzz: ready, the socket zone holds %d, %d kept for processes\n", maxsockets, sockets_reserved());
    FragWatch frags;
    uint32_t peak_clusters = 0, peak_reass = 0;
    int checks = 0;
    // 10 ms steps, so the answering server keeps up with a peer's stream of connections.
    for (int i = 0; i < 360000 && icmpstat.icps_inhist[ICMP_TSTAMP] == tstamps; i++) {
        DELAY(10000);
        answer_all(server);
        answer_all(bulk, true);
        writer.take();
        writer.write();
        control(ctl, &checks);
        int now = uptime_ms();
        frags.step(now);
        uint32_t c = clusters_in_use() - clusters;
        if (static_cast<int32_t>(c) > static_cast<int32_t>(peak_clusters)) peak_clusters = c;
        if (tcp_reass_mbcnt > peak_reass) peak_reass = tcp_reass_mbcnt;
        if (i % 100 == 0) {
            dogreset(-1);  // as init would: a long run outlasts the watchdog's time
            uint32_t qcc, qmbcnt;
            queued(tcp, &qcc, &qmbcnt);
            printf("inet_fuzz: t=%d mbufs=%d clusters=%d fragq=%d reass=%u conns=%d queued=%u/%u answered=%d\n", now,
                   static_cast<int>(mbufs_in_use() - mbufs), static_cast<int>(clusters_in_use() - clusters), nipq,
                   tcp_reass_mbcnt, tcp->so_qlen, qcc, qmbcnt, answered);
        }
    }
    KCHECK(icmpstat.icps_inhist[ICMP_TSTAMP] != tstamps, "the peer's end mark arrived");
    printf("inet_fuzz: peak clusters=%u reass=%u\n", peak_clusters, peak_reass);
    KCHECK(peak_reass <= static_cast<uint32_t>(nmbclusters) / 4 * MCLBYTES, "reassembly stayed in its bound");
    writer.stop();
    socket* opened[] = {rt_listener, hold, writing, bulk, ctl, server, udp, tcp};
    for (socket* so : opened) KCHECK_EQ(soclose(so), 0, "listener or bound socket closed");
    // Orphans the peer left (half-closed, in TIME-WAIT, behind a shut window) go as the zone's
    // pressure would take them; every other socket must be gone with its listener.
    int reset = 0;
    {
        SplGuard g(splnet);
        while (tcp_reclaim_orphan()) reset++;
    }
    printf("inet_fuzz: %d orphans left, reset\n", reset);
    // A connection's per-destination record outlives it by minutes, and with it the ARP entry
    // of an address that never answered and the packets held there: they go now, as they would.
    {
        SplGuard g(splnet);
        for (in_rmx* x = rmx_timolist.first(); x != nullptr; x = rmx_timolist.next(x)) x->rmx_expire = 0;
    }
    in_rttimo(nullptr);
    // Fragments of the last frames may wait out their minute.
    fxp_softc* sc = unit_n(0);
    int polls = 0;
    bool back = settle(
        [&] {
            if (++polls % 1000 == 0) dogreset(-1);
            frags.step(uptime_ms());
            {
                SplGuard g(splimp);
                fxp_start(sc);  // reaps what the ring has sent
            }
            return nipq == 0 && tcp_reass_mbcnt == 0 && mbufs_in_use() == mbufs && clusters_in_use() == clusters &&
                   numopensockets == sockets;
        },
        150000);
    printf("inet_fuzz: mbufs %u/%u clusters %u/%u fragq %d sockets %d/%d\n", mbufs_in_use(), mbufs,
           clusters_in_use(), clusters, nipq, numopensockets, sockets);
    KCHECK(back, "every mbuf, cluster, queue and socket came back");
}
