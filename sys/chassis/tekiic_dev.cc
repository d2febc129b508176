// The tekiic node. On a Force board the EEPROM wires are shared with the south bridge's
// SMBus, whose host interface is off for the length of each transfer; a caller that does not
// get the bus leaves the interface alone.
#include "chassis/tekiic_dev.h"

#include "chassis/at24c32.h"
#include "chassis/crv_slots.h"
#include "chassis/crv_re.h"
#include "chassis/smb_ctlr.h"
#include "kern/conf/conf.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/sched/kern_synch.h"
#include "kern/proc/proc.h"
#include "kern/cred/ucred.h"

namespace rk {

namespace {

constexpr int TEKIIC_SLOTS = 10;
enum : uint8_t { SLOT_BUS = 1, SLOT_USE_ADDR = 8 };

// A slot's settings: b0 the device, w0 the stored address.
crv_slots slots = {TEKIIC_SLOTS, AT24C32_SIZE, nullptr, nullptr};
crv_buslock bus = {nullptr, "tekiicreq"};
bool installed;

void set_flag(crv_slot* s, uint8_t flag, bool on) {
    if (on) s->flags |= flag;
    else s->flags &= static_cast<uint8_t>(~flag);
}

bool force() { return crv_re_type == CRV_BOARD_FORCE; }

int tekopen(specinfo*, int, int, proc* p) { return crv_slots_open(&slots, p->p_pid); }

int tekclose(specinfo*, int, int, proc*) {
    crv_slots_close(&slots);
    wakeup(&bus);
    return 0;
}

int tekrw(specinfo*, uio* uio, int) {
    proc* p = uio->uio_procp != nullptr ? uio->uio_procp : curproc;
    bool writing = uio->uio_rw == UIO_WRITE;
    if (writing && suser(p) != 0) return EPERM;
    crv_slot_use use(&slots, p->p_pid);
    crv_slot* s = use.slot();
    if (s == nullptr) return EINVAL;
    int n = uio->uio_resid < AT24C32_SIZE ? uio->uio_resid : AT24C32_SIZE;
    if (n == 0) return 0;
    if (int e = crv_buslock_take(&bus, s, SLOT_BUS); e != 0) return e;
    uint8_t* buf = slots.data;
    int addr = static_cast<int>(((s->flags & SLOT_USE_ADDR) ? static_cast<off_t>(s->w0) : uio->uio_offset) & 0xffff);
    int error = writing ? uiomove(buf, n, uio) : 0;
    if (error == 0) {
        if (force()) cfg_smb_interface(0);
        // A revoke stops a write between pages: the rest came from a caller the node has dropped.
        error = writing ? at24c32_write(s->b0, addr, s->flags, n, buf, [] { return slots.dying; })
                        : at24c32_read(s->b0, addr, s->flags, n, buf);
        if (force()) {
            at24c32_tristate();
            cfg_smb_interface(1);
        }
    }
    if (error == 0 && !writing) error = uiomove(buf, n, uio);
    if (int e = crv_buslock_release(&bus, s, SLOT_BUS); e != 0 && error == 0) error = e;
    return error;
}

int tekioctl(specinfo*, u_long cmd, caddr_t data, int, proc* p) {
    crv_slot_use use(&slots, p->p_pid);
    crv_slot* s = use.slot();
    if (s == nullptr) return EINVAL;
    int ival;
    memcpy(&ival, data, sizeof ival);
    switch (cmd) {
    case TEKIICIOC_NOWAIT: set_flag(s, CRV_SLOT_NOWAIT, ival != 0); return 0;
    case TEKIICIOC_DEVICE: {
        int dev = static_cast<uint8_t>(data[0]);
        if (dev >= AT24C32_DEVICES) {
            log(LOG_ERR, "tekiic: ID EEPROM device %d out of range (%d..%d)", dev, 0, AT24C32_DEVICES - 1);
            return EINVAL;
        }
        s->b0 = static_cast<uint8_t>(dev);
        return 0;
    }
    case TEKIICIOC_USEADDR: set_flag(s, SLOT_USE_ADDR, ival != 0); return 0;
    case TEKIICIOC_ADDR:
        if (ival < 0 || ival > AT24C32_SIZE) {
            log(LOG_ERR, "tekiic: ID EEPROM address %d out of range (%d..%d)", ival, 0, AT24C32_SIZE);
            return EINVAL;
        }
        s->w0 = static_cast<uint32_t>(ival);
        return 0;
    // Tracing and the bus reset reach every user of the EEPROMs.
    case TEKIICIOC_TRACE:
        if (int e = suser(p); e != 0) return e;
        tekiic_trace = ival != 0;
        return 0;
    case TEKIICIOC_RESET: {
        if (int e = suser(p); e != 0) return e;
        if (int e = crv_buslock_take(&bus, s, SLOT_BUS); e != 0) return e;
        at24c32_reset();
        return crv_buslock_release(&bus, s, SLOT_BUS);
    }
    default: return ENODEV;
    }
}

cdevsw tekiic_cdevsw = {
    tekopen, tekclose, tekrw, tekrw, tekioctl, seltrue, nommap, nostrategy,
    "tekiic", TEKIIC_CDEV_MAJOR, nodump, nopsize, 0, -1,
};

}  // namespace

void tekiic_drvinit() {
    if (installed || (crv_re_type != CRV_BOARD_TEKNOR && crv_re_type != CRV_BOARD_FORCE)) return;
    if (bootverbose) printf("Installed I2C driver\n");
    if (cdevsw_add(&tekiic_cdevsw) != 0) return;
    installed = true;
    (void)make_dev(&tekiic_cdevsw, 0, UID_ROOT, GID_WHEEL, 0600, "tekiic");
    if (at24c32_init()) at24c32_reset();
}

static void tekiic_drvinit_step(void*) { tekiic_drvinit(); }
SYSINIT(tekiic, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE, tekiic_drvinit_step, nullptr);

}  // namespace rk
