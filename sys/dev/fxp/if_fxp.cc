// The internal Ethernet driver "fxp" for Intel 8255x controllers: attachment through the
// old-style PCI interface, unit numbering by the board's wiring, addresses from the EEPROM (or
// made up for a blank one), media set-up, link supervision and statistics once a second, the
// device configuration procedure and the transmit watchdog.
#include "chassis/crv_re.h"
#include "dev/fxp/if_fxpvar.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/support/eventhandler.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if_request.h"
#include "net/route/rtm_op.h"
#include "vm/page/vm_page.h"

namespace rk {

fxp_softc* fxp_scs;
int fxp_shutdown_free_mbufs_on_panic;

namespace {

u_int fxp_count;
u_int mac_cnt;  // addresses made up since boot

constexpr int FXP_MDI_POLLS = 200000;
constexpr int FXP_EEPROM_WRITE_USEC = 15000;
constexpr uint16_t FXP_EEPROM_BLANK_SIGNATURE = 0xBABA;
constexpr uint16_t FXP_EEPROM_SYNTH_PHY = 0x4701;  // PHY address 1, type 7

enum : int { MII_BMCR = 0, MII_BMSR = 1, MII_ANAR = 4, MII_ANLPAR = 5, MII_ANER = 6, MII_STATUS = 16,
             MII_DP83840_PCR = 23 };
constexpr int BMCR_RESET = 0x8000, BMCR_AUTOEN_RESTART = 0x1200, BMCR_AUTOEN = 0x1000;
constexpr int BMSR_LINK = 0x4;
constexpr int FXP_PHY_DP83840 = 4, FXP_PHY_DP83840A = 10, FXP_PHY_82555 = 7;

// Change bits reported with ifd_change.
constexpr uint32_t CHG_MEDIA = 0x10, CHG_LINK = 0x4002, CHG_FLAGS = 0x2, CHG_ADDR = 0x100;

const fxp_unit_map cpv5000_fxp_map[] = {{0, 20, 0, 0}, {1, 14, 0, 1}, {0xff, 0, 0, 0}};
fxp_unit_map teknor_fxp_map[] = {{0, 19, 0, 0}, {0, 16, 0, 1}, {1, 14, 0, 1}, {0xff, 0, 0, 0}};
fxp_unit_map force_fxp_map[] = {{0, 4, 0, 0}, {0, 3, 0, 1}, {1, 14, 0, 1}, {0xff, 0, 0, 0}};

ifd* ifd_of(fxp_softc* sc) { return &sc->sc_ed.ed_if; }
const char* name_of(fxp_softc* sc) { return sc->sc_ed.ed_if.ifd_name; }

uint16_t csr_read2(fxp_softc* sc, u_int off) { return *reinterpret_cast<volatile uint16_t*>(sc->csr + off); }
void csr_write2(fxp_softc* sc, u_int off, uint16_t v) { *reinterpret_cast<volatile uint16_t*>(sc->csr + off) = v; }
uint32_t csr_read4(fxp_softc* sc, u_int off) { return *reinterpret_cast<volatile uint32_t*>(sc->csr + off); }

// ---------------------------------------------------------------- EEPROM

void eeprom_clock(fxp_softc* sc, uint16_t reg) {
    csr_write2(sc, FXP_CSR_EEPROMCONTROL, reg);
    DELAY(1);
    csr_write2(sc, FXP_CSR_EEPROMCONTROL, reg | FXP_EEPROM_EESK);
    DELAY(1);
    csr_write2(sc, FXP_CSR_EEPROMCONTROL, reg);
    DELAY(1);
}

void eeprom_shift_out(fxp_softc* sc, uint32_t bits, int count) {
    for (int x = count - 1; x >= 0; x--)
        eeprom_clock(sc, static_cast<uint16_t>(FXP_EEPROM_EECS | ((bits >> x) & 1 ? FXP_EEPROM_EEDI : 0)));
}

void eeprom_deselect(fxp_softc* sc) {
    csr_write2(sc, FXP_CSR_EEPROMCONTROL, 0);
    DELAY(1);
}

uint16_t eeprom_read_word(fxp_softc* sc, int addr) {
    csr_write2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS);
    DELAY(1);
    eeprom_shift_out(sc, FXP_EEPROM_OPC_READ, 3);
    eeprom_shift_out(sc, static_cast<uint32_t>(addr), FXP_EEPROM_ADDR_BITS);
    uint16_t data = 0;
    for (int x = 15; x >= 0; x--) {
        csr_write2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS | FXP_EEPROM_EESK);
        DELAY(1);
        if ((csr_read2(sc, FXP_CSR_EEPROMCONTROL) & FXP_EEPROM_EEDO) != 0) data = static_cast<uint16_t>(data | 1 << x);
        csr_write2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS);
        DELAY(1);
    }
    eeprom_deselect(sc);
    return data;
}

