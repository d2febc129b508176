// The SCS's GBUS: word transfers to a device (0-4) and an offset within it through the
// FPGA's command registers, and the node "gbus" (minor 2, 20 slots). As the board defines,
// a refused device, register index or device-and-offset value stays stored: only its low bits
// ever reach the command and offset registers, and an index is checked again before use.
#include "chassis/cb_gbus.h"
#include "chassis/scs.h"
#include "kern/conf/conf.h"
#include "kern/fd/uio.h"
#include "kern/proc/kern_synch.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"

namespace rk {

crv_buslock scs_gbus_lock = {nullptr, "gbusreq"};
int scs_gbus_init_done;

namespace {

enum : uint32_t { SG_STATUS = 0x310, SG_FAIL_ADDR = 0x328, SG_DATA = 0x330, SG_OFFSET = 0x340, SG_COMMAND = 0x348 };
constexpr uint32_t SG_BUSY = 1, SG_DEVICES = 5, SG_DEVOFF_MAX = 8191, SG_OFFSET_MASK = 0x7ff, SG_SLAVE_CMD = 256;
constexpr uint8_t SLOT_BUS = 1;
constexpr int SG_NSLOTS = 20;
// The slave register table with the SCS's offset for index 7.
constexpr uint16_t scs_offset(uint32_t index) { return index == 7 ? 208 : gbus_slave_offsets[index]; }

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

int sg_open(proc* p) {
    if (!scs_gbus_init_done) return ENXIO;
    return crv_slots_open(&sg_slots, p->p_pid);
}

int sg_close() {
    crv_slots_close(&sg_slots);
    wakeup(&scs_gbus_lock);
    wakeup(&scs_iic_steer_sema);
    return 0;
}

int sg_rw(uio* uio, proc* p) {
    crv_slot_use use(&sg_slots, p->p_pid);
    crv_slot* s = use.slot();
    if (s == nullptr || uio->uio_resid != 4) return EINVAL;
    uint32_t device = s->w0 >> 11, offset = s->w0 & SG_OFFSET_MASK;
    return crv_with_buslock(&scs_gbus_lock, s, SLOT_BUS, [&] {
        uint32_t w = 0;
        if (uio->uio_rw == UIO_READ) {
            if (int e = xfer("GBUS(RD)", device, offset, false, &w); e != 0) return e;
            return uiomove(&w, 4, uio);
        }
        if (int e = uiomove(&w, 4, uio); e != 0) return e;
        return xfer("GBUS(WR)", device, offset, true, &w);
    });
}

int sg_ioctl(u_long cmd, caddr_t data, proc* p) {
    crv_slot_use use(&sg_slots, p->p_pid);
    crv_slot* s = use.slot();
    if (s == nullptr) return EINVAL;
    uint32_t v = crv_ioc_word(cmd, data);
    switch (cmd) {
    case GBUSIOC_NOWAIT: s->flags |= CRV_SLOT_NOWAIT; return 0;
    case GBUSIOC_REG:
        s->w1 = v;
        return v < GBUS_NREGS ? 0 : EINVAL;
    case GBUSIOC_SLAVE:
        s->b0 = static_cast<uint8_t>(v);
        return v < SG_DEVICES ? 0 : EINVAL;
    case GBUSIOC_ADDR:
        s->w0 = v;
        return v <= SG_DEVOFF_MAX ? 0 : EINVAL;
    case GBUSIOC_RDBK:
        if (v >= GBUS_NREGS) return EINVAL;
        return crv_with_buslock(&scs_gbus_lock, s, SLOT_BUS, [&] {
            uint32_t w = 0;
            if (int e = xfer("GBUS(RDBK)", s->b0, scs_offset(v), false, &w); e != 0) return e;
            memcpy(data, &w, sizeof w);
            return 0;
        });
    case GBUSIOC_CMD: return crv_with_buslock(&scs_gbus_lock, s, SLOT_BUS, [&] { return xfer("GBUS(WR GBUS CMD)", s->b0, SG_SLAVE_CMD, true, &v); });
    case GBUSIOC_WRREG:
        if (s->w1 >= GBUS_NREGS) return EINVAL;
        return crv_with_buslock(&scs_gbus_lock, s, SLOT_BUS, [&] { return xfer("GBUS(WR REG)", s->b0, scs_offset(s->w1), true, &v); });
    case GBUSIOC_STATS: {
        crv_bus_stats out = sg_stat;
        out.parity_errors = 0;
        out.open_slots = crv_slots_live(&sg_slots);
        void* to;
        memcpy(&to, data, sizeof to);
        return copyout(&out, to, sizeof out);
    }
    case GBUSIOC_STEER: return scs_get_iic_steer(s, v != 0);
    case GBUSIOC_UNSTEER: return scs_rel_iic_steer(s);
    default: return ENODEV;
    }
}

bool sg_reads_only(u_long cmd) { return cmd == GBUSIOC_RDBK || cmd == GBUSIOC_STATS; }

int sg_attach() {
    if (scs_fpga_map == nullptr) {
        log(LOG_ERR, "GBUS driver depends on SCS FPGA driver, cannot attach\n");
        return ENXIO;
    }
    scs_gbus_lock.holder = nullptr;
    scs_gbus_init_done = 1;
    (void)make_dev(&scs_cdevsw, 2, UID_ROOT, GID_WHEEL, 0600, "gbus");
    return 0;
}

}  // namespace

const cb_subdev scs_gbus_sw = {sg_attach, sg_open, sg_close, sg_rw, sg_ioctl, sg_reads_only};

int scs_gbus_write_word(const char* msg, uint32_t device, uint32_t offset, uint32_t value) {
    return xfer(msg, device, offset, true, &value);
}

int scs_gbus_read_word(const char* msg, uint32_t device, uint32_t offset, uint32_t* out) {
    return xfer(msg, device, offset, false, out);
}

void scs_gbus_forget() {
    crv_slots_close(&sg_slots);
    sg_stat = {};
    scs_gbus_lock.holder = nullptr;
    scs_gbus_init_done = 0;
}

}  // namespace rk
