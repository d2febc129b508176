// The internal Ethernet driver's controller record and the entry points its two halves share:
// attachment, addresses, media and link supervision (if_fxp.cc), the command ring, the receive
// chain and the interrupt (if_fxp_ring.cc). Everything runs at splimp.
#pragma once

#include "dev/fxp/if_fxpreg.h"
#include "dev/pci/pci_compat.h"
#include "kern/time/callout.h"
#include "net/if/if.h"
#include "net/if/if_ether.h"

namespace rk {

constexpr int FXP_NRFABUFS = 128;
// The smallest receive ring worth attaching a controller with: a burst of a few frames.
constexpr int FXP_NRFABUFS_MIN = 16;
constexpr int FXP_TX_THRESHOLD = 192;
constexpr int FXP_TX_INTR_EVERY = 30;
constexpr int FXP_TXQ_MAX = 255;
// The most blocks a resume of QEMU's model runs: it gives up after 16 and skips the 17th.
constexpr int FXP_CU_BATCH = 16;
constexpr int FXP_WATCHDOG_SECONDS = 5;
constexpr int32_t FXP_SNDQ_MAXBYTES = 1250000;
constexpr int32_t FXP_SNDQ_MAXPKTS = 4166;

// Link supervision states.
enum : int { FXP_LINK_INIT = 0, FXP_LINK_WAIT = 1, FXP_LINK_CHECK = 2, FXP_LINK_STATS = 3, FXP_LINK_FOLD = 4 };

// The driver's own counters (the device record has no words for them).
struct fxp_counters {
    uint64_t ipackets, ibytes, opackets, obytes;
    uint64_t ierrors, oerrors, collisions;
    uint64_t rx_shortage;   // receive buffers that could not be replaced
    uint64_t rx_runts;      // frames of 13 bytes or less
    uint64_t tx_copied;     // frames of more than 29 segments, copied
    uint64_t tx_dropped;    // refused by a full send queue, or no buffer for a copy
};

struct fxp_softc {
    ether_ifd sc_ed;  // first: the device record is the controller
    volatile uint8_t* csr;
    vm_paddr_t csr_pa;
    pci_tag tag;
    uint8_t* cbl_base;     // 64 KiB: the ring, also the first initialisation's blocks
    fxp_stats* stats;
    fxp_cb_mcs* mcsp;
    mbuf* rfa_headm;
    mbuf* rfa_tailm;
    mbuf* rfa_unsized;  // complete by its status but no count yet: looked at again once
    int rfa_count;      // receive buffers of the ring, FXP_NRFABUFS unless the pool is small
    fxp_cb_tx* cbl_first;  // oldest queued
    fxp_cb_tx* cbl_last;   // newest
    int tx_queued;
    int tx_batch;          // blocks added since the command unit was last resumed
    uint8_t phy_addr;
    uint8_t phy_type;
    uint64_t media_speed;  // bits per second, 0 auto
    uint8_t media_duplex;  // 0 auto, 1 half, 2 full
    uint8_t media_option;
    bool promisc, all_mcast, multi_ia;
    bool need_mcsetup;
    int link_state;
    int link_wait;
    int rx_idle;
    uint64_t rx_seen;
    bool txq_check_armed;
    bool initialised;
    int unit;
    iftimer timer;
    callout stats_ch;
    fxp_counters cnt;
    fxp_softc* next;
};

inline fxp_softc* fxp_sc(ifd* d) { return reinterpret_cast<fxp_softc*>(d); }

extern fxp_softc* fxp_scs;  // every controller, newest first
extern int fxp_shutdown_free_mbufs_on_panic;

// Board unit maps: {bus, device, function, unit}, ended by bus 0xff.
struct fxp_unit_map {
    uint8_t bus, dev, func, unit;
};
const fxp_unit_map* fxp_board_map(uint32_t board);

// Data path (if_fxp_ring.cc).
int fxp_devoutput(ifd* d, mbuf* m);
void fxp_intr(void* arg);
void fxp_start(fxp_softc* sc);
void fxp_resume_check(fxp_softc* sc);
void fxp_init(fxp_softc* sc);
void fxp_stop(fxp_softc* sc);
void fxp_stop_nofree(fxp_softc* sc);
[[nodiscard]] int fxp_add_rfabuf(fxp_softc* sc, mbuf* old);
int fxp_mfilter(fxp_softc* sc);
void fxp_mc_setup(fxp_softc* sc);
void fxp_addr_filter(fxp_softc* sc, int max);
void fxp_scb_wait(fxp_softc* sc);
void fxp_scb_command(fxp_softc* sc, uint8_t cmd);
void fxp_csr_write4(fxp_softc* sc, u_int off, uint32_t v);
uint8_t fxp_csr_read1(fxp_softc* sc, u_int off);
uint32_t fxp_vtophys(const volatile void* p);
// Builds the 22 configuration bytes for the controller's receive mode.
void fxp_config_bytes(const fxp_softc* sc, uint8_t* out);

// Attachment side (if_fxp.cc).
void fxp_media_setup(fxp_softc* sc);
void fxp_stats_update(void* arg);
void fxp_watchdog(ifd* d);
int fxp_mdi_read(fxp_softc* sc, int phy, int reg);
void fxp_mdi_write(fxp_softc* sc, int phy, int reg, int value);
void fxp_read_eeprom(fxp_softc* sc, uint16_t* data, int offset, int words);
void fxp_late_attach(fxp_softc* sc, int unit);

}  // namespace rk
