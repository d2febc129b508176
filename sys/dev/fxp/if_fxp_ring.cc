// The internal Ethernet driver's data path: the ring of 256 command blocks (frames leave from
// their own buffers), the chain of 128 receive buffers handed up in place, the interrupt, the
// receive filter and the chip's (re)initialisation. Everything runs at splimp.
#include "dev/fxp/if_fxpvar.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "machine/pmap.h"

namespace rk {

namespace {

constexpr int FXP_WAIT_POLLS = 200000;
constexpr int FXP_RNR_POLLS = 400000;
constexpr int FXP_POLL_USEC = 5;
constexpr int ETHER_MIN_FRAME = 60;  // without the CRC the chip appends
constexpr int FXP_RUNT_MAX = 13;

inline void barrier() { __asm__ volatile("" ::: "memory"); }

const uint8_t fxp_cb_config_template[30] = {
    0x00, 0x00, 0x80, 0x02, 0xff, 0xff, 0xff, 0xff, 0x16, 0x08, 0x00, 0x00, 0x00, 0x80, 0xb2,
    0x03, 0x01, 0x00, 0x26, 0x00, 0x60, 0x00, 0xf2, 0x48, 0x00, 0x40, 0xf3, 0x00, 0x3f, 0x05,
};
constexpr u_int TEMPLATE_BYTES = 8;  // status, command, link come first

fxp_rfa* rfa_of(mbuf* m) { return reinterpret_cast<fxp_rfa*>(m->m_ext.ext_buf + FXP_RFA_OFFSET); }

void wait_cb(volatile uint16_t* status) {
    for (int i = 0; i < FXP_WAIT_POLLS && (*status & FXP_CB_STATUS_C) == 0; i++) DELAY(FXP_POLL_USEC);
}

void wait_cu_not_active(fxp_softc* sc) {
    for (int i = 0; i < FXP_WAIT_POLLS; i++) {
        if ((fxp_csr_read1(sc, FXP_CSR_SCB_STATUS) & FXP_SCB_CUS_MASK) != FXP_SCB_CUS_ACTIVE) return;
        DELAY(FXP_POLL_USEC);
    }
}

void count64(uint32_t* words, u_int at, uint64_t add) {
    uint64_t v = (uint64_t(words[at]) | uint64_t(words[at + 1]) << 32) + add;
    words[at] = static_cast<uint32_t>(v);
    words[at + 1] = static_cast<uint32_t>(v >> 32);
}

// One command block run to completion from an idle or suspended command unit.
void run_cb(fxp_softc* sc, volatile uint16_t* status) {
    fxp_scb_wait(sc);
    fxp_csr_write4(sc, FXP_CSR_SCB_GENERAL, fxp_vtophys(status));
    fxp_scb_command(sc, FXP_SCB_COMMAND_CU_START);
    wait_cb(status);
}

// A frame in one buffer: too many segments for the block, or shorter than the wire's minimum
// (the chip pads short frames; QEMU's model sends them as they are and drops them on receipt).
mbuf* flatten(mbuf* m) {
    int len = m->m_pkthdr.len;
    if (len > MCLBYTES) return nullptr;
    mbuf* n = m_gethdr(M_DONTWAIT, MT_ETHTX);
    if (n == nullptr) return nullptr;
    if (len > MHLEN && !m_clget(n, M_DONTWAIT)) {
        m_free(n);
        return nullptr;
    }
    m_copydata(m, 0, len, n->m_data);
    if (len < ETHER_MIN_FRAME) {
        memset(n->m_data + len, 0, ETHER_MIN_FRAME - len);
        len = ETHER_MIN_FRAME;
    }
    n->m_len = n->m_pkthdr.len = len;
    n->m_pkthdr.rcv_ifl = m->m_pkthdr.rcv_ifl;
    return n;
}

// The frame's buffers as fragments, split at page boundaries; -1 when more than the block holds.
int load_tbds(fxp_cb_tx* txp, mbuf* m) {
    int n = 0;
    for (; m != nullptr; m = m->m_next) {
        const char* p = m->m_data;
        int left = m->m_len;
        while (left > 0) {
            int in_page = static_cast<int>(PAGE_SIZE - (reinterpret_cast<uintptr_t>(p) & PAGE_MASK));
            int len = left < in_page ? left : in_page;
            if (n == FXP_NTXSEG) return -1;
            txp->tbd[n].tb_addr = fxp_vtophys(p);
            txp->tbd[n].tb_size = static_cast<uint32_t>(len);
            n++;
            p += len;
            left -= len;
        }
    }
    return n;
}

void txqueue_check(void* arg) {
    auto* sc = static_cast<fxp_softc*>(arg);
    SplGuard g(splimp);
    fxp_start(sc);
    fxp_resume_check(sc);
    sc->txq_check_armed = false;
}

void rx_chain_free(fxp_softc* sc) {
    for (mbuf* m = sc->rfa_headm; m != nullptr;) {
        mbuf* next = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        m_freem(m);
        m = next;
    }
    sc->rfa_headm = sc->rfa_tailm = nullptr;
}

// The chip's status is acknowledged first: the reset clears the status byte but, on QEMU's
// model, not a raised interrupt line, which the handler could then never acknowledge.
void selective_reset(fxp_softc* sc) {
    uint8_t statack = fxp_csr_read1(sc, FXP_CSR_SCB_STATACK);
    if (statack != 0 && statack != 0xff) sc->csr[FXP_CSR_SCB_STATACK] = statack;
    fxp_csr_write4(sc, FXP_CSR_PORT, FXP_PORT_SELECTIVE_RESET);
    DELAY(10);
}

void stop_common(fxp_softc* sc) {
    ifd* d = &sc->sc_ed.ed_if;
    sc->tx_queued = 0;
    sc->tx_batch = 0;
    sc->need_mcsetup = false;
    d->ifd_flags &= static_cast<uint16_t>(~(IFDF_RUNNING | IFDF_LINKDOWN | IFDF_OACTIVE));
    d->ifd_state &= static_cast<uint16_t>(~IFDS_LINKDOWN);
    sc->timer.it_countdown = 0;
}

}  // namespace

uint32_t fxp_vtophys(const volatile void* p) {
    return pmap_kextract(static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(const_cast<const void*>(p))));
}