void eeprom_command(fxp_softc* sc, u_int opcode, u_int addr, const uint16_t* data) {
    csr_write2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS);
    DELAY(1);
    eeprom_shift_out(sc, opcode, 3);
    eeprom_shift_out(sc, addr, FXP_EEPROM_ADDR_BITS);
    if (data != nullptr) eeprom_shift_out(sc, *data, 16);
    eeprom_deselect(sc);
    if (data != nullptr) DELAY(FXP_EEPROM_WRITE_USEC);
}

// A blank part gets zeros and the signature word, so that it reads as initialised from now on.
void eeprom_initialise(fxp_softc* sc) {
    eeprom_command(sc, FXP_EEPROM_OPC_EWEN, 0x30, nullptr);
    for (u_int w = 0; w < FXP_EEPROM_WORDS; w++) {
        uint16_t v = w == FXP_EEPROM_WORDS - 1 ? FXP_EEPROM_BLANK_SIGNATURE : 0;
        eeprom_command(sc, FXP_EEPROM_OPC_WRITE, w, &v);
    }
    eeprom_command(sc, FXP_EEPROM_OPC_EWEN, 0x00, nullptr);
}

// ---------------------------------------------------------------- media

void phylog(fxp_softc* sc, uint32_t changes) {
    int r16 = 0;
    static constexpr int regs[] = {MII_BMCR, MII_BMSR, MII_ANAR, MII_ANLPAR, MII_ANER, MII_STATUS};
    for (int r : regs) {
        int v = fxp_mdi_read(sc, sc->phy_addr, r);
        if (r == MII_STATUS) r16 = v;
    }
    log(LOG_NOTICE, "%s: %s%s%s %dMb / %s-duplex\n", name_of(sc), (changes & 0x4000) != 0 ? "link " : "",
        (changes & CHG_MEDIA) != 0 ? "media " : "", (ifd_of(sc)->ifd_flags & IFDF_LINKDOWN) != 0 ? "DOWN" : "UP",
        (r16 & 2) != 0 ? 100 : 10, (r16 & 1) != 0 ? "full" : "half");
}

void set_linkdown(ifd* d, bool down) {
    if (down) {
        d->ifd_flags |= IFDF_LINKDOWN;
        d->ifd_state |= IFDS_LINKDOWN;
    } else {
        d->ifd_flags &= static_cast<uint16_t>(~IFDF_LINKDOWN);
        d->ifd_state &= static_cast<uint16_t>(~IFDS_LINKDOWN);
    }
}

void link_check(fxp_softc* sc) {
    ifd* d = ifd_of(sc);
    int bmsr = fxp_mdi_read(sc, sc->phy_addr, MII_BMSR);
    int r16 = fxp_mdi_read(sc, sc->phy_addr, MII_STATUS);
    int bmcr = fxp_mdi_read(sc, sc->phy_addr, MII_BMCR);
    uint32_t speed = (r16 & 2) != 0 ? 100000000u : 10000000u;
    uint8_t duplex = (r16 & 1) != 0 ? 2 : 1;
    uint8_t autoneg = (bmcr & BMCR_AUTOEN) != 0 ? 1 : 0;
    uint32_t changes = 0;
    uint32_t cur_speed;
    memcpy(&cur_speed, d->ifd_attr + IFDA_LINKP1, sizeof cur_speed);
    if (cur_speed != speed || d->ifd_attr[IFDA_LINKP1 + 4] != duplex || d->ifd_attr[IFDA_LINKP1 + 5] != autoneg) {
        memcpy(d->ifd_attr + IFDA_LINKP1, &speed, sizeof speed);
        d->ifd_attr[IFDA_LINKP1 + 4] = duplex;
        d->ifd_attr[IFDA_LINKP1 + 5] = autoneg;
        changes |= CHG_MEDIA;
    }
    bool down = (d->ifd_flags & IFDF_LINKDOWN) != 0;
    if (down && (bmsr & BMSR_LINK) != 0) {
        set_linkdown(d, false);
        changes |= CHG_LINK;
    } else if (!down && (bmsr & BMSR_LINK) == 0) {
        set_linkdown(d, true);
        changes |= CHG_LINK;
        ifqflush(&d->ifd_snd);
    }
    if (changes != 0) {
        phylog(sc, changes);
        ifd_change(d, changes);
    }
}

