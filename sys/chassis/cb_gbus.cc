// The CB's GBUS word transfers and its node. A word address from user space is a window
// offset, checked against the slave area (and word alignment) before anything is stored, so a
// read or write never reaches outside the slaves; a slot whose address was never set has 0,
// which lies outside, and its transfers answer EINVAL.
#include "chassis/cb_gbus.h"

#include "chassis/cb.h"
#include "kern/conf/conf.h"
#include "kern/fd/uio.h"
#include "kern/proc/kern_synch.h"
#include "kern/proc/proc.h"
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

constexpr uint8_t SLOT_BUS = 1, SLOT_STEER = 4;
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

int gbus_open(proc* p) {
    if (!gbus_init_done) return ENXIO;
    return crv_slots_open(&gbus_slots, p->p_pid);
}

int gbus_close() {
    crv_slots_close(&gbus_slots);
    wakeup(&gbus_lock);
    wakeup(&cb_iic_steer_sema);
    return 0;
}

int gbus_rw(uio* uio, proc* p) {
    crv_slot_use use(&gbus_slots, p->p_pid);
    crv_slot* s = use.slot();
    if (s == nullptr || uio->uio_resid != 4 || !gbus_addr_ok(s->w0)) return EINVAL;
    return crv_with_buslock(&gbus_lock, s, SLOT_BUS, [&] {
        uint32_t w;
        if (uio->uio_rw == UIO_READ) {
            if (int e = gbus_read_word("GBUS(RD)", s->w0, &w); e != 0) return e;
            return uiomove(&w, 4, uio);
        }
        if (int e = uiomove(&w, 4, uio); e != 0) return e;
        return gbus_write_word("GBUS(WR)", s->w0, w);
    });
}

int gbus_ioctl(u_long cmd, caddr_t data, proc* p) {
    crv_slot_use use(&gbus_slots, p->p_pid);
    crv_slot* s = use.slot();
    if (s == nullptr) return EINVAL;
    uint32_t v = crv_ioc_word(cmd, data);
    switch (cmd) {
    case GBUSIOC_NOWAIT: s->flags |= CRV_SLOT_NOWAIT; return 0;
    case GBUSIOC_REG:
        s->w1 = v;
        return v < GBUS_NREGS ? 0 : EINVAL;
    case GBUSIOC_SLAVE:
        if (v >= GBUS_SLAVES) return EINVAL;
        s->b0 = static_cast<uint8_t>(v);
        return 0;
    case GBUSIOC_ADDR:
        if (!gbus_addr_ok(v)) return EINVAL;
        s->w0 = v;
        return 0;
    case GBUSIOC_RDBK:
        if (v >= GBUS_NREGS) return EINVAL;
        return crv_with_buslock(&gbus_lock, s, SLOT_BUS, [&] {
            uint32_t w;
            if (int e = gbus_read_word("GBUS(RDBK)", slave_base(s) + gbus_slave_offsets[v], &w); e != 0) return e;
            memcpy(data, &w, sizeof w);
            return 0;
        });
    case GBUSIOC_CMD:
        return crv_with_buslock(&gbus_lock, s, SLOT_BUS, [&] { return gbus_write_word("GBUS(WR GBUS CMD)", slave_base(s) + GBUS_SLAVE_CMD, v); });
    case GBUSIOC_WRREG:
        if (s->w1 >= GBUS_NREGS) return EINVAL;
        return crv_with_buslock(&gbus_lock, s, SLOT_BUS, [&] { return gbus_write_word("GBUS(WR REG)", slave_base(s) + gbus_slave_offsets[s->w1], v); });
    case GBUSIOC_STATS: {
        gbus_stats out = gbus_stat;
        out.parity_errors = 0;
        out.open_slots = crv_slots_live(&gbus_slots);
        void* to;
        memcpy(&to, data, sizeof to);
        return copyout(&out, to, sizeof out);
    }
    case GBUSIOC_STEER: return crv_pidsema_take(&cb_iic_steer_sema, s, SLOT_STEER, v != 0, "iicste");
    case GBUSIOC_UNSTEER: return crv_pidsema_release(&cb_iic_steer_sema, s, SLOT_STEER);
    default: return ENODEV;
    }
}

bool gbus_reads_only(u_long cmd) { return cmd == GBUSIOC_RDBK || cmd == GBUSIOC_STATS; }

int gbus_attach() {
    if (cb_fpga_map == nullptr) {
        log(LOG_ERR, "GBUS driver depends on CB FPGA driver, cannot attach\n");
        return ENXIO;
    }
    gbus_lock.holder = nullptr;
    gbus_init_done = 1;
    (void)make_dev(&cb_cdevsw, 2, UID_ROOT, GID_WHEEL, 0600, "gbus");
    return 0;
}

}  // namespace

const cb_subdev cb_gbus_sw = {gbus_attach, gbus_open, gbus_close, gbus_rw, gbus_ioctl, gbus_reads_only};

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
    crv_slots_close(&gbus_slots);
    gbus_stat = {};
    gbus_init_done = 0;
    gbus_lock.holder = nullptr;
    cb_iic_steer_sema = 0;
}

}  // namespace rk