uint8_t fxp_csr_read1(fxp_softc* sc, u_int off) { return sc->csr[off]; }

void fxp_csr_write4(fxp_softc* sc, u_int off, uint32_t v) {
    *reinterpret_cast<volatile uint32_t*>(sc->csr + off) = v;
}

void fxp_scb_wait(fxp_softc* sc) {
    for (int i = 0; i < FXP_WAIT_POLLS && sc->csr[FXP_CSR_SCB_COMMAND] != 0; i++) DELAY(FXP_POLL_USEC);
}

void fxp_scb_command(fxp_softc* sc, uint8_t cmd) {
    barrier();
    sc->csr[FXP_CSR_SCB_COMMAND] = cmd;
}

void fxp_config_bytes(const fxp_softc* sc, uint8_t* out) {
    memcpy(out, fxp_cb_config_template + TEMPLATE_BYTES, FXP_CONFIG_BYTES);
    out[5] = 0x00;  // no extra TCB bytes
    out[6] = 0x32;  // save nothing bad, no CU-idle interrupt, standard statistics
    out[10] = 0x2e;
    out[19] = 0x80;
    if (sc->promisc) {
        out[6] = 0xb2;   // keep bad frames
        out[7] = 0x02;   // and short ones
        out[15] = 0x49;  // promiscuous
        out[18] = 0xf2;  // keep the CRC
    }
    if (sc->multi_ia) out[20] = 0x7f;
    if (sc->all_mcast) out[21] = 0x0d;
}

int fxp_add_rfabuf(fxp_softc* sc, mbuf* old) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_ETHRX);
    if (m != nullptr && !m_clget(m, M_DONTWAIT)) {
        m_free(m);
        m = nullptr;
    }
    int reused = 0;
    if (m == nullptr) {
        sc->cnt.rx_shortage++;
        if (old == nullptr) return -1;
        m = old;
        reused = 1;
    }
    m->m_nextpkt = nullptr;
    m->m_data = m->m_ext.ext_buf + FXP_RFA_OFFSET;
    fxp_rfa* rfa = rfa_of(m);
    rfa->size = FXP_RFA_BUFSIZE;
    rfa->actual_size = 0;
    rfa->rfa_control = FXP_RFA_CONTROL_EL;
    rfa->link_addr = FXP_LINK_NONE;
    rfa->rbd_addr = FXP_LINK_NONE;
    rfa->rfa_status = 0;
    barrier();
    if (sc->rfa_tailm != nullptr) {
        fxp_rfa* prev = rfa_of(sc->rfa_tailm);
        prev->link_addr = fxp_vtophys(rfa);
        barrier();
        prev->rfa_control = 0;
        sc->rfa_tailm->m_nextpkt = m;
    } else {
        sc->rfa_headm = m;
    }
    sc->rfa_tailm = m;
    return reused;
}