void fold_stats(fxp_softc* sc) {
    ifd* d = ifd_of(sc);
    uint64_t seen = uint64_t(d->ifd_traffic[IF_TRAFFIC_IPACKETS]) | uint64_t(d->ifd_traffic[IF_TRAFFIC_IPACKETS + 1]) << 32;
    if (seen > sc->rx_seen) sc->rx_idle = 0;
    else sc->rx_idle++;
    sc->rx_seen = seen;
    const fxp_stats* s = sc->stats;
    sc->cnt.oerrors += s->tx_underruns;
    sc->cnt.ierrors += uint64_t(s->rx_crc_errors) + s->rx_alignment_errors + s->rx_rnr_errors + s->rx_overrun_errors;
    sc->cnt.collisions += s->tx_total_collisions;
}

// ---------------------------------------------------------------- configuration

int fxp_ifdconfig(ifd* d, int op, const void* arg) {
    fxp_softc* sc = fxp_sc(d);
    if (op != RTM_OP_CHANGE) return EOPNOTSUPP;
    const auto* msg = static_cast<const if_dev_msg*>(arg);
    if (msg == nullptr) return EINVAL;
    if (msg->dm_parent != 0) return ENOTTY;
    constexpr uint16_t req_mask = 0xaf06, keep_mask = 0x50f9;
    uint16_t want = msg->dm_state & req_mask;
    const uint8_t* newaddr = nullptr;
    if (const uint8_t* ll = msg->dm_lladdr) {
        ether_lladdr a;
        memcpy(&a, ll, sizeof a);
        if (a.sdl_len < sizeof a || a.sdl_family != 18 || a.sdl_alen != ETHER_ADDR_LEN || a.sdl_nlen + sizeof a > a.sdl_len)
            return EINVAL;
        const uint8_t* mac = ll + 8 + a.sdl_nlen;
        if (memcmp(mac, sc->sc_ed.ed_lladdr.sdl_data, ETHER_ADDR_LEN) != 0) {
            int uncovered;
            mac_entry* e;
            if (int err = i802_filter_add(&sc->sc_ed.ed_macfilter, MAC_PLEN_MAX, mac, MACF_STATION, M_NOWAIT,
                                          &uncovered, &e); err != 0)
                return err;
            int16_t slot;
            void* cookie;
            // The old address is in the filter only when a change put it there.
            (void)i802_filter_remove(&sc->sc_ed.ed_macfilter, MAC_PLEN_MAX, sc->sc_ed.ed_lladdr.sdl_data,
                                     MACF_STATION, &uncovered, &slot, &cookie);
            newaddr = mac;
        }
    }
    uint32_t changes = 0;
    bool reinit = false;
    {
        SplGuard g(splimp);
        uint16_t cur = d->ifd_state;
        if (want != (cur & req_mask)) {
            if (((want ^ cur) & (IFDS_PROMISC | IFDS_ALLMULTI)) != 0) reinit = true;
            if ((cur & IFDS_ADMINDOWN) != 0 && (want & IFDS_ADMINDOWN) == 0) {
                reinit = true;
                sc->link_state = FXP_LINK_INIT;
            }
            d->ifd_state = static_cast<uint16_t>(want | (cur & keep_mask));
            changes |= CHG_FLAGS;
        }
        if (newaddr != nullptr) {
            memcpy(sc->sc_ed.ed_lladdr.sdl_data, newaddr, ETHER_ADDR_LEN);
            changes |= CHG_ADDR;
            reinit = true;
        }
        if (!sc->initialised && (d->ifd_state & IFDS_ADMINDOWN) != 0) reinit = true;
        if (reinit) fxp_init(sc);
        if ((d->ifd_state & IFDS_ADMINDOWN) != 0 && (d->ifd_flags & IFDF_RUNNING) != 0) fxp_stop(sc);
    }
    if (changes != 0) ifd_change(d, changes);
    if ((changes & CHG_ADDR) != 0) ether_ifchange(d, IFD_CHANGE_ADDR);
    return 0;
}

