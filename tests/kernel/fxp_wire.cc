// The internal Ethernet driver against QEMU's 8255x model: two controllers (an i82557b and an
// i82559er) joined by a QEMU hub. What the model does differently from the datasheet is
// settled here: bus mastering left off by the firmware, the receive count word without its
// complete bit, short frames, and at most 16 blocks run per command-unit resume.
#include "dev/fxp/if_fxpvar.h"
#include "i386/intr/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/shutdown/shutdown.h"
#include "kern/support/msgbuf.h"
#include "ktest.h"
#include "net/if/if_request.h"
#include "net/route/rtm_op.h"

namespace {

using namespace rk;

constexpr uint8_t MAC0[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x10};
constexpr uint8_t MAC1[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x11};
constexpr uint8_t FOREIGN[6] = {0x52, 0x54, 0x00, 0x99, 0x99, 0x99};
constexpr uint8_t MAC_PEER_SELF[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x20};
constexpr uint16_t TEST_TYPE = 0x88b5;  // local experimental Ethertype

struct captured {
    int len;
    uint32_t seq;
    uint8_t dst[6];
};
constexpr int MAXCAP = 512;
captured cap[MAXCAP];
volatile int ncap;

void capture(ifd*, mbuf* m) {
    if (ncap < MAXCAP) {
        captured& c = cap[ncap];
        c.len = m->m_pkthdr.len;
        uint8_t head[18] = {};
        m_copydata(m, 0, m->m_pkthdr.len < 18 ? m->m_pkthdr.len : 18, reinterpret_cast<caddr_t>(head));
        memcpy(c.dst, head, 6);
        memcpy(&c.seq, head + 14, 4);
    }
    ncap = ncap + 1;
    m_freem(m);
}

fxp_softc* unit(int n) {
    for (fxp_softc* sc = fxp_scs; sc != nullptr; sc = sc->next)
        if (sc->unit == n) return sc;
    return nullptr;
}

mbuf* frame(const uint8_t* dst, const uint8_t* src, uint32_t seq, int len) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    if (len > MHLEN && !m_clget(m, M_DONTWAIT)) {
        m_free(m);
        return nullptr;
    }
    uint8_t* p = mtod<uint8_t*>(m);
    memset(p, 0xa5, len);
    memcpy(p, dst, 6);
    memcpy(p + 6, src, 6);
    p[12] = TEST_TYPE >> 8;
    p[13] = TEST_TYPE & 0xff;
    memcpy(p + 14, &seq, 4);
    m->m_len = m->m_pkthdr.len = len;
    return m;
}

// Waits in guest time, with interrupts let in, until cond holds; false after 30 s.
template <typename F>
bool wait_for(F cond) {
    for (int i = 0; i < 30000; i++) {
        if (cond()) return true;
        DELAY(1000);
    }
    return cond();
}

int up(fxp_softc* sc) {
    ifd* d = &sc->sc_ed.ed_if;
    if_dev_msg msg = {};
    msg.dm_index = d->ifd_index;
    msg.dm_state = 0;
    return d->ifd_procs_.ifdconfig(d, RTM_OP_CHANGE, &msg);
}

uint32_t mbufs_in_use() { return mbstat.m_mbufs - mbstat.m_mtypes[MT_FREE]; }
uint32_t clusters_in_use() { return mbstat.m_clusters - mbstat.m_clfree; }