static void fxp_rxeof(fxp_softc* sc) {
    ifd* d = &sc->sc_ed.ed_if;
    while (mbuf* m = sc->rfa_headm) {
        fxp_rfa* rfa = rfa_of(m);
        // QEMU's model leaves the count word's complete bit clear; the status word's is set
        // by the model and the chip alike.
        if ((rfa->rfa_status & FXP_RFA_STATUS_C) == 0) break;
        uint16_t count = rfa->actual_size;
        // The model sets the status word before it writes the count, and may be doing so from
        // another thread: a count still zero means the frame is not written yet, and its own
        // interrupt follows. A second look finds it written, or a count truly zero (a runt).
        if ((count & FXP_RFA_SIZE_MASK) == 0 && sc->rfa_unsized != m) {
            sc->rfa_unsized = m;
            break;
        }
        sc->rfa_unsized = nullptr;
        sc->rfa_headm = m->m_nextpkt;
        if (sc->rfa_headm == nullptr) sc->rfa_tailm = nullptr;
        m->m_nextpkt = nullptr;
        if (fxp_add_rfabuf(sc, m) != 0) continue;  // the buffer went back on the chain
        int len = count & FXP_RFA_SIZE_MASK;
        if (len <= FXP_RUNT_MAX) {
            sc->cnt.rx_runts++;
            sc->cnt.ierrors++;
            m_freem(m);
            continue;
        }
        m->m_data = reinterpret_cast<caddr_t>(rfa) + sizeof(fxp_rfa);
        m->m_len = m->m_pkthdr.len = len;
        m->m_pkthdr.rcv_ifl = 0;
        sc->cnt.ipackets++;
        sc->cnt.ibytes += static_cast<uint64_t>(len);
        count64(d->ifd_traffic, IF_TRAFFIC_IPACKETS, 1);
        count64(d->ifd_traffic, IF_TRAFFIC_IBYTES, static_cast<uint64_t>(len));
        if (d->ifd_procs_.input != nullptr) d->ifd_procs_.input(d, m);
        else m_freem(m);
    }
}

void fxp_intr(void* arg) {
    auto* sc = static_cast<fxp_softc*>(arg);
    SplGuard g(splimp);
    ifd* d = &sc->sc_ed.ed_if;
    uint8_t statack;
    // All ones: the function is gone (or never answered); nothing to acknowledge.
    while ((statack = fxp_csr_read1(sc, FXP_CSR_SCB_STATACK)) != 0 && statack != 0xff) {
        sc->csr[FXP_CSR_SCB_STATACK] = statack;
        if (sc->rfa_headm == nullptr) continue;
        fxp_rxeof(sc);
        if ((statack & FXP_SCB_STATACK_RNR) != 0) {
            for (int i = 0; i < FXP_RNR_POLLS && sc->csr[FXP_CSR_SCB_COMMAND] != 0; i++) DELAY(FXP_POLL_USEC);
            fxp_csr_write4(sc, FXP_CSR_SCB_GENERAL, fxp_vtophys(rfa_of(sc->rfa_headm)));
            fxp_scb_command(sc, FXP_SCB_COMMAND_RU_START);
            for (int i = 0; i < FXP_RNR_POLLS && sc->csr[FXP_CSR_SCB_COMMAND] != 0; i++) DELAY(FXP_POLL_USEC);
        }
        if ((d->ifd_flags & IFDF_RUNNING) == 0) continue;
        if (sc->tx_queued > 0 || d->ifd_snd.ifq_head != nullptr || sc->need_mcsetup) fxp_start(sc);
        fxp_resume_check(sc);
    }
}

