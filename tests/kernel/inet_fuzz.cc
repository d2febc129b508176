// 10.9.0.1/24 on fxp0 with a TCP listener (port 8080) and a bound UDP socket (port 9999) for
// what tests/kernel/inet_wire_fuzz.py sends from the host: mutated frames of every kind,
// out-of-order and in-order floods of one-byte segments, incomplete fragment trains. Every
// second it prints the buffers, reassembly queues, connections in use and what the queued
// connections hold; it times how long fragment queues live. The peer's ICMP timestamp request ends the run: the sockets close, and every mbuf,
// cluster and queue must come back.
#include "i386/intr/spl.h"
#include "inet_fxp.h"
#include "ipc/socketvar.h"
#include "kern/af.h"
#include "kern/proc/proc.h"
#include "kern/time/time.h"
#include "ktest.h"
#include "netinet/ip/in.h"
#include "netinet/icmp/ip_icmp.h"
#include "netinet/ip/ip_reass.h"
#include "netinet/tcp/tcp_var.h"

namespace {

using namespace rk;
using namespace rk::kinet;

int uptime_ms() {
    timeval tv;
    getmicrouptime(&tv);
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

socket* listening(int type, uint16_t port) {
    socket* so = nullptr;
    KCHECK_EQ(socreate(AF_INET, &so, type, 0, &proc0), 0, "socket");
    if (so == nullptr) return nullptr;
    sockaddr_in a = {sizeof a, AF_INET, htons(port), {0}, {}};
    KCHECK_EQ(sobind(so, reinterpret_cast<sockaddr*>(&a), &proc0), 0, "bound");
    if (type == SOCK_STREAM) KCHECK_EQ(solisten(so, 16, &proc0), 0, "listening");
    return so;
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
    socket* tcp = listening(SOCK_STREAM, 8080);
    socket* udp = listening(SOCK_DGRAM, 9999);
    if (tcp == nullptr || udp == nullptr) return;
    const uint32_t tstamps = icmpstat.icps_inhist[ICMP_TSTAMP];
    printf("inet_fuzz: ready\n");
    FragWatch frags;
    uint32_t peak_clusters = 0, peak_reass = 0;
    for (int i = 0; i < 36000 && icmpstat.icps_inhist[ICMP_TSTAMP] == tstamps; i++) {
        DELAY(100000);
        int now = uptime_ms();
        frags.step(now);
        uint32_t c = clusters_in_use() - clusters;
        if (static_cast<int32_t>(c) > static_cast<int32_t>(peak_clusters)) peak_clusters = c;
        if (tcp_reass_mbcnt > peak_reass) peak_reass = tcp_reass_mbcnt;
        if (i % 10 == 0) {
            uint32_t qcc, qmbcnt;
            queued(tcp, &qcc, &qmbcnt);
            printf("inet_fuzz: t=%d mbufs=%d clusters=%d fragq=%d reass=%u conns=%d queued=%u/%u\n", now,
                   static_cast<int>(mbufs_in_use() - mbufs), static_cast<int>(clusters_in_use() - clusters), nipq,
                   tcp_reass_mbcnt, tcp->so_qlen, qcc, qmbcnt);
        }
    }
    KCHECK(icmpstat.icps_inhist[ICMP_TSTAMP] != tstamps, "the peer's end mark arrived");
    printf("inet_fuzz: peak clusters=%u reass=%u\n", peak_clusters, peak_reass);
    KCHECK(peak_reass <= static_cast<uint32_t>(nmbclusters) / 4 * MCLBYTES, "reassembly stayed in its bound");
    KCHECK_EQ(soclose(udp), 0, "UDP socket closed");
    KCHECK_EQ(soclose(tcp), 0, "listener closed");
    // Fragments of the last frames may wait out their minute.
    fxp_softc* sc = unit_n(0);
    bool back = settle(
        [&] {
            frags.step(uptime_ms());
            {
                SplGuard g(splimp);
                fxp_start(sc);  // reaps what the ring has sent
            }
            return nipq == 0 && tcp_reass_mbcnt == 0 && mbufs_in_use() == mbufs && clusters_in_use() == clusters;
        },
        150000);
    printf("inet_fuzz: mbufs %u/%u clusters %u/%u fragq %d\n", mbufs_in_use(), mbufs, clusters_in_use(), clusters,
           nipq);
    KCHECK(back, "every mbuf, cluster and queue came back");
}
