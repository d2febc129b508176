// Mastership: hw.re.mastership, the FPGA handshakes of the three control boards, the refresh
// and the keepalive. An engine whose grant is lost stops acting as master at once: the flag
// drops and the chassis server's entries go, so its traffic is not taken by two engines.
#include "chassis/crv_mastership.h"

#include "chassis/crv_board.h"
#include "chassis/crv_re.h"
#include "kern/kernel.h"
#include "kern/mastership_net.h"
#include "kern/sched/kern_synch.h"
#include "kern/shutdown/shutdown.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/callout.h"
#include "kern/time/clock.h"
#include "kern/time/time.h"

namespace rk {

const crv_fpga_ops* crv_fpga;
int (*crv_mship_sleep)(const void* chan, int pri, const char* wmesg, int timo) = tsleep;
int not_master;

namespace {

enum class mboard { none, zorn, cb, mcs, scs };

struct board_regs {
    uint32_t conf, refresh, timeout, presence;
    int width;
    uint32_t presence_bit, timeout_value;
};
constexpr board_regs CB_REGS = {0x90, 0x94, 0x98, 0x20, 1, 0x10, 0x15};
constexpr board_regs MCS_REGS = {0x60, 0x6c, 0x70, 0x20, 1, 0x10, 0x15};
constexpr board_regs SCS_REGS = {0x180, 0x190, 0x198, 0xc8, 4, 0x20, 0x115};
constexpr uint32_t REQUEST = 0x01, MCS_FORCE_RELEASE = 0x02, GRANT = 0x10;
constexpr int CLAIM_POLLS = 20, REFRESH_SECONDS = 5, LOST_AFTER_MISSES = 2, MCS_RELEASE_US = 200;

callout_handle refresh_handle, relinquish_handle;
timeval refresh_time;

mboard board_of(uint32_t type) {
    switch (type) {
    case CRV_PRODUCT_ZORN: return mboard::zorn;
    case CRV_PRODUCT_BRELL:
    case CRV_PRODUCT_VASKE: return mboard::mcs;
    case CRV_PRODUCT_DULM:
    case CRV_PRODUCT_QUON: return mboard::cb;
    case CRV_PRODUCT_CHERVIL:
    case CRV_PRODUCT_BORAGE: return mboard::scs;
    default: return mboard::none;
    }
}

const board_regs* regs_of(mboard b) {
    switch (b) {
    case mboard::cb: return &CB_REGS;
    case mboard::mcs: return &MCS_REGS;
    case mboard::scs: return &SCS_REGS;
    default: return nullptr;
    }
}

// A board without its FPGA window mapped reads as all ones and takes no writes.
uint32_t rd(const board_regs* r, uint32_t off) { return crv_fpga != nullptr ? crv_fpga->read(off, r->width) : ~0u; }
void wr(const board_regs* r, uint32_t off, uint32_t v) {
    if (crv_fpga != nullptr) crv_fpga->write(off, r->width, v);
}
bool granted(const board_regs* r) { return (rd(r, r->conf) & GRANT) != 0; }
void clear_request(const board_regs* r) { wr(r, r->conf, rd(r, r->conf) & ~REQUEST); }
void update_presence(const board_regs* r) { crv_ore_present = (rd(r, r->presence) & r->presence_bit) != 0 ? 1 : 0; }

int* flag() { return mastership_net != nullptr ? mastership_net->master : nullptr; }
void set_flag(int v) {
    if (int* f = flag()) *f = v;
}
int get_flag() { return flag() != nullptr ? *flag() : 0; }
uint32_t local_addr() { return mastership_net != nullptr ? mastership_net->local_addr() : 0; }

int become_master(const board_regs* r, const char* wmesg) {
    wr(r, r->timeout, r->timeout_value);
    wr(r, r->refresh, 1);
    if (r == &MCS_REGS) {
        wr(r, r->conf, rd(r, r->conf) | REQUEST);
        wr(r, r->conf, rd(r, r->conf) & ~MCS_FORCE_RELEASE);
    } else {
        wr(r, r->conf, REQUEST);
    }
    for (int i = 0; i < CLAIM_POLLS; i++) {
        if (granted(r)) return 0;
        int e = crv_mship_sleep(flag(), PZERO | PCATCH, wmesg, hz / 20 > 0 ? hz / 20 : 1);
        if (e != 0 && e != EWOULDBLOCK) break;
    }
    if (granted(r)) return 0;
    set_flag(0);
    clear_request(r);
    return EBUSY;
}

[[nodiscard]] int board_claim(mboard b) {
    const board_regs* r = regs_of(b);
    if (r == nullptr) return 0;
    return b == mboard::cb ? sorrel_become_master() : b == mboard::mcs ? lovage_become_master() : chervil_become_master();
}

void board_give_up(mboard b, int reason) {
    switch (b) {
    case mboard::zorn: (void)smb_zorn_set_online_default(); break;
    case mboard::cb: sorrel_relinquish_master(reason); break;
    case mboard::mcs: lovage_relinquish_master(reason); break;
    case mboard::scs: chervil_relinquish_master(reason); break;
    case mboard::none: break;
    }
}

void stop_timers() {
    untimeout(mastership_keepalive_expired, nullptr, relinquish_handle);
    untimeout(mastership_refresh, nullptr, refresh_handle);
    relinquish_handle = {};
    refresh_handle = {};
}

void drop_server_entries() {
    if (mastership_net != nullptr && mastership_net->del_server_entries != nullptr) mastership_net->del_server_entries();
}

}  // namespace

const char* rlnq_str(int reason) {
    switch (reason) {
    case RLNQ_KEEPALIVE: return "keepalive timer expired";
    case RLNQ_VOLUNTARY: return "voluntarily requested";
    case RLNQ_SHUTDOWN: return "shutdown";
    default: return "unknown reason";
    }
}

int sorrel_become_master() {
    int e = become_master(&CB_REGS, "gmastr");
    if (e != 0) log(LOG_WARNING, "mastership: timed out becoming master %x\n", rd(&CB_REGS, CB_REGS.conf));
    return e;
}

int chervil_become_master() {
    int e = become_master(&SCS_REGS, "master");
    if (e != 0) log(LOG_WARNING, "mastership: timeout becoming master mstr_conf=%x\n", rd(&SCS_REGS, SCS_REGS.conf));
    return e;
}

int lovage_become_master() {
    int e = become_master(&MCS_REGS, "gmastr");
    if (e != 0) log(LOG_WARNING, "mastership: timed out becoming master\n");
    return e;
}

void sorrel_relinquish_master(int) { clear_request(&CB_REGS); }
void chervil_relinquish_master(int) { clear_request(&SCS_REGS); }

void lovage_relinquish_master(int reason) {
    const board_regs* r = &MCS_REGS;
    clear_request(r);
    if (granted(r) && reason == RLNQ_VOLUNTARY) {
        int chan;
        (void)crv_mship_sleep(&chan, PZERO | PCATCH, "relenq", 1);
    } else {
        DELAY(MCS_RELEASE_US);
    }
    if (granted(r)) wr(r, r->conf, rd(r, r->conf) | MCS_FORCE_RELEASE);
}

// Going down, the engine stops acting as master before its request goes: the other engine
// may be granted at once, and the chassis server's traffic must not reach both meanwhile.
static void stop_acting_as_master() {
    stop_timers();
    if (get_flag() != 1) return;
    set_flag(0);
    drop_server_entries();
}
void shutdown_sorrel(void*, int) {
    stop_acting_as_master();
    sorrel_relinquish_master(RLNQ_SHUTDOWN);
}
void shutdown_lovage(void*, int) {
    stop_acting_as_master();
    lovage_relinquish_master(RLNQ_SHUTDOWN);
}
void shutdown_chervil(void*, int) {
    stop_acting_as_master();
    chervil_relinquish_master(RLNQ_SHUTDOWN);
}

void mastership_init() {
    mboard b = board_of(crv_product_type);
    const board_regs* r = regs_of(b);
    if (r == nullptr) return;
    if (b != mboard::mcs) clear_request(r);
    log(LOG_INFO, "mastership: initial master_config 0x%x ch_prs 0x%x\n", rd(r, r->conf), rd(r, r->presence));
    update_presence(r);
}

void mastership_relinquish(int reason) {
    stop_timers();
    log(LOG_NOTICE, "mastership: routing engine %d relinquishing as master: %s\n", crv_re_slotid, rlnq_str(reason));
    board_give_up(board_of(crv_product_type), reason);
    set_flag(0);
    drop_server_entries();
}

void mastership_keepalive_expired(void*) {
    relinquish_handle = {};
    mastership_relinquish(RLNQ_KEEPALIVE);
}

void mastership_refresh(void*) {
    untimeout(mastership_refresh, nullptr, refresh_handle);
    refresh_handle = {};
    timeval now;
    getmicrouptime(&now);
    mboard b = board_of(crv_product_type);
    const board_regs* r = regs_of(b);
    if (r == nullptr) return;
    update_presence(r);
    if (granted(r)) {
        wr(r, r->refresh, 1);
        not_master = 0;
    } else if (b == mboard::scs || ++not_master > LOST_AFTER_MISSES) {
        log(LOG_NOTICE, "mastership: Lost mastership, time since last refresh: %ld\n",
            static_cast<long>(now.tv_sec - refresh_time.tv_sec));
        untimeout(mastership_keepalive_expired, nullptr, relinquish_handle);
        relinquish_handle = {};
        board_give_up(b, RLNQ_KEEPALIVE);
        set_flag(0);
        drop_server_entries();
        return;
    }
    refresh_time = now;
    refresh_handle = timeout(mastership_refresh, nullptr, REFRESH_SECONDS * hz);
}

int mastership_get() { return get_flag(); }

int mastership_set(int v) {
    // A negative state, or a keepalive whose ticks overflow, is no state at all.
    if (v < 0 || v > INT32_MAX / hz) return EINVAL;
    int m = get_flag();
    int keepalive = v > 1 ? v : 0;
    int value = v > 1 ? 1 : v;
    if ((value == m && keepalive == 0) || local_addr() == 0) {
        if (crv_product_type == CRV_PRODUCT_CUMIN) set_flag(value);
        return 0;
    }
    untimeout(mastership_keepalive_expired, nullptr, relinquish_handle);
    relinquish_handle = {};
    if (value == 1 && m != 1) {
        if (local_addr() == 1) {
            set_flag(1);
            return 0;
        }
        log(LOG_NOTICE, "mastership: routing engine %d becoming master\n", crv_re_slotid);
        if (int e = board_claim(board_of(crv_product_type)); e != 0) return e;
        set_flag(1);
        if (mastership_net->add_server_entries != nullptr) mastership_net->add_server_entries();
        mastership_refresh(nullptr);
        if (keepalive >= 2) relinquish_handle = timeout(mastership_keepalive_expired, nullptr, keepalive * hz);
        return 0;
    }
    if (value != 1 && m == 1) {
        set_flag(0);
        if (local_addr() != mastership_net->chassis_server_addr()) mastership_relinquish(RLNQ_VOLUNTARY);
        return 0;
    }
    set_flag(value);
    return 0;
}

void mastership_forget() {
    stop_timers();
    not_master = 0;
    refresh_time = {};
}

static int sysctl_mastership(SYSCTL_HANDLER_ARGS) {
    int value = mastership_get();
    if (int e = sysctl_handle_int(oidp, &value, 0, req); e != 0 || req->newptr == nullptr) return e;
    return mastership_set(value);
}
SYSCTL_DECL(_hw_re);
SYSCTL_PROC(_hw_re, OID_AUTO, mastership, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_mastership, "I");

static void mastership_init_step(void*) { mastership_init(); }
SYSINIT(mastership, STARTUP_CONFIGURE, STARTUP_ORDER_LAST, mastership_init_step, nullptr);

}  // namespace rk