void fxp_resume_check(fxp_softc* sc) {
    sc->tx_batch = 0;
    if (sc->tx_queued == 0 || (sc->cbl_last->cb_status & FXP_CB_STATUS_C) != 0) return;
    if ((fxp_csr_read1(sc, FXP_CSR_SCB_STATUS) & FXP_SCB_CUS_MASK) == FXP_SCB_CUS_ACTIVE) return;
    fxp_scb_wait(sc);
    fxp_scb_command(sc, FXP_SCB_COMMAND_CU_RESUME);
    sc->timer.it_countdown = FXP_WATCHDOG_SECONDS;
}

void fxp_start(fxp_softc* sc) {
    ifd* d = &sc->sc_ed.ed_if;
    ifqueue* q = &d->ifd_snd;
    while (sc->tx_queued > 0 && (sc->cbl_first->cb_status & FXP_CB_STATUS_C) != 0) {
        fxp_cb_tx* txp = sc->cbl_first;
        if (mbuf* m = txp->mb_head) {
            sc->cnt.obytes += static_cast<uint64_t>(m->m_pkthdr.len);
            sc->cnt.opackets++;
            count64(d->ifd_traffic, IF_TRAFFIC_OBYTES, static_cast<uint64_t>(m->m_pkthdr.len));
            count64(d->ifd_traffic, IF_TRAFFIC_OPACKETS, 1);
            m_freem(m);
            txp->mb_head = nullptr;
            txp->cb_status = 0;
        }
        sc->tx_queued--;
        sc->timer.it_countdown = FXP_WATCHDOG_SECONDS;
        sc->cbl_first = txp->next;
    }
    if (sc->tx_queued == 0) {
        sc->timer.it_countdown = 0;
        if (sc->need_mcsetup) fxp_mc_setup(sc);
    }
    while (!sc->need_mcsetup && q->ifq_head != nullptr && sc->tx_queued < FXP_TXQ_MAX) {
        mbuf* m = q->ifq_head;
        q->ifq_head = m->m_nextpkt;
        if (q->ifq_head == nullptr) q->ifq_tail = nullptr;
        m->m_nextpkt = nullptr;
        q->ifq_len--;
        q->ifq_bytes -= m->m_pkthdr.len;
        if (q->ifq_bytes < 0) printf("ifq_len? %d\n", q->ifq_bytes);
        if (q->ifq_bytes < q->ifq_maxbytes && q->ifq_len < q->ifq_maxlen)
            d->ifd_flags &= static_cast<uint16_t>(~IFDF_OACTIVE);

        fxp_cb_tx* txp = sc->cbl_last->next;
        int nseg = m->m_pkthdr.len < ETHER_MIN_FRAME ? -1 : load_tbds(txp, m);
        if (nseg < 0) {
            mbuf* flat = flatten(m);
            m_freem(m);
            if (flat == nullptr) {
                sc->cnt.tx_dropped++;
                q->ifq_drops++;
                break;
            }
            sc->cnt.tx_copied++;
            m = flat;
            nseg = load_tbds(txp, m);
        }
        txp->mb_head = m;
        txp->cb_status = 0;
        txp->tbd_array_addr = fxp_vtophys(&txp->tbd[0]);
        txp->byte_count = 0;
        txp->tx_threshold = FXP_TX_THRESHOLD;
        txp->tbd_number = static_cast<uint8_t>(nseg);
        uint16_t cmd = FXP_CB_COMMAND_S | FXP_CB_COMMAND_SF | FXP_CB_COMMAND_XMIT;
        if (sc->tx_queued % FXP_TX_INTR_EVERY == 0) cmd |= FXP_CB_COMMAND_I;
        txp->cb_command = cmd;
        barrier();
        sc->cbl_last->cb_command = static_cast<uint16_t>(sc->cbl_last->cb_command & ~FXP_CB_COMMAND_S);
        if (sc->tx_queued == 0) sc->cbl_first = txp;
        sc->cbl_last = txp;
        sc->tx_queued++;
        if (++sc->tx_batch >= FXP_CU_BATCH) fxp_resume_check(sc);
    }
    if (sc->tx_queued >= FXP_TXQ_MAX && !sc->txq_check_armed) {
        sc->txq_check_armed = true;
        (void)timeout(txqueue_check, sc, 5);
    }
}