int fxp_mfilter_proc(ifd* d, const mfilter_req*, mac_entry*) {
    SplGuard g(splimp);
    return (d->ifd_flags & IFDF_RUNNING) != 0 ? fxp_mfilter(fxp_sc(d)) : 0;
}

void fxp_shutdown(void* arg, int) {
    auto* sc = static_cast<fxp_softc*>(arg);
    if (panicstr != nullptr && !fxp_shutdown_free_mbufs_on_panic) fxp_stop_nofree(sc);
    else fxp_stop(sc);
}

// ---------------------------------------------------------------- probe and attach

const char* fxp_probe(pci_tag tag, uint32_t devid) {
    if ((devid & 0xffff) != 0x8086) return nullptr;
    switch (devid >> 16) {
    case 0x1209: return "Intel Embedded 10/100 Ethernet";
    case 0x1229: return "Intel EtherExpress Pro 10/100B Ethernet";
    case 0x1030: return "Intel InBusiness 10/100 Ethernet";
    default: return nullptr;
    }
}

void free_memory(fxp_softc* sc) {
    if (sc->cbl_base != nullptr) contigfree(sc->cbl_base, FXP_CBL_SIZE, M_DEVBUF);
    if (sc->stats != nullptr) free(sc->stats, M_DEVBUF);
    if (sc->mcsp != nullptr) free(sc->mcsp, M_DEVBUF);
    for (mbuf* m = sc->rfa_headm; m != nullptr;) {
        mbuf* next = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        m_freem(m);
        m = next;
    }
    free(sc, M_DEVBUF);
}

// Clusters the receive rings hold. Together they take at most half of the pool: on a small
// machine four rings took it all, and start-up and every socket found no cluster left.
int fxp_ring_clusters;

// The receive ring a new controller may have: a full one, or what is left of the rings' half of
// the pool when that is less (a small machine still gets its first interface); 0 when not even
// a small ring is left.
static int fxp_ring_room() {
    int left = nmbclusters / 2 - fxp_ring_clusters;
    if (left < FXP_NRFABUFS_MIN) return 0;
    return left < FXP_NRFABUFS ? left : FXP_NRFABUFS;
}