void attach_lines() {
    KCHECK_EQ(ktest::console_count("fxp0: Ethernet address 52:54:00:12:34:10\n"), 1, "fxp0's address from its EEPROM");
    KCHECK_EQ(ktest::console_count("fxp1: Ethernet address 52:54:00:12:34:11\n"), 1, "fxp1's address from its EEPROM");
    KCHECK_EQ(ktest::console_count("fxp0: <Intel EtherExpress Pro 10/100B Ethernet>"), 1, "the i82557b's description");
    KCHECK_EQ(ktest::console_count("fxp1: <Intel Embedded 10/100 Ethernet>"), 1, "the i82559er's description");
    fxp_softc* a = unit(0);
    fxp_softc* b = unit(1);
    KCHECK(a != nullptr && b != nullptr, "both controllers attached as units 0 and 1");
    if (a == nullptr || b == nullptr) return;
    KCHECK_EQ(a->sc_ed.ed_if.ifd_index, 1, "fxp0 is device index 1");
    KCHECK_EQ(b->sc_ed.ed_if.ifd_index, 2, "fxp1 is device index 2");
    KCHECK(a->tag->slot < b->tag->slot, "units follow the bus order on a plain PC");
    KCHECK_EQ(a->rfa_headm != nullptr, 1, "a receive chain from attach");
}

// The model reaches memory only with bus mastering on: a block run with it off never completes.
void bus_mastering(fxp_softc* sc) {
    uint32_t cmd = pci_conf_read(sc->tag, PCIR_COMMAND);
    KCHECK((cmd & PCIM_CMD_BUSMASTEREN) != 0, "attach turned bus mastering on");
    auto* nop = reinterpret_cast<fxp_cb_tx*>(sc->cbl_base);
    auto run_nop = [&] {
        SplGuard g(splimp);
        nop->cb_status = 0;
        nop->cb_command = FXP_CB_COMMAND_EL | FXP_CB_COMMAND_NOP;
        nop->link_addr = FXP_LINK_NONE;
        fxp_scb_wait(sc);
        fxp_csr_write4(sc, FXP_CSR_SCB_GENERAL, fxp_vtophys(&nop->cb_status));
        fxp_scb_command(sc, FXP_SCB_COMMAND_CU_START);
        fxp_scb_wait(sc);
        for (int i = 0; i < 1000 && (nop->cb_status & FXP_CB_STATUS_C) == 0; i++) DELAY(10);
        return (nop->cb_status & FXP_CB_STATUS_C) != 0;
    };
    pci_conf_write(sc->tag, PCIR_COMMAND, cmd & ~uint32_t(PCIM_CMD_BUSMASTEREN));
    KCHECK(!run_nop(), "with bus mastering off the model never completes a block");
    pci_conf_write(sc->tag, PCIR_COMMAND, cmd);
    KCHECK(run_nop(), "with it on the same block completes");
    fxp_stop(sc);
}

bool link_up(fxp_softc* sc) { return (sc->sc_ed.ed_if.ifd_flags & (IFDF_LINKDOWN | IFDF_RUNNING)) == IFDF_RUNNING; }

void bring_up(fxp_softc* a, fxp_softc* b) {
    KCHECK_EQ(up(a), 0, "fxp0 comes up through its configuration procedure");
    KCHECK_EQ(up(b), 0, "and so does fxp1");
    KCHECK(a->initialised && b->initialised, "bringing a device up initialises the chip");
    KCHECK(wait_for([&] { return link_up(a) && link_up(b); }), "link supervision sees the model's link come up");
    if_dev_msg msg = {};
    msg.dm_state = IFDS_ADMINDOWN;
    msg.dm_parent = 1;
    KCHECK_EQ(a->sc_ed.ed_if.ifd_procs_.ifdconfig(&a->sc_ed.ed_if, RTM_OP_CHANGE, &msg), ENOTTY,
              "a request naming another device: ENOTTY");
    KCHECK_EQ(a->sc_ed.ed_if.ifd_procs_.ifdconfig(&a->sc_ed.ed_if, RTM_OP_ADD, &msg), EOPNOTSUPP,
              "only changes are configured");
}

