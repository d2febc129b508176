// The MCS's CMB byte transfers and its node. Every register write is pushed through with a
// read of the push register; every wait gives up after a bounded number of polls.
#include "chassis/mcs_cmb.h"

#include "chassis/mcs.h"
#include "kern/conf.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"

namespace rk {

crv_bus_stats cmb_stat;
pid_t iic_steer_sema;
crv_buslock cmb_lock = {nullptr, "cmbreq"};
int cmb_init_done;

namespace {

constexpr uint8_t SLOT_BUS = 1, SLOT_STEER = 4;
constexpr int CMB_NSLOTS = 20;

// Slot settings: b0 device address, b1 register; data: 128 bytes.
crv_slots cmb_slots = {CMB_NSLOTS, CMB_BUF, nullptr, nullptr};
void wr(uint32_t reg, uint8_t v) {
    mcs_wr8(reg, v);
    (void)mcs_rd8(CMB_PUSH);
}

[[nodiscard]] int wait_for_done(const char* msg) {
    for (int i = 1; i <= CMB_WAIT_POLLS; i++) {
        if (i > cmb_stat.poll_max) cmb_stat.poll_max = i;
        if (!(mcs_rd8(CMB_CTL) & CMB_STS_BUSY)) return 0;
    }
    log(LOG_ERR, "%s busy timeout\n", msg);
    cmb_stat.busy_timeouts++;
    return EIO;
}

[[nodiscard]] int send(uint8_t addr, uint8_t data, const char* msg) {
    wr(CMB_ADDR, addr);
    wr(CMB_DATA, data);
    wr(CMB_CTL, CMB_CTL_WRITE);
    return wait_for_done(msg);
}

bool steer_holder(pid_t pid) { return iic_steer_sema != 0 && iic_steer_sema == pid; }

int cmb_open(proc* p) {
    if (!cmb_init_done) return ENXIO;
    return crv_slots_open(&cmb_slots, p->p_pid);
}

int cmb_close() {
    crv_slots_close(&cmb_slots);
    return 0;
}

int cmb_rw(uio* uio, proc* p) {
    crv_slot* s = crv_slots_find(&cmb_slots, p->p_pid);
    if (s == nullptr) return EINVAL;
    int n = uio->uio_resid < CMB_BUF ? uio->uio_resid : CMB_BUF;
    if (int e = crv_buslock_take(&cmb_lock, s, SLOT_BUS); e != 0) return e;
    int error = 0;
    if (uio->uio_rw == UIO_WRITE) {
        error = uiomove(cmb_slots.data, n, uio);
        for (int i = 0; i < n && error == 0; i++) error = cmb_write_byte(s->b0, cmb_slots.data[i], p->p_pid);
    } else {
        for (int i = 0; i < n && error == 0; i++) error = cmb_read_byte(s->b0, s->b1, &cmb_slots.data[i]);
        if (error == 0) error = uiomove(cmb_slots.data, n, uio);
    }
    if (int e = crv_buslock_release(&cmb_lock, s, SLOT_BUS); e != 0 && error == 0) error = e;
    return error;
}

int cmb_ioctl(u_long cmd, caddr_t data, proc* p) {
    crv_slot* s = crv_slots_find(&cmb_slots, p->p_pid);
    if (s == nullptr) return EINVAL;
    uint32_t v = crv_ioc_word(cmd, data);
    switch (cmd) {
    case CMBIOC_NOWAIT: s->flags |= CRV_SLOT_NOWAIT; return 0;
    case CMBIOC_ADDR: s->b0 = static_cast<uint8_t>(v); return 0;
    case CMBIOC_REG: s->b1 = static_cast<uint8_t>(v); return 0;
    case CMBIOC_STATS: {
        crv_bus_stats out = cmb_stat;
        out.open_slots = crv_slots_live(&cmb_slots);
        void* to;
        memcpy(&to, data, sizeof to);
        return copyout(&out, to, sizeof out);
    }
    case CMBIOC_STEER: return crv_pidsema_take(&iic_steer_sema, s, SLOT_STEER, v != 0, "iicste");
    case CMBIOC_UNSTEER: return crv_pidsema_release(&iic_steer_sema, s, SLOT_STEER);
    default: return ENODEV;
    }
}

bool cmb_reads_only(u_long cmd) { return cmd == CMBIOC_STATS; }

int cmb_attach() {
    cmb_lock.holder = nullptr;
    crv_slots_close(&cmb_slots);
    cmb_init_done = 1;
    (void)make_dev(&mcs_cdevsw, 2, UID_ROOT, GID_WHEEL, 0600, "cmb");
    return 0;
}

}  // namespace

const cb_subdev mcs_cmb_sw = {cmb_attach, cmb_open, cmb_close, cmb_rw, cmb_ioctl, cmb_reads_only};

int cmb_write_byte(uint8_t addr, uint8_t data, pid_t pid) {
    if (addr >= CMB_UPPER) {
        if (data >= CMB_CMD_LIMIT) return EINVAL;
        if (data >= CMB_STEER_FIRST && data <= CMB_STEER_LAST && !steer_holder(pid)) {
            log(LOG_WARNING, "CMB(WR): process %d illegally trying to steer IIC bus (owner %d)\n", pid, iic_steer_sema);
            return EACCES;
        }
    }
    if (int e = send(addr, data, "CMB(WR)"); e != 0) return e;
    cmb_stat.writes++;
    return 0;
}

int cmb_read_byte(uint8_t addr, uint8_t reg, uint8_t* out) {
    if (addr >= CMB_UPPER) {
        if (reg < CMB_CMD_LIMIT) return EINVAL;
        if (int e = send(addr, reg, "CMB(READBACK REQUEST)"); e != 0) return e;
    }
    wr(CMB_ADDR, addr);
    wr(CMB_CTL, CMB_CTL_READ);
    if (int e = wait_for_done("CMB(RD)"); e != 0) return e;
    if (mcs_rd8(CMB_CTL) & CMB_STS_PARITY) {
        wr(CMB_CTL, CMB_STS_PARITY);
        cmb_stat.parity_errors++;
    }
    *out = mcs_rd8(CMB_DATA);
    cmb_stat.reads++;
    return 0;
}

void cmb_forget() {
    crv_slots_close(&cmb_slots);
    cmb_stat = {};
    cmb_lock.holder = nullptr;
    iic_steer_sema = 0;
    cmb_init_done = 0;
}

}  // namespace rk
