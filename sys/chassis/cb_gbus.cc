// The CB's GBUS word transfers and its node. A word address from user space is a window
// offset, checked against the slave area (and word alignment) before anything is stored, so a
// read or write never reaches outside the slaves; a slot whose address was never set has 0,
// which lies outside, and its transfers answer EINVAL.
#include "chassis/cb_gbus.h"

#include "chassis/cb.h"
#include "chassis/gbus_node.h"
#include "kern/conf/conf.h"
#include "kern/systm.h"

namespace rk {

const uint16_t gbus_slave_offsets[GBUS_NREGS] = {
    0,   32,  64,  96,  128, 160, 192, 224, 256, 264, 272, 280, 288, 296, 304, 312, 320, 328,
    336, 344, 352, 360, 368, 376, 384, 392, 400, 512, 520, 528, 536, 544, 552, 560, 568, 576,
};
gbus_stats gbus_stat;
int gbus_init_done;
crv_buslock gbus_lock = {nullptr, "gbusreq"};
pid_t cb_iic_steer_sema;

namespace {

constexpr uint8_t SLOT_STEER = 4;
constexpr int GBUS_NSLOTS = 20;

crv_slots gbus_slots = {GBUS_NSLOTS, sizeof(uint32_t), nullptr, nullptr};

// Slot settings: w0 word address, b0 slave, w1 register index, data: one word.
void log_error(const char* msg, uint32_t status) {
    char line[GBUS_ERR_LINE];
    int n = snprintf(line, sizeof line, "%s: GBUS error [0x%lx] at GBUS address 0x%x", msg,
                     static_cast<unsigned long>(status), cb_rd32(CB_GBUS_ERR_ADDR));
    gbus_log_error(line, n, status);
    cb_wr32(CB_GBUS_STATUS, GBUS_ERR_BITS);
}

[[nodiscard]] int wait_for_done(const char* msg) {
    for (int i = 1; i <= GBUS_WAIT_POLLS; i++) {
        uint32_t st = cb_rd32(CB_GBUS_STATUS);
        if (i > gbus_stat.poll_max) gbus_stat.poll_max = i;
        if (st & GBUS_ERR_BITS) {
            log_error(msg, st);
            return EIO;
        }
        if (!(st & GBUS_BUSY)) return 0;
    }
    log(LOG_ERR, "%s busy timeout\n", msg);
    gbus_stat.busy_timeouts++;
    return EIO;
}

uint32_t slave_base(const crv_slot* s) { return GBUS_SLAVE_BASE + GBUS_SLAVE_SIZE * s->b0; }

int set_slave(crv_slot* s, uint32_t v) {
    if (v >= GBUS_SLAVES) return EINVAL;
    s->b0 = static_cast<uint8_t>(v);
    return 0;
}

int set_addr(crv_slot* s, uint32_t v) {
    if (!gbus_addr_ok(v)) return EINVAL;
    s->w0 = v;
    return 0;
}

int addr_word(const char* msg, const crv_slot* s, bool write, uint32_t* v) {
    return write ? gbus_write_word(msg, s->w0, *v) : gbus_read_word(msg, s->w0, v);
}

int slave_word(const char* msg, const crv_slot* s, uint32_t offset, bool write, uint32_t* v) {
    uint32_t addr = slave_base(s) + offset;
    return write ? gbus_write_word(msg, addr, *v) : gbus_read_word(msg, addr, v);
}

uint32_t reg_offset(uint32_t index) { return gbus_slave_offsets[index]; }
int steer(crv_slot* s, bool wait) { return crv_pidsema_take(&cb_iic_steer_sema, s, SLOT_STEER, wait, "iicste"); }
int unsteer(crv_slot* s) { return crv_pidsema_release(&cb_iic_steer_sema, s, SLOT_STEER); }

gbus_node node = {"CB", &cb_fpga_map, &cb_cdevsw, &gbus_slots, &gbus_lock, &gbus_stat, &gbus_init_done,
                  &cb_iic_steer_sema, set_slave, set_addr, gbus_addr_ok, addr_word, slave_word, reg_offset,
                  GBUS_SLAVE_CMD, steer, unsteer};

int gbus_open(proc* p) { return gbus_node_open(&node, p); }
int gbus_close() { return gbus_node_close(&node); }
int gbus_rw(uio* uio, proc* p) { return gbus_node_rw(&node, uio, p); }
int gbus_ioctl(u_long cmd, caddr_t data, proc* p) { return gbus_node_ioctl(&node, cmd, data, p); }
int gbus_attach() { return gbus_node_attach(&node); }

}  // namespace

const cb_subdev cb_gbus_sw = {gbus_attach, gbus_open, gbus_close, gbus_rw, gbus_ioctl, gbus_node_reads_only};

void gbus_log_error(char* line, int n, uint32_t status) {
    static const char* const text[] = {
        ", unrecognized slave reply", ", illegal slave reply", ", CPU address range error",
        ", timeout error", ", slave reply CRC error", ", slave error reply",
    };
    for (int i = 0; i < 6 && n > 0 && n < GBUS_ERR_LINE; i++)
        if (status & (1u << i)) n += snprintf(line + n, static_cast<size_t>(GBUS_ERR_LINE - n), "%s", text[i]);
    log(LOG_ERR, "%s\n", line);
}

bool gbus_addr_ok(uint32_t addr) { return addr >= GBUS_SLAVE_BASE && addr < GBUS_SLAVE_END && (addr & 3) == 0; }

int gbus_write_word(const char* msg, uint32_t addr, uint32_t value) {
    if (!gbus_addr_ok(addr)) return EINVAL;
    cb_wr32(addr, value);
    if (int e = wait_for_done(msg); e != 0) return e;
    gbus_stat.writes++;
    return 0;
}

int gbus_read_word(const char* msg, uint32_t addr, uint32_t* out) {
    if (!gbus_addr_ok(addr)) return EINVAL;
    (void)cb_rd32(addr);
    if (int e = wait_for_done(msg); e != 0) return e;
    *out = cb_rd32(CB_GBUS_DATA);
    gbus_stat.reads++;
    return 0;
}

void gbus_forget() {
    gbus_node_forget(&node);
    cb_iic_steer_sema = 0;
}

}  // namespace rk