// Lengths at the edges: the wire's minimum (shorter frames leave padded), one cluster's worth
// and the largest frame; the receive count word lacks its complete bit on the model.
void lengths(fxp_softc* a, fxp_softc* b) {
    static const struct {
        int len, want;
    } cases[] = {{14, 60}, {42, 60}, {59, 60}, {60, 60}, {61, 61}, {224, 224}, {225, 225}, {1514, 1514}};
    ifd* da = &a->sc_ed.ed_if;
    uint32_t seq = 1000;
    for (const auto& c : cases) {
        ncap = 0;
        mbuf* m = frame(MAC1, MAC0, seq, c.len);
        KCHECK(m != nullptr, "a frame to send");
        if (m == nullptr) return;
        KCHECK_EQ(da->ifd_procs_.devoutput(da, m), 0, "devoutput takes the frame");
        bool got = wait_for([] { return ncap > 0; });
        KCHECK(got, "fxp1 receives it");
        if (got) {
            KCHECK_EQ(cap[0].len, c.want, "received length");
            if (c.len >= 18) KCHECK_EQ(cap[0].seq, seq, "received contents");
        }
        seq++;
    }
}

// The count word of a completed descriptor, read before the interrupt takes it.
void count_word(fxp_softc* a, fxp_softc* b) {
    ncap = 0;
    uint16_t status, count;
    {
        SplGuard g(splimp);
        mbuf* m = frame(MAC1, MAC0, 7, 100);
        if (m == nullptr) return;
        (void)a->sc_ed.ed_if.ifd_procs_.devoutput(&a->sc_ed.ed_if, m);
        auto* rfa = reinterpret_cast<fxp_rfa*>(b->rfa_headm->m_ext.ext_buf + FXP_RFA_OFFSET);
        status = rfa->rfa_status;
        count = rfa->actual_size;
    }
    KCHECK((status & FXP_RFA_STATUS_C) != 0, "the model sets the descriptor's complete bit");
    KCHECK_EQ(count, 100, "and leaves the count word's complete bit clear");
    KCHECK(wait_for([] { return ncap == 1; }), "the frame is still taken");
}

// A burst queued at once. The model runs at most 16 blocks per resume and would skip the
// 17th; beyond 255 queued blocks frames wait in the send queue. Every frame leaves; the
// receiver, which cannot run while the sender holds splimp, takes what its 128 buffers hold
// and the chip counts the rest as resource errors, which the statistics fold into input errors.
void burst(fxp_softc* a, fxp_softc* b, int n) {
    ifd* da = &a->sc_ed.ed_if;
    ncap = 0;
    uint64_t sent = a->cnt.opackets;
    uint64_t errors = b->cnt.ierrors;
    {
        SplGuard g(splimp);
        for (int i = 0; i < n; i++) {
            mbuf* m = frame(MAC1, MAC0, static_cast<uint32_t>(i), 64 + i % 1400);
            if (m == nullptr) break;
            KCHECK_EQ(ifq_enqueue(&da->ifd_snd, m), 0, "queued");
        }
        fxp_start(a);
        fxp_resume_check(a);
    }
    KCHECK(wait_for([&] {
               SplGuard g(splimp);
               fxp_start(a);
               return a->tx_queued == 0 && da->ifd_snd.ifq_len == 0;
           }),
           "the ring and the send queue drain");
    KCHECK_EQ(a->cnt.opackets - sent, static_cast<uint64_t>(n), "every frame left, counted once");
    bool whole = wait_for([&] { return ncap + static_cast<int>(b->cnt.ierrors - errors) >= n; });
    KCHECK(whole, "frames received and frames counted lost add up");
    KCHECK_EQ(ncap + static_cast<int>(b->cnt.ierrors - errors), n, "to the burst");
    if (n <= FXP_NRFABUFS) KCHECK_EQ(ncap, n, "a burst the receive chain holds arrives whole");
    int bad = 0;
    for (int i = 0; i < ncap && i < MAXCAP; i++)
        if ((i > 0 && cap[i].seq <= cap[i - 1].seq) || cap[i].len != 64 + int(cap[i].seq) % 1400) bad++;
    KCHECK_EQ(bad, 0, "what arrives is in order and whole");
}

