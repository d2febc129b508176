// The MCS's CMB byte transfers and its node. Every register write is pushed through with a
// read of the push register; every wait gives up after a bounded number of polls.
#include "chassis/mcs_cmb.h"

#include "chassis/cmb_node.h"
#include "chassis/mcs.h"
#include "kern/conf/conf.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"

namespace rk {

crv_bus_stats cmb_stat;
pid_t iic_steer_sema;

namespace {

constexpr uint8_t SLOT_STEER = 4;
constexpr int CMB_NSLOTS = 20;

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

int mcs_steer(crv_slot* s, bool wait) { return crv_pidsema_take(&iic_steer_sema, s, SLOT_STEER, wait, "iicste"); }
int mcs_unsteer(crv_slot* s) { return crv_pidsema_release(&iic_steer_sema, s, SLOT_STEER); }

}  // namespace

cmb_node mcs_cmb = {
    {CMB_NSLOTS, CMB_BUF, nullptr, nullptr}, {nullptr, "cmbreq"}, 0, &cmb_stat, cmb_write_byte, cmb_read_byte,
    mcs_steer, mcs_unsteer, nullptr, nullptr, &mcs_cdevsw, 2,
};
const cb_subdev mcs_cmb_sw = cmb_subdev<&mcs_cmb>::sw;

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
    cmb_node_forget(&mcs_cmb);
    iic_steer_sema = 0;
}

}  // namespace rk