int fxp_devoutput(ifd* d, mbuf* m) {
    fxp_softc* sc = fxp_sc(d);
    SplGuard g(splimp);
    ifqueue* q = &d->ifd_snd;
    if (ifq_full(q)) {
        if ((d->ifd_flags & IFDF_OACTIVE) != 0) {
            q->ifq_drops++;
            sc->cnt.tx_dropped++;
            m_freem(m);
            return ENOBUFS;
        }
        d->ifd_flags |= IFDF_OACTIVE;
    }
    m->m_nextpkt = nullptr;
    if (q->ifq_tail != nullptr) q->ifq_tail->m_nextpkt = m;
    else q->ifq_head = m;
    q->ifq_tail = m;
    q->ifq_len++;
    q->ifq_bytes += m->m_pkthdr.len;
    if ((d->ifd_flags & IFDF_RUNNING) != 0 && sc->link_state != FXP_LINK_WAIT) {
        fxp_start(sc);
        fxp_resume_check(sc);
    }
    return 0;
}

void fxp_stop(fxp_softc* sc) {
    SplGuard g(splimp);
    selective_reset(sc);
    fxp_cb_tx* txp = sc->cbl_first;
    for (int i = 0; i < sc->tx_queued && txp != nullptr; i++, txp = txp->next) {
        if (txp->mb_head != nullptr) m_freem(txp->mb_head);
        txp->mb_head = nullptr;
    }
    stop_common(sc);
    rx_chain_free(sc);
    for (int i = 0; i < sc->rfa_count; i++)
        if (fxp_add_rfabuf(sc, nullptr) != 0) panic("fxp_stop: no buffers!");
}

void fxp_stop_nofree(fxp_softc* sc) {
    selective_reset(sc);
    stop_common(sc);
    sc->rfa_headm = sc->rfa_tailm = nullptr;
}

void fxp_addr_filter(fxp_softc* sc, int max) {
    ifd* d = &sc->sc_ed.ed_if;
    mac_filter* f = &sc->sc_ed.ed_macfilter;
    sc->promisc = sc->all_mcast = sc->multi_ia = false;
    d->ifd_flags &= static_cast<uint16_t>(~0x0c00);
    if ((d->ifd_state & IFDS_PROMISC) != 0 || d->ifd_promisc != 0 || (f->mf_summary & MACF_SUM_ALL) != 0)
        sc->promisc = true;
    else if ((d->ifd_state & IFDS_ALLMULTI) != 0 || (f->mf_summary & MACF_SUM_ALLGROUP) != 0)
        sc->all_mcast = true;
    int count = 0;
    int individual = 0;
    const uint8_t* own = sc->sc_ed.ed_lladdr.sdl_data;
    bool fits = true;
    if (f->mf_root) {
        for (mac_entry* e = f->mf_entries.first(); e != nullptr; e = decltype(f->mf_entries)::next(e)) {
            if (e->me_plen != MAC_PLEN_MAX) continue;
            bool group = (e->me_addr[0] & 1) != 0;
            if (!group) individual++;
            if (memcmp(e->me_addr, own, ETHER_ADDR_LEN) == 0 || (e->me_flags & MACF_BROADCAST) != 0) continue;
            if (sc->all_mcast && group) continue;
            if (count == max) {
                fits = false;
                break;
            }
            memcpy(sc->mcsp->mc_addr[count++], e->me_addr, ETHER_ADDR_LEN);
        }
    }
    if (!fits) {
        count = 0;
        if (individual < 2) sc->all_mcast = true;
        else sc->promisc = true;
    } else if (individual > 1 && !sc->promisc) {
        sc->multi_ia = true;
    }
    if (sc->promisc) d->ifd_flags |= 0x0800;
    if (sc->all_mcast) d->ifd_flags |= 0x0400;
    sc->mcsp->mc_cnt = static_cast<uint16_t>(count * ETHER_ADDR_LEN);
}

