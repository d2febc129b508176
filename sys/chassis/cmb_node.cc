// The CMB node shared by the MCS and the SCS.
#include "chassis/cmb_node.h"

#include "chassis/mcs_cmb.h"
#include "kern/conf/conf.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr uint8_t SLOT_BUS = 1;

}  // namespace

int cmb_node_attach(cmb_node* n) {
    n->lock.holder = nullptr;
    crv_slots_close(&n->slots);
    n->init_done = 1;
    (void)make_dev(n->node, n->minor, UID_ROOT, GID_WHEEL, 0600, "cmb");
    return 0;
}

int cmb_node_open(cmb_node* n, proc* p) {
    if (!n->init_done) return ENXIO;
    return crv_slots_open(&n->slots, p->p_pid);
}

int cmb_node_close(cmb_node* n) {
    crv_slots_close(&n->slots);
    wakeup(&n->lock);
    return 0;
}

// Slot settings: b0 device address, b1 register; data: 128 bytes.
int cmb_node_rw(cmb_node* n, uio* uio, proc* p) {
    crv_slot_use use(&n->slots, p->p_pid);
    crv_slot* s = use.slot();
    if (s == nullptr) return EINVAL;
    int len = uio->uio_resid < CMB_BUF ? uio->uio_resid : CMB_BUF;
    uint8_t* buf = n->slots.data;
    return crv_with_buslock(&n->lock, s, SLOT_BUS, [&] {
        int error = 0;
        if (uio->uio_rw == UIO_WRITE) {
            error = uiomove(buf, len, uio);
            for (int i = 0; i < len && error == 0; i++) error = n->write_byte(s->b0, buf[i], p->p_pid);
        } else {
            for (int i = 0; i < len && error == 0; i++) error = n->read_byte(s->b0, s->b1, &buf[i]);
            if (error == 0) error = uiomove(buf, len, uio);
        }
        return error;
    });
}

int cmb_node_ioctl(cmb_node* n, u_long cmd, caddr_t data, proc* p) {
    crv_slot_use use(&n->slots, p->p_pid);
    crv_slot* s = use.slot();
    if (s == nullptr) return EINVAL;
    uint32_t v = crv_ioc_word(cmd, data);
    switch (cmd) {
    case CMBIOC_NOWAIT: s->flags |= CRV_SLOT_NOWAIT; return 0;
    case CMBIOC_ADDR: s->b0 = static_cast<uint8_t>(v); return 0;
    case CMBIOC_REG: s->b1 = static_cast<uint8_t>(v); return 0;
    case CMBIOC_STATS: {
        crv_bus_stats out = *n->stats;
        out.open_slots = crv_slots_live(&n->slots);
        void* to;
        memcpy(&to, data, sizeof to);
        return copyout(&out, to, sizeof out);
    }
    case CMBIOC_STEER: return n->steer(s, v != 0);
    case CMBIOC_UNSTEER: return n->unsteer(s);
    default: return n->extra_ioctl != nullptr ? n->extra_ioctl(cmd, data, p) : ENODEV;
    }
}

bool cmb_node_reads_only(const cmb_node* n, u_long cmd) {
    return cmd == CMBIOC_STATS || (n->extra_reads_only != nullptr && n->extra_reads_only(cmd));
}

void cmb_node_forget(cmb_node* n) {
    crv_slots_close(&n->slots);
    *n->stats = {};
    n->lock.holder = nullptr;
    n->init_done = 0;
}

}  // namespace rk
