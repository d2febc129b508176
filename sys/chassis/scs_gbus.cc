// The SCS's GBUS: word transfers to a device (0-4) and an offset within it through the
// FPGA's command registers, and the node "gbus" (minor 2, 20 slots). As the board defines,
// a refused device, register index or device-and-offset value stays stored: only its low bits
// ever reach the command and offset registers, and an index is checked again before use.
#include "chassis/cb_gbus.h"
#include "chassis/gbus_node.h"
#include "chassis/scs.h"
#include "kern/conf/conf.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/systm.h"

namespace rk {

crv_buslock scs_gbus_lock = {nullptr, "gbusreq"};
int scs_gbus_init_done;

namespace {

enum : uint32_t { SG_STATUS = 0x310, SG_FAIL_ADDR = 0x328, SG_DATA = 0x330, SG_OFFSET = 0x340, SG_COMMAND = 0x348 };
constexpr uint32_t SG_BUSY = 1, SG_DEVICES = 5, SG_DEVOFF_MAX = 8191, SG_OFFSET_MASK = 0x7ff, SG_SLAVE_CMD = 256;
constexpr int SG_NSLOTS = 20;
// The slave register table with the SCS's offset for index 7.
uint32_t reg_offset(uint32_t index) { return index == 7 ? 208 : gbus_slave_offsets[index]; }

// Slot settings: w0 device and offset, b0 device, w1 register index; data: one word.
crv_slots sg_slots = {SG_NSLOTS, sizeof(uint32_t), nullptr, nullptr};
crv_bus_stats sg_stat;

void log_error(const char* msg, uint32_t status) {
    char line[GBUS_ERR_LINE];
    int n = snprintf(line, sizeof line, "%s: GBUS error [0x%lx] at GBUS device 0x%x, address 0x%x", msg,
                     static_cast<unsigned long>(status), scs_rd(SG_COMMAND) >> 2, scs_rd(SG_FAIL_ADDR));
    gbus_log_error(line, n, status);
    scs_wr(SG_STATUS, GBUS_ERR_BITS);
}

[[nodiscard]] int wait_for_done(const char* msg) {
    for (int i = 1; i <= GBUS_WAIT_POLLS; i++) {
        if (i > sg_stat.poll_max) sg_stat.poll_max = i;
        if (scs_rd(SG_COMMAND) & SG_BUSY) continue;
        uint32_t st = scs_rd(SG_STATUS);
        if (st & GBUS_ERR_BITS) {
            log_error(msg, st);
            return EIO;
        }
        return 0;
    }
    log(LOG_ERR, "%s busy timeout\n", msg);
    sg_stat.busy_timeouts++;
    return EIO;
}

[[nodiscard]] int xfer(const char* msg, uint32_t device, uint32_t offset, bool write, uint32_t* v) {
    if (write) scs_wr(SG_DATA, *v);
    scs_wr(SG_OFFSET, offset & SG_OFFSET_MASK);
    scs_wr(SG_COMMAND, (device & 7) * 4 + (write ? 1 : 3));
    if (int e = wait_for_done(msg); e != 0) return e;
    if (write) sg_stat.writes++;
    else {
        *v = scs_rd(SG_DATA);
        sg_stat.reads++;
    }
    return 0;
}

// As the board defines, a refused value stays stored.
int set_slave(crv_slot* s, uint32_t v) {
    s->b0 = static_cast<uint8_t>(v);
    return v < SG_DEVICES ? 0 : EINVAL;
}

int set_addr(crv_slot* s, uint32_t v) {
    s->w0 = v;
    return v <= SG_DEVOFF_MAX ? 0 : EINVAL;
}

int addr_word(const char* msg, const crv_slot* s, bool write, uint32_t* v) {
    return xfer(msg, s->w0 >> 11, s->w0 & SG_OFFSET_MASK, write, v);
}

int slave_word(const char* msg, const crv_slot* s, uint32_t offset, bool write, uint32_t* v) {
    return xfer(msg, s->b0, offset, write, v);
}

gbus_node node = {"SCS", &scs_fpga_map, &scs_cdevsw, &sg_slots, &scs_gbus_lock, &sg_stat, &scs_gbus_init_done,
                  &scs_iic_steer_sema, set_slave, set_addr, nullptr, addr_word, slave_word, reg_offset,
                  SG_SLAVE_CMD, scs_get_iic_steer, scs_rel_iic_steer};

int sg_open(proc* p) { return gbus_node_open(&node, p); }
int sg_close() { return gbus_node_close(&node); }
int sg_rw(uio* uio, proc* p) { return gbus_node_rw(&node, uio, p); }
int sg_ioctl(u_long cmd, caddr_t data, proc* p) { return gbus_node_ioctl(&node, cmd, data, p); }
int sg_attach() { return gbus_node_attach(&node); }

}  // namespace

const cb_subdev scs_gbus_sw = {sg_attach, sg_open, sg_close, sg_rw, sg_ioctl, gbus_node_reads_only};

int scs_gbus_write_word(const char* msg, uint32_t device, uint32_t offset, uint32_t value) {
    return xfer(msg, device, offset, true, &value);
}

int scs_gbus_read_word(const char* msg, uint32_t device, uint32_t offset, uint32_t* out) {
    return xfer(msg, device, offset, false, out);
}

void scs_gbus_forget() { gbus_node_forget(&node); }

}  // namespace rk