// Frames of many small buffers: up to 29 leave in place, more are copied into one first.
void segments(fxp_softc* a) {
    ifd* da = &a->sc_ed.ed_if;
    static const int counts[] = {29, 30, 64};
    for (int pieces : counts) {
        ncap = 0;
        uint64_t copied = a->cnt.tx_copied;
        mbuf* m = frame(MAC1, MAC0, static_cast<uint32_t>(pieces), 20);
        if (m == nullptr) return;
        mbuf* tail = m;
        for (int i = 1; i < pieces; i++) {
            mbuf* n = m_get(M_DONTWAIT, MT_DATA);
            if (n == nullptr) break;
            memset(mtod<uint8_t*>(n), i, 20);
            n->m_len = 20;
            tail->m_next = n;
            tail = n;
            m->m_pkthdr.len += 20;
        }
        KCHECK_EQ(da->ifd_procs_.devoutput(da, m), 0, "a frame of many buffers is taken");
        KCHECK(wait_for([] { return ncap == 1; }), "and arrives");
        KCHECK_EQ(cap[0].len, 20 * pieces, "whole");
        KCHECK_EQ(cap[0].seq, static_cast<uint32_t>(pieces), "with its contents");
        KCHECK_EQ(a->cnt.tx_copied - copied, pieces > FXP_NTXSEG ? 1u : 0u, "copied only beyond 29 buffers");
    }
}

// A frame for another station reaches fxp1 only in promiscuous mode.
void promiscuous(fxp_softc* a, fxp_softc* b) {
    ifd* da = &a->sc_ed.ed_if;
    ifd* db = &b->sc_ed.ed_if;
    auto send_pair = [&] {
        ncap = 0;
        (void)da->ifd_procs_.devoutput(da, frame(FOREIGN, MAC0, 1, 64));
        (void)da->ifd_procs_.devoutput(da, frame(MAC1, MAC0, 2, 64));
        return wait_for([] { return ncap > 0 && cap[ncap - 1].seq == 2; });
    };
    KCHECK(send_pair(), "the marker frame arrives");
    KCHECK_EQ(ncap, 1, "a foreign unicast frame is filtered out");
    KCHECK_EQ(ifpromisc(db, 1), 0, "promiscuous on");
    KCHECK(b->promisc, "the chip is reconfigured promiscuous");
    db->ifd_procs_.input = capture;  // initialisation keeps the input procedure
    KCHECK(wait_for([&] { return link_up(b); }), "link back after the reinitialisation");
    KCHECK(send_pair(), "the marker frame arrives");
    KCHECK_EQ(ncap, 2, "and the foreign frame before it");
    KCHECK_EQ(ifpromisc(db, 0), 0, "promiscuous off");
    KCHECK(!b->promisc, "the chip leaves promiscuous mode");
    KCHECK(wait_for([&] { return link_up(b); }), "link back");
    KCHECK(send_pair(), "the marker frame arrives");
    KCHECK_EQ(ncap, 1, "foreign frames filtered again");
}

// The send queue's full mark: set by the first frame that finds a limit reached (which is
// still queued); the next one, while a limit is still reached, is refused.
void send_queue_limits(fxp_softc* a) {
    ifd* da = &a->sc_ed.ed_if;
    SplGuard g(splimp);
    int saved_state = a->link_state;
    a->link_state = FXP_LINK_WAIT;  // output only queues while the link is awaited
    int32_t saved_max = da->ifd_snd.ifq_maxlen;
    da->ifd_snd.ifq_maxlen = 3;
    int results[5];
    for (int& r : results) r = da->ifd_procs_.devoutput(da, frame(MAC1, MAC0, 0, 64));
    KCHECK_EQ(results[2], 0, "the third frame fills the queue");
    KCHECK_EQ(results[3], 0, "the fourth finds it full, marks it and is queued");
    KCHECK((da->ifd_flags & IFDF_OACTIVE) != 0, "the queue is marked full");
    KCHECK_EQ(results[4], ENOBUFS, "the fifth is refused");
    KCHECK_EQ(da->ifd_snd.ifq_len, 4, "four frames wait");
    ifqflush(&da->ifd_snd);
    da->ifd_flags &= static_cast<uint16_t>(~IFDF_OACTIVE);
    da->ifd_snd.ifq_maxlen = saved_max;
    a->link_state = saved_state;
}

}  // namespace