void fxp_attach(pci_tag tag, int unit) {
    SplGuard g(splimp);
    auto* sc = static_cast<fxp_softc*>(malloc(sizeof(fxp_softc), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (sc == nullptr) return;
    sc->tag = tag;
    sc->unit = unit;
    // The firmware may leave bus mastering off, and the chip then reaches no memory at all.
    uint32_t cmd = pci_conf_read(tag, PCIR_COMMAND);
    pci_conf_write(tag, PCIR_COMMAND, cmd | PCIM_CMD_MEMEN | PCIM_CMD_BUSMASTEREN);
    vm_offset_t va;
    vm_paddr_t pa;
    if (!pci_map_mem(tag, PCIR_MAPS, &va, &pa)) {
        printf("fxp%d: couldn't map memory\n", unit);
        free(sc, M_DEVBUF);
        return;
    }
    sc->csr = reinterpret_cast<volatile uint8_t*>(va);
    sc->csr_pa = pa;
    fxp_csr_write4(sc, FXP_CSR_PORT, FXP_PORT_SELECTIVE_RESET);
    DELAY(10);
    fxp_csr_write4(sc, FXP_CSR_PORT, FXP_PORT_SOFTWARE_RESET);
    DELAY(10);
    if (!pci_map_int(tag, fxp_intr, sc, PCI_INTR_NET)) {
        printf("fxp%d: couldn't map interrupt\n", unit);
        free(sc, M_DEVBUF);
        return;
    }
    sc->cbl_base = static_cast<uint8_t*>(contigmalloc(FXP_CBL_SIZE, M_DEVBUF, M_NOWAIT, 0, 0xffffffff, PAGE_SIZE, 0));
    sc->stats = static_cast<fxp_stats*>(malloc(FXP_STATS_AREA, M_DEVBUF, M_NOWAIT | M_ZERO));
    sc->mcsp = static_cast<fxp_cb_mcs*>(malloc(sizeof(fxp_cb_mcs), M_DEVBUF, M_NOWAIT | M_ZERO));
    sc->rfa_count = fxp_ring_room();
    bool allocated = sc->cbl_base != nullptr && sc->stats != nullptr && sc->mcsp != nullptr;
    bool ok = allocated && sc->rfa_count != 0;
    for (int i = 0; ok && i < sc->rfa_count; i++) allocated = ok = fxp_add_rfabuf(sc, nullptr) == 0;
    if (ok) fxp_ring_clusters += sc->rfa_count;
    if (ok && sc->rfa_count < FXP_NRFABUFS)
        printf("fxp%d: %d receive buffers (the pool has %d clusters)\n", unit, sc->rfa_count, nmbclusters);
    if (!ok) {
        if (!allocated) printf("fxp%d: Failed to malloc memory\n", unit);
        if (sc->rfa_count == 0)
            printf("fxp%d: refused: the receive rings hold %d of the pool's %d clusters\n", unit, fxp_ring_clusters,
                   nmbclusters);
        (void)pci_unmap_int(tag);
        free_memory(sc);
        return;
    }
    uint16_t w6;
    fxp_read_eeprom(sc, &w6, 6, 1);
    sc->phy_addr = static_cast<uint8_t>(w6 & 0xff);
    sc->phy_type = static_cast<uint8_t>((w6 >> 8) & 0x3f);
    fxp_mdi_write(sc, sc->phy_addr, MII_BMCR, BMCR_RESET);

    ifd* d = ifd_of(sc);
    d->ifd_softc = sc;
    d->ifd_procs_.devoutput = fxp_devoutput;
    d->ifd_procs_.ifdconfig = fxp_ifdconfig;
    d->ifd_procs_.mfilter = fxp_mfilter_proc;
    d->ifd_snd.ifq_maxbytes = FXP_SNDQ_MAXBYTES;
    d->ifd_snd.ifq_maxlen = nmbufs / 4 < FXP_SNDQ_MAXPKTS ? nmbufs / 4 : FXP_SNDQ_MAXPKTS;
    d->ifd_state = IFDS_ADMINDOWN;  // until the configuration brings it up
    if (unit <= 2) d->ifd_index = static_cast<uint16_t>(unit + 1);

    // Behind the bridge, 1/14 is unit 1 on these boards and the on-board second controller 2.
    if (tag->bus == 1 && tag->slot == 14 && tag->func == 0) {
        if (crv_re_type == CRV_BOARD_TEKNOR) teknor_fxp_map[1].unit = 2;
        if (crv_re_type == CRV_BOARD_FORCE) force_fxp_map[1].unit = 2;
    }
    sc->next = fxp_scs;
    fxp_scs = sc;
}

void fxp_late_attaches(void*) {
    SplGuard g(splimp);
    const fxp_unit_map* map = fxp_board_map(crv_re_type);
    if (map != nullptr) {
        for (fxp_softc* sc = fxp_scs; sc != nullptr; sc = sc->next)
            for (const fxp_unit_map* e = map; e->bus != 0xff; e++)
                if (e->bus == sc->tag->bus && e->dev == sc->tag->slot && e->func == sc->tag->func) {
                    fxp_late_attach(sc, e->unit);
                    break;
                }
        return;
    }
    fxp_softc* rev = nullptr;
    while (fxp_softc* sc = fxp_scs) {
        fxp_scs = sc->next;
        sc->next = rev;
        rev = sc;
    }
    fxp_scs = rev;
    int unit = 0;
    for (fxp_softc* sc = fxp_scs; sc != nullptr; sc = sc->next) fxp_late_attach(sc, unit++);
}
SYSINIT(fxp_late, STARTUP_CONFIGURE, STARTUP_ORDER_LAST, fxp_late_attaches, nullptr);

pci_compat_driver fxp_device = {"fxp", fxp_probe, fxp_attach, &fxp_count, nullptr};
COMPAT_PCI_DRIVER(fxp, fxp_device);

}  // namespace

const fxp_unit_map* fxp_board_map(uint32_t board) {
    switch (board) {
    case CRV_BOARD_CPV5000: return cpv5000_fxp_map;
    case CRV_BOARD_TEKNOR: return teknor_fxp_map;
    case CRV_BOARD_FORCE: return force_fxp_map;
    default: return nullptr;
    }
}

void fxp_read_eeprom(fxp_softc* sc, uint16_t* data, int offset, int words) {
    for (int i = 0; i < words; i++) data[i] = eeprom_read_word(sc, offset + i);
    if (words == 0 || (data[0] != 0xffff && data[0] != 0)) return;
    if (data[0] == 0xffff) eeprom_initialise(sc);
    if (offset == 0) {
        data[0] = 0x0002;
        if (words > 1) data[1] = static_cast<uint16_t>(tnp_chassis_id << 8);
        if (words > 2) data[2] = static_cast<uint16_t>((crv_re_slotid & 0xff) | (mac_cnt++ & 0xff) << 8);
    } else if (offset == 6) {
        data[0] = FXP_EEPROM_SYNTH_PHY;
    } else {
        printf("fxp: unrecognized & uninited eeprom offset request\n");
    }
}

int fxp_mdi_read(fxp_softc* sc, int phy, int reg) {
    fxp_csr_write4(sc, FXP_CSR_MDICONTROL, static_cast<uint32_t>(reg) << 16 | static_cast<uint32_t>(phy) << 21 | FXP_MDI_READ);
    uint32_t v = 0;
    int i = 0;
    for (; i < FXP_MDI_POLLS && ((v = csr_read4(sc, FXP_CSR_MDICONTROL)) & FXP_MDI_READY) == 0; i++) DELAY(5);
    if (i == FXP_MDI_POLLS) printf("fxp_mdi_read: timed out\n");
    return static_cast<int>(v & 0xffff);
}

void fxp_mdi_write(fxp_softc* sc, int phy, int reg, int value) {
    fxp_csr_write4(sc, FXP_CSR_MDICONTROL, static_cast<uint32_t>(reg) << 16 | static_cast<uint32_t>(phy) << 21 |
                                               FXP_MDI_WRITE | static_cast<uint32_t>(value & 0xffff));
    int i = 0;
    for (; i < FXP_MDI_POLLS && (csr_read4(sc, FXP_CSR_MDICONTROL) & FXP_MDI_READY) == 0; i++) DELAY(5);
    if (i == FXP_MDI_POLLS) printf("fxp_mdi_write: timed out\n");
}

void fxp_media_setup(fxp_softc* sc) {
    ifd* d = ifd_of(sc);
    if (sc->link_state != FXP_LINK_INIT) {
        sc->link_state = FXP_LINK_CHECK;
        return;
    }
    fxp_mdi_write(sc, sc->phy_addr, MII_BMCR, BMCR_RESET);
    for (int i = 0; i < FXP_MDI_POLLS && (fxp_mdi_read(sc, sc->phy_addr, MII_BMCR) & BMCR_RESET) != 0; i++) DELAY(5);
    sc->link_state = FXP_LINK_WAIT;
    set_linkdown(d, true);
    sc->link_wait = 0;
    switch (sc->phy_type) {
    case FXP_PHY_DP83840:
    case FXP_PHY_DP83840A:
        fxp_mdi_write(sc, sc->phy_addr, MII_DP83840_PCR, fxp_mdi_read(sc, sc->phy_addr, MII_DP83840_PCR) | 0x422);
        [[fallthrough]];
    case FXP_PHY_82555: {
        int anar = 0x1e1, bmcr = BMCR_AUTOEN_RESTART;
        if ((sc->media_option & 4) == 0 && sc->media_speed != 0 && sc->media_duplex != 0) {
            bool full = sc->media_duplex == 2;
            if (sc->media_speed == 10000000) {
                anar = full ? 0x40 : 0x21;
                bmcr = full ? 0x0100 : 0x0000;
            } else {
                anar = full ? 0x100 : 0x80;
                bmcr = full ? 0x2100 : 0x2000;
            }
            sc->link_state = FXP_LINK_CHECK;
        }
        fxp_mdi_write(sc, sc->phy_addr, MII_ANAR, anar);
        fxp_mdi_write(sc, sc->phy_addr, MII_BMCR, bmcr);
        (void)fxp_mdi_read(sc, sc->phy_addr, MII_BMSR);
        break;
    }
    default:
        printf("%s: warning: unsupported PHY, type = %d, addr = %d\n", name_of(sc), sc->phy_type, sc->phy_addr);
    }
}

void fxp_stats_update(void* arg) {
    auto* sc = static_cast<fxp_softc*>(arg);
    SplGuard g(splimp);
    ifd* d = ifd_of(sc);
    int next = hz;
    switch (sc->link_state) {
    case FXP_LINK_INIT:
        break;
    case FXP_LINK_WAIT:
        if ((fxp_mdi_read(sc, sc->phy_addr, MII_BMSR) & BMSR_LINK) == 0) {
            if (++sc->link_wait <= 4) break;
            fxp_mdi_write(sc, sc->phy_addr, MII_BMCR, BMCR_AUTOEN_RESTART);
        }
        sc->link_state = FXP_LINK_CHECK;
        [[fallthrough]];
    case FXP_LINK_CHECK:
        link_check(sc);
        if ((d->ifd_flags & IFDF_LINKDOWN) != 0) {
            next = hz / 2;
            break;
        }
        if (sc->rx_idle > 60) {
            sc->rx_idle = 0;
            if ((d->ifd_flags & IFDF_RUNNING) != 0) (void)fxp_mfilter(sc);
        }
        sc->link_state = FXP_LINK_STATS;
        [[fallthrough]];
    case FXP_LINK_STATS:
        if (sc->csr[FXP_CSR_SCB_COMMAND] != 0) {
            fxp_stats* s = sc->stats;
            s->tx_good = s->tx_underruns = s->tx_total_collisions = s->rx_good = 0;
            s->rx_crc_errors = s->rx_alignment_errors = s->rx_rnr_errors = s->rx_overrun_errors = 0;
        } else {
            fxp_scb_command(sc, FXP_SCB_COMMAND_CU_DUMPRESET);
            sc->link_state = FXP_LINK_FOLD;
        }
        next = 5;
        break;
    case FXP_LINK_FOLD:
        fold_stats(sc);
        sc->link_state = (ticks / hz) % 10 == 0 ? FXP_LINK_CHECK : FXP_LINK_STATS;
        break;
    default:
        panic("if_fxp: unknown state");
    }
    callout_reset(&sc->stats_ch, next, fxp_stats_update, sc);
}

void fxp_watchdog(ifd* d) {
    fxp_softc* sc = fxp_sc(d);
    SplGuard g(splimp);
    if ((d->ifd_state & IFDS_ADMINDOWN) != 0 || (d->ifd_flags & IFDF_RUNNING) == 0) return;
    if (!ifq_full(&d->ifd_snd)) d->ifd_flags &= static_cast<uint16_t>(~IFDF_OACTIVE);
    if (sc->tx_queued > 0 && (sc->cbl_first->cb_status & FXP_CB_STATUS_C) != 0) {
        log(LOG_INFO, "%s: device timeout, recovered (A)\n", d->ifd_name);
        fxp_intr(sc);
    } else if (sc->tx_queued > 0) {
        log(LOG_INFO, "%s: device timeout\n", d->ifd_name);
        sc->cnt.oerrors++;
        fxp_init(sc);
    } else {
        log(LOG_INFO, "%s: device timeout, recovered (B)\n", d->ifd_name);
        fxp_start(sc);
        if (sc->tx_queued > 0) {
            fxp_resume_check(sc);
            sc->timer.it_countdown = FXP_WATCHDOG_SECONDS;
        }
    }
}

void fxp_late_attach(fxp_softc* sc, int unit) {
    ifd* d = ifd_of(sc);
    snprintf(d->ifd_name, sizeof d->ifd_name, "fxp%d", unit);
    uint16_t words[3];
    fxp_read_eeprom(sc, words, 0, 3);
    uint8_t* mac = sc->sc_ed.ed_lladdr.sdl_data;
    for (int i = 0; i < 3; i++) {
        mac[2 * i] = static_cast<uint8_t>(words[i] & 0xff);
        mac[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    printf("%s: Ethernet address %02x:%02x:%02x:%02x:%02x:%02x\n", d->ifd_name, mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
    d->ifd_index = unit <= 2 ? static_cast<uint16_t>(unit + 1) : 0;
    sc->unit = unit;
    ether_ifattach(&sc->sc_ed);
    sc->timer.it_watchdog = fxp_watchdog;
    sc->timer.it_index = d->ifd_index;
    iftimer_add(&sc->timer);
    sc->link_state = FXP_LINK_INIT;
    callout_init(&sc->stats_ch);
    callout_reset(&sc->stats_ch, hz, fxp_stats_update, sc);
    (void)eventhandler_register(nullptr, "shutdown_post_sync", fxp_shutdown, sc, SHUTDOWN_PRI_LAST);
}

}  // namespace rk