void fxp_mc_setup(fxp_softc* sc) {
    if (sc->tx_queued > 0) {
        sc->need_mcsetup = true;
        return;
    }
    SplGuard g(splimp);
    sc->need_mcsetup = false;
    fxp_cb_mcs* mcs = sc->mcsp;
    auto* first = reinterpret_cast<fxp_cb_tx*>(sc->cbl_base);
    mcs->next = first;
    mcs->mb_head = nullptr;
    mcs->cb_status = 0;
    mcs->cb_command = FXP_CB_COMMAND_S | FXP_CB_COMMAND_MCAS;
    mcs->link_addr = fxp_vtophys(&first->cb_status);
    sc->cbl_first = sc->cbl_last = reinterpret_cast<fxp_cb_tx*>(mcs);
    sc->tx_queued = 1;
    wait_cu_not_active(sc);
    run_cb(sc, &mcs->cb_status);
    if ((mcs->cb_status & FXP_CB_STATUS_OK) == 0) printf("%s: Multicast addr command failed\n", sc->sc_ed.ed_if.ifd_name);
}

int fxp_mfilter(fxp_softc* sc) {
    bool promisc = sc->promisc, all = sc->all_mcast, multi = sc->multi_ia;
    fxp_addr_filter(sc, FXP_MAXMCAST);
    if (promisc == sc->promisc && all == sc->all_mcast && multi == sc->multi_ia) fxp_mc_setup(sc);
    else fxp_init(sc);
    return 0;
}

void fxp_init(fxp_softc* sc) {
    SplGuard g(splimp);
    ifd* d = &sc->sc_ed.ed_if;
    sc->initialised = true;
    fxp_stop(sc);
    fxp_addr_filter(sc, FXP_MAXMCAST);

    fxp_scb_wait(sc);
    fxp_csr_write4(sc, FXP_CSR_SCB_GENERAL, 0);
    fxp_scb_command(sc, FXP_SCB_COMMAND_CU_BASE);
    fxp_scb_wait(sc);
    fxp_scb_command(sc, FXP_SCB_COMMAND_RU_BASE);
    fxp_scb_wait(sc);
    fxp_csr_write4(sc, FXP_CSR_SCB_GENERAL, fxp_vtophys(sc->stats));
    fxp_scb_command(sc, FXP_SCB_COMMAND_CU_DUMP_ADR);

    auto* cbp = reinterpret_cast<fxp_cb_config*>(sc->cbl_base + FXP_CB_HW);
    cbp->cb_status = 0;
    cbp->cb_command = FXP_CB_COMMAND_EL | FXP_CB_COMMAND_CONFIG;
    cbp->link_addr = FXP_LINK_NONE;
    fxp_config_bytes(sc, cbp->bytes);
    run_cb(sc, &cbp->cb_status);

    auto* ias = reinterpret_cast<fxp_cb_ias*>(sc->cbl_base + FXP_CB_HW);
    ias->cb_status = 0;
    ias->cb_command = FXP_CB_COMMAND_EL | FXP_CB_COMMAND_IAS;
    ias->link_addr = FXP_LINK_NONE;
    memcpy(ias->macaddr, sc->sc_ed.ed_lladdr.sdl_data, ETHER_ADDR_LEN);
    run_cb(sc, &ias->cb_status);

    memset(sc->cbl_base, 0, FXP_CBL_SIZE);
    auto* ring = reinterpret_cast<fxp_cb_tx*>(sc->cbl_base);
    for (int i = 0; i < FXP_NTXCB; i++) {
        fxp_cb_tx* next = &ring[(i + 1) % FXP_NTXCB];
        ring[i].next = next;
        ring[i].cb_status = FXP_CB_STATUS_C | FXP_CB_STATUS_OK;
        ring[i].cb_command = 0;
        ring[i].link_addr = fxp_vtophys(&next->cb_status);
    }
    sc->tx_queued = 0;
    sc->cbl_first = sc->cbl_last = &ring[FXP_NTXCB - 1];
    // The multicast block starts the command unit, which suspends on it; frames follow it.
    fxp_mc_setup(sc);

    fxp_scb_wait(sc);
    fxp_csr_write4(sc, FXP_CSR_SCB_GENERAL, fxp_vtophys(rfa_of(sc->rfa_headm)));
    fxp_scb_command(sc, FXP_SCB_COMMAND_RU_START);
    d->ifd_flags |= IFDF_RUNNING;
    fxp_media_setup(sc);
}

}  // namespace rk