KSCENARIO(fxp_wire, STARTUP_DAEMONS) {
    attach_lines();
    fxp_softc* a = unit(0);
    fxp_softc* b = unit(1);
    if (a == nullptr || b == nullptr) return;
    bus_mastering(b);
    uint32_t mbufs = mbufs_in_use(), clusters = clusters_in_use();
    bring_up(a, b);
    b->sc_ed.ed_if.ifd_procs_.input = capture;
    lengths(a, b);
    count_word(a, b);
    segments(a);
    burst(a, b, 120);
    burst(a, b, 400);
    promiscuous(a, b);
    send_queue_limits(a);
    KCHECK(wait_for([&] {
               SplGuard g(splimp);
               fxp_start(a);
               fxp_start(b);
               return a->tx_queued == 0 && b->tx_queued == 0;
           }),
           "both rings drained");
    KCHECK_EQ(mbufs_in_use(), mbufs, "every mbuf came back");
    KCHECK_EQ(clusters_in_use(), clusters, "every cluster came back");
}

namespace {

struct hostile_counts {
    uint64_t up;
    int maxlen;
    int batches;
    bool marker;
} hostile;
void (*hostile_next)(ifd*, mbuf*);

// Counts what the driver passes up and hands it on to Ethernet input, which drops it (the
// device has no units); the host's marker frame ends the run.
void hostile_input(ifd* d, mbuf* m) {
    uint8_t head[18] = {};
    m_copydata(m, 0, m->m_pkthdr.len < 18 ? m->m_pkthdr.len : 18, reinterpret_cast<caddr_t>(head));
    if (m->m_pkthdr.len >= 18 && head[12] == 0x88 && head[13] == 0xb5) {
        // The host sends a batch no larger than the receive chain, then this marker until the
        // batch is acknowledged, so no frame is lost to a chain the guest has not refilled.
        if (memcmp(head + 14, "END!", 4) == 0) hostile.marker = true;
        else if (memcmp(head + 14, "BAT", 3) == 0 && head[17] == hostile.batches)
            printf("fxp_hostile: batch %d\n", hostile.batches++);
        m_freem(m);
        return;
    }
    hostile.up++;
    if (m->m_pkthdr.len > hostile.maxlen) hostile.maxlen = m->m_pkthdr.len;
    hostile_next(d, m);
}

int chain_length(fxp_softc* sc) {
    int n = 0;
    for (mbuf* m = sc->rfa_headm; m != nullptr; m = m->m_nextpkt) n++;
    return n;
}

}  // namespace

// Run by tests/kernel/fxp_hostile.py, which sends the frames from the host.
KSCENARIO(fxp_hostile, STARTUP_DAEMONS) {
    fxp_softc* sc = unit(0);
    KCHECK(sc != nullptr, "fxp0 attached");
    if (sc == nullptr) return;
    ifd* d = &sc->sc_ed.ed_if;
    KCHECK_EQ(up(sc), 0, "fxp0 up");
    KCHECK(wait_for([&] { return link_up(sc); }), "link up");
    // Promiscuous: the model then keeps short frames too, so runts reach the driver.
    KCHECK_EQ(ifpromisc(d, 1), 0, "promiscuous on");
    KCHECK(wait_for([&] { return link_up(sc); }), "link up again");
    hostile_next = d->ifd_procs_.input;
    d->ifd_procs_.input = hostile_input;
    uint32_t mbufs = mbufs_in_use(), clusters = clusters_in_use();
    uint64_t runts = sc->cnt.rx_runts;
    printf("fxp_hostile: ready\n");
    bool done = false;
    for (int i = 0; i < 4 && !done; i++) done = wait_for([] { return hostile.marker; });
    KCHECK(done, "the host's marker frame arrived after the hostile ones");
    SplGuard g(splimp);
    KCHECK_EQ(chain_length(sc), FXP_NRFABUFS, "the receive chain keeps its buffers");
    KCHECK_EQ(mbufs_in_use(), mbufs, "every mbuf came back");
    KCHECK_EQ(clusters_in_use(), clusters, "every cluster came back");
    printf("fxp_hostile: counts runts=%llu up=%llu maxlen=%d\n", static_cast<unsigned long long>(sc->cnt.rx_runts - runts),
           static_cast<unsigned long long>(hostile.up), hostile.maxlen);
}

