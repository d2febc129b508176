// The SCS's CMB byte transfers. A device that does not acknowledge is an error unless the
// address is a broadcast (low five bits set); a device that flags a slave error has its error
// registers read and reported.
#include "chassis/scs_cmb.h"

#include "chassis/cmb_node.h"
#include "chassis/mcs_cmb.h"
#include "chassis/scs.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"

namespace rk {

crv_bus_stats scs_cmb_stat;

namespace {

constexpr uint32_t SCS_MSHIP_GRANT = 0x10, ACTIVE_BUS_BIT = 0x04;

void wr(uint32_t reg, uint32_t v) {
    scs_wr(reg, v);
    (void)scs_rd(SCMB_PUSH);
}

uint32_t status() { return scs_rd(SCMB_CTL); }
void clear(uint32_t bit) { wr(SCMB_CTL, bit); }

[[nodiscard]] int wait_for_done(const char* msg) {
    for (int i = 1; i <= CMB_WAIT_POLLS; i++) {
        if (i > scs_cmb_stat.poll_max) scs_cmb_stat.poll_max = i;
        if (!(status() & SCMB_BUSY)) return 0;
    }
    log(LOG_ERR, "%s busy timeout\n", msg);
    scs_cmb_stat.busy_timeouts++;
    return EIO;
}

[[nodiscard]] int send(uint8_t addr, uint8_t data, const char* msg) {
    wr(SCMB_ADDR, addr);
    wr(SCMB_DATA, data);
    wr(SCMB_CTL, SCMB_CTL_WRITE);
    return wait_for_done(msg);
}

// One error register of a device: select it, then the error read-back.
[[nodiscard]] int do_errorhand_readback(uint8_t addr, uint8_t reg, const char* msg, uint8_t* out) {
    if (int e = send(addr, reg, msg); e != 0) return e;
    if (!(status() & SCMB_NOACK)) {
        wr(SCMB_CTL, SCMB_CTL_ERRBACK);
        if (int e = wait_for_done(msg); e != 0) return e;
    }
    uint32_t st = status();
    if (st & SCMB_PARITY) {
        clear(SCMB_PARITY);
        scs_cmb_stat.parity_errors++;
        log(LOG_ERR, "%s parity error on read\n", msg);
        return EIO;
    }
    if (st & SCMB_NOACK) {
        clear(SCMB_NOACK);
        log(LOG_ERR, "%s: device %d failed to acknowledge.\n", msg, addr);
        return EIO;
    }
    *out = static_cast<uint8_t>(scs_rd(SCMB_DATA));
    return 0;
}

struct slave_error {
    uint8_t reg;
    const char* text;
};
const slave_error slave_errors[8] = {
    {0xe0, "%s: CMB0 Invalid Command, device 0x%02x, count %d\n"},
    {0xe1, "%s: CMB1 Invalid Command, device 0x%02x, count %d\n"},
    {0xe4, "%s: CMB0 Data Parity Error, device 0x%02x, count %d\n"},
    {0xe5, "%s: CMB1 Data Parity Error, device 0x%02x, count %d\n"},
    {0xe2, "%s: CMB0 Cmd Parity Error, device 0x%02x, count %d\n"},
    {0xe3, "%s: CMB1 Cmd Parity Error, device 0x%02x, count %d\n"},
    {0xe6, "%s: Voltage Fail Shutdown, device 0x%02x, data 0x%02x\n"},
    {0xe7, "%s: Misc Signal Errors, device 0x%02x, data 0x%02x\n"},
};

void handle_slave_error(uint8_t addr, const char* msg) {
    uint8_t summary;
    if (do_errorhand_readback(addr, SCMB_ERR_SUMMARY, "HSE(ES)R", &summary) != 0) return;
    for (int i = 0; i < 8; i++) {
        if (!(summary & (1 << i))) continue;
        uint8_t v;
        if (do_errorhand_readback(addr, slave_errors[i].reg, "HSE(EV)R", &v) != 0) return;
        log(LOG_ERR, slave_errors[i].text, msg, addr, v);
    }
}

[[nodiscard]] int no_ack(uint8_t addr, const char* fmt, const char* msg) {
    clear(SCMB_NOACK);
    log(LOG_ERR, fmt, msg, addr);
    return EIO;
}

int steer(crv_slot* s, bool wait) { return scs_get_iic_steer(s, wait); }
int unsteer(crv_slot* s) { return scs_rel_iic_steer(s); }

int extra_ioctl(u_long cmd, caddr_t data, proc* p) {
    uint32_t v = crv_ioc_word(cmd, data);
    switch (cmd) {
    case SCMBIOC_SET_BUS: {
        uint32_t conf = scs_rd(SCS_MSHIP_CONF);
        if (!(conf & SCS_MSHIP_GRANT)) {
            log(LOG_WARNING, "CMB(SAB): process %d illegally trying to set active CMB bus while not master\n", p->p_pid);
            return 1;
        }
        scs_wr(SCS_MSHIP_CONF, v != 0 ? conf | ACTIVE_BUS_BIT : conf & ~ACTIVE_BUS_BIT);
        return 0;
    }
    case SCMBIOC_GET_BUS: {
        int bus = 1 - static_cast<int>(scs_rd(SCS_REG_188) & 1);
        memcpy(data, &bus, sizeof bus);
        return 0;
    }
    default: return ENODEV;
    }
}

bool extra_reads_only(u_long cmd) { return cmd == SCMBIOC_GET_BUS; }

}  // namespace

cmb_node scs_cmb = {
    {20, CMB_BUF, nullptr, nullptr}, {nullptr, "cmbreq"}, 0, &scs_cmb_stat, scs_cmb_write_byte, scs_cmb_read_byte,
    steer, unsteer, extra_ioctl, extra_reads_only, &scs_cdevsw, 4,
};
const cb_subdev scs_cmb_sw = cmb_subdev<&scs_cmb>::sw;

int scs_cmb_write_byte(uint8_t addr, uint8_t data, pid_t pid) {
    if (addr >= SCMB_UPPER) {
        if (data >= SCMB_UPPER) return EINVAL;
        if (data >= SCMB_STEER_FIRST && data <= SCMB_STEER_LAST && (scs_iic_steer_sema == 0 || scs_iic_steer_sema != pid)) {
            log(LOG_WARNING, "CMB(WR): process %d illegally trying to steer IIC bus (owner %d)\n", pid,
                scs_iic_steer_sema);
            return EACCES;
        }
    }
    if (int e = wait_for_done("CMB(WR)PRE"); e != 0) return e;
    if (int e = send(addr, data, "CMB(WR)"); e != 0) return e;
    if (status() & SCMB_NOACK) {
        clear(SCMB_NOACK);
        if ((addr & 0x1f) != 0x1f) {
            log(LOG_ERR, "CMB(WR): slave 0x%x failed to acknowledge.\n", addr);
            return EIO;
        }
    }
    if (status() & SCMB_SLAVE_ERR) {
        handle_slave_error(addr, "CMB(WR)");
        clear(SCMB_SLAVE_ERR);
    }
    scs_cmb_stat.writes++;
    return 0;
}

int scs_cmb_read_byte(uint8_t addr, uint8_t reg, uint8_t* out) {
    const char* ack_line = "%s: slave 0x%x failed to acknowledge.\n";
    if (int e = wait_for_done("CMB(R)PRE"); e != 0) return e;
    if (addr >= SCMB_UPPER) {
        if (reg < SCMB_UPPER) return EINVAL;
        if (int e = send(addr, reg, "CMB(READBACK REQUEST)"); e != 0) return e;
        if (status() & SCMB_NOACK) return no_ack(addr, ack_line, "CMB(RD)");
    }
    wr(SCMB_ADDR, addr);
    wr(SCMB_CTL, SCMB_CTL_READ);
    if (int e = wait_for_done("CMB(RD)"); e != 0) return e;
    uint32_t st = status();
    if (st & SCMB_PARITY) {
        clear(SCMB_PARITY);
        scs_cmb_stat.parity_errors++;
        log(LOG_ERR, "%s: parity error on read.\n", "CMB(RD)");
        return EIO;
    }
    if (st & SCMB_NOACK) return no_ack(addr, ack_line, "CMB(RD)");
    *out = static_cast<uint8_t>(scs_rd(SCMB_DATA));
    scs_cmb_stat.reads++;
    if (status() & SCMB_SLAVE_ERR) {
        handle_slave_error(addr, "CMB(RD)");
        clear(SCMB_SLAVE_ERR);
    }
    return 0;
}

void scs_cmb_forget() { cmb_node_forget(&scs_cmb); }

}  // namespace rk
