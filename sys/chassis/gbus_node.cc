// The "gbus" node shared by the CB and the SCS: slot settings, transfers under the bus lock,
// statistics and the I2C steering semaphore.
#include "chassis/gbus_node.h"

#include "chassis/cb_gbus.h"
#include "kern/conf/conf.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr uint8_t SLOT_BUS = 1;

}  // namespace

int gbus_node_open(gbus_node* n, proc* p) {
    if (!*n->init_done) return ENXIO;
    return crv_slots_open(n->slots, p->p_pid);
}

int gbus_node_close(gbus_node* n) {
    crv_slots_close(n->slots);
    wakeup(n->lock);
    wakeup(n->steer_sema);
    return 0;
}

int gbus_node_rw(gbus_node* n, uio* uio, proc* p) {
    crv_slot_use use(n->slots, p->p_pid);
    crv_slot* s = use.slot();
    if (s == nullptr || uio->uio_resid != 4 || (n->addr_ok != nullptr && !n->addr_ok(s->w0))) return EINVAL;
    return crv_with_buslock(n->lock, s, SLOT_BUS, [&] {
        uint32_t w = 0;
        if (uio->uio_rw == UIO_READ) {
            if (int e = n->addr_word("GBUS(RD)", s, false, &w); e != 0) return e;
            return uiomove(&w, 4, uio);
        }
        if (int e = uiomove(&w, 4, uio); e != 0) return e;
        return n->addr_word("GBUS(WR)", s, true, &w);
    });
}

int gbus_node_ioctl(gbus_node* n, u_long cmd, caddr_t data, proc* p) {
    crv_slot_use use(n->slots, p->p_pid);
    crv_slot* s = use.slot();
    if (s == nullptr) return EINVAL;
    uint32_t v = crv_ioc_word(cmd, data);
    switch (cmd) {
    case GBUSIOC_NOWAIT: s->flags |= CRV_SLOT_NOWAIT; return 0;
    case GBUSIOC_REG:
        s->w1 = v;
        return v < GBUS_NREGS ? 0 : EINVAL;
    case GBUSIOC_SLAVE: return n->set_slave(s, v);
    case GBUSIOC_ADDR: return n->set_addr(s, v);
    case GBUSIOC_RDBK:
        if (v >= GBUS_NREGS) return EINVAL;
        return crv_with_buslock(n->lock, s, SLOT_BUS, [&] {
            uint32_t w = 0;
            if (int e = n->slave_word("GBUS(RDBK)", s, n->reg_offset(v), false, &w); e != 0) return e;
            memcpy(data, &w, sizeof w);
            return 0;
        });
    case GBUSIOC_CMD:
        return crv_with_buslock(n->lock, s, SLOT_BUS,
                                [&] { return n->slave_word("GBUS(WR GBUS CMD)", s, n->slave_cmd, true, &v); });
    case GBUSIOC_WRREG:
        if (s->w1 >= GBUS_NREGS) return EINVAL;
        return crv_with_buslock(n->lock, s, SLOT_BUS,
                                [&] { return n->slave_word("GBUS(WR REG)", s, n->reg_offset(s->w1), true, &v); });
    case GBUSIOC_STATS: {
        crv_bus_stats out = *n->stat;
        out.parity_errors = 0;
        out.open_slots = crv_slots_live(n->slots);
        void* to;
        memcpy(&to, data, sizeof to);
        return copyout(&out, to, sizeof out);
    }
    case GBUSIOC_STEER: return n->steer(s, v != 0);
    case GBUSIOC_UNSTEER: return n->unsteer(s);
    default: return ENODEV;
    }
}

bool gbus_node_reads_only(u_long cmd) { return cmd == GBUSIOC_RDBK || cmd == GBUSIOC_STATS; }

int gbus_node_attach(gbus_node* n) {
    if (*n->fpga == nullptr) {
        log(LOG_ERR, "GBUS driver depends on %s FPGA driver, cannot attach\n", n->board);
        return ENXIO;
    }
    n->lock->holder = nullptr;
    *n->init_done = 1;
    (void)make_dev(n->cdev, 2, UID_ROOT, GID_WHEEL, 0600, "gbus");
    return 0;
}

void gbus_node_forget(gbus_node* n) {
    crv_slots_close(n->slots);
    *n->stat = {};
    *n->init_done = 0;
    n->lock->holder = nullptr;
}

}  // namespace rk