namespace {

constexpr uint8_t BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
volatile int peer_arps;
void (*peer_next)(ifd*, mbuf*);

// Counts the peer's ARP requests and hands every frame on to Ethernet input.
void peer_input(ifd* d, mbuf* m) {
    uint8_t head[14] = {};
    m_copydata(m, 0, m->m_pkthdr.len < 14 ? m->m_pkthdr.len : 14, reinterpret_cast<caddr_t>(head));
    if (m->m_pkthdr.len >= 14 && head[12] == 0x08 && head[13] == 0x06) peer_arps = peer_arps + 1;
    peer_next(d, m);
}

}  // namespace

// Run by tests/tools/linux_peer_wire.py against the Linux peer: broadcasts of the test
// Ethertype, one every 100 ms, until two of the peer's ARP requests have come in.
KSCENARIO(fxp_peer, STARTUP_DAEMONS) {
    fxp_softc* sc = unit(0);
    KCHECK(sc != nullptr, "fxp0 attached");
    if (sc == nullptr) return;
    ifd* d = &sc->sc_ed.ed_if;
    KCHECK_EQ(up(sc), 0, "fxp0 up");
    KCHECK(wait_for([&] { return link_up(sc); }), "link up");
    peer_next = d->ifd_procs_.input;
    d->ifd_procs_.input = peer_input;
    uint32_t mbufs = mbufs_in_use(), clusters = clusters_in_use();
    printf("fxp_peer: ready\n");
    uint32_t sent = 0;
    for (int i = 0; i < 3000 && peer_arps < 2; i++) {
        mbuf* m = frame(BROADCAST, MAC_PEER_SELF, sent, 60);
        if (m != nullptr && d->ifd_procs_.devoutput(d, m) == 0) sent++;
        DELAY(100000);
    }
    KCHECK(peer_arps >= 2, "the peer's ARP requests arrived");
    KCHECK(wait_for([&] {
               SplGuard g(splimp);
               fxp_start(sc);
               return sc->tx_queued == 0;
           }),
           "the ring drained");
    d->ifd_procs_.input = peer_next;
    KCHECK_EQ(mbufs_in_use(), mbufs, "every mbuf came back");
    KCHECK_EQ(clusters_in_use(), clusters, "every cluster came back");
    printf("fxp_peer: sent %u arp %d\n", sent, peer_arps);
}

namespace {

// Whether the message buffer holds text since boot (the ring has not wrapped this early).
bool logged(const char* text) {
    const char* ring = msgbuf_text(msgbufp);
    size_t n = strlen(text);
    for (uint32_t i = 0; i + n <= msgbufp->msg_bufx; i++)
        if (memcmp(ring + i, text, n) == 0) return true;
    return false;
}

}  // namespace

// A small cluster pool: the first controller's ring takes the rings' half of it, and the
// second is refused for that reason alone, not for memory.
KSCENARIO(fxp_refused, STARTUP_DAEMONS) {
    KCHECK(msgbufmapped && msgbufp->msg_bufx < msgbufp->msg_size, "the boot's messages are in the buffer");
    KCHECK(unit(0) != nullptr, "fxp0 attached");
    KCHECK(unit(1) == nullptr, "fxp1 refused");
    KCHECK(logged("fxp1: refused: the receive rings hold"), "the refusal says why");
    KCHECK(!logged("fxp1: Failed to malloc memory"), "and does not blame memory");
}
