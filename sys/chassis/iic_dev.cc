// The I2C node: a write sends [index] + up to 255 data bytes; a read first writes the index
// as a transfer of its own, then reads up to 256 bytes. The index is the one-shot index when
// one is stored, none in raw mode, else the low byte of the file offset.
#include "chassis/iic_dev.h"

#include "chassis/crv_cboard.h"
#include "chassis/crv_slots.h"
#include "kern/sched/kern_synch.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/fd/uio.h"
#include "kern/cred/ucred.h"

namespace rk {

namespace {

constexpr int IIC_SLOTS = 20, IIC_WRITE_MAX = IIC_MAX_TRANSFER - 1;
enum : uint8_t { SLOT_BUS = 1, SLOT_RAW = 4, SLOT_INDEX_ONCE = 8 };

// A slot's settings: b0 the group, b1 the device address, b2 the one-shot index. The data
// buffer has one byte in front of it for the index.
crv_slots slots = {IIC_SLOTS, 1 + IIC_MAX_TRANSFER, nullptr, nullptr};
crv_buslock bus = {nullptr, "iicreq"};
bool installed;
// The node and a board's minor 1 share the slots: each has its own last close, and the slots
// go only when both are closed.
enum : unsigned { OPEN_NODE = 1, OPEN_BOARD = 2 };
unsigned open_nodes;

[[nodiscard]] int open_as(unsigned which, proc* p) {
    if (int e = crv_slots_open(&slots, p->p_pid); e != 0) return e;
    open_nodes |= which;
    return 0;
}

void close_as(unsigned which) {
    open_nodes &= ~which;
    if (open_nodes != 0) return;
    crv_slots_close(&slots);
    wakeup(&bus);
}

int iicopen(specinfo*, int, int, proc* p) { return open_as(OPEN_NODE, p); }

int iicclose(specinfo*, int, int, proc*) {
    close_as(OPEN_NODE);
    return 0;
}

void set_flag(crv_slot* s, uint8_t flag, bool on) {
    if (on) s->flags |= flag;
    else s->flags &= static_cast<uint8_t>(~flag);
}

// The index for this transfer, if any; a one-shot index is used up.
bool take_index(crv_slot* s, const uio* uio, uint8_t* index) {
    if (s->flags & SLOT_INDEX_ONCE) {
        *index = s->b2;
        s->flags &= static_cast<uint8_t>(~SLOT_INDEX_ONCE);
        return true;
    }
    if (s->flags & SLOT_RAW) return false;
    *index = static_cast<uint8_t>(uio->uio_offset & 0xff);
    return true;
}

int iicrw(specinfo*, uio* uio, int) {
    proc* p = uio->uio_procp != nullptr ? uio->uio_procp : curproc;
    bool writing = uio->uio_rw == UIO_WRITE;
    if (writing && suser(p) != 0) return EPERM;
    crv_slot_use use(&slots, p->p_pid);
    crv_slot* s = use.slot();
    if (s == nullptr) return EINVAL;
    if (uio->uio_resid == 0) return 0;
    if (int e = crv_buslock_take(&bus, s, SLOT_BUS); e != 0) return e;
    uint8_t* data = slots.data + 1;
    int error;
    uint8_t index;
    bool indexed = take_index(s, uio, &index);
    if (writing) {
        int n = uio->uio_resid < IIC_WRITE_MAX ? uio->uio_resid : IIC_WRITE_MAX;
        data[-1] = index;
        error = uiomove(data, n, uio);
        if (error == 0) error = iicbus_write(s->b0, s->b1, n + (indexed ? 1 : 0), indexed ? data - 1 : data);
    } else {
        int n = uio->uio_resid < IIC_MAX_TRANSFER ? uio->uio_resid : IIC_MAX_TRANSFER;
        error = indexed ? iicbus_write(s->b0, s->b1, 1, &index) : 0;
        if (error == 0) error = iicbus_read(s->b0, s->b1, n, data);
        if (error == 0) error = uiomove(data, n, uio);
    }
    if (int e = crv_buslock_release(&bus, s, SLOT_BUS); e != 0 && error == 0) error = e;
    return error;
}

int iicioctl(specinfo*, u_long cmd, caddr_t data, int, proc* p) {
    crv_slot_use use(&slots, p->p_pid);
    crv_slot* s = use.slot();
    if (s == nullptr) return EINVAL;
    // The argument's own size: a byte command carries one byte.
    auto ival = static_cast<int>(crv_ioc_word(cmd, data));
    auto byte = static_cast<uint8_t>(ival);
    switch (cmd) {
    case IICIOC_NOWAIT: set_flag(s, CRV_SLOT_NOWAIT, ival != 0); return 0;
    case IICIOC_DEVICE:
        // The address goes out shifted left by one: an eighth bit would turn into another device.
        if (byte > 0x7f) return EINVAL;
        s->b1 = byte;
        return 0;
    case IICIOC_GROUP: s->b0 = byte; return 0;
    case IICIOC_RAW: set_flag(s, SLOT_RAW, ival != 0); return 0;
    case IICIOC_INDEX:
        s->b2 = static_cast<uint8_t>(ival);
        s->flags |= SLOT_INDEX_ONCE;
        return 0;
    case IICIOC_STATS: {
        iic_ioc_stats out = {iic_stat, crv_slots_live(&slots)};
        void* to;
        memcpy(&to, data, sizeof to);
        return copyout(&out, to, sizeof out);
    }
    default: return ENODEV;
    }
}

int board_open(proc* p) { return open_as(OPEN_BOARD, p); }
int board_close() {
    close_as(OPEN_BOARD);
    return 0;
}
int board_rw(uio* uio, proc*) { return iicrw(nullptr, uio, 0); }
int board_ioctl(u_long cmd, caddr_t data, proc* p) { return iicioctl(nullptr, cmd, data, 0, p); }
bool board_reads_only(u_long cmd) { return cmd == IICIOC_STATS; }

}  // namespace

cdevsw iic_cdevsw = {
    iicopen, iicclose, iicrw, iicrw, iicioctl, seltrue, nommap, nostrategy,
    "iic", IIC_CDEV_MAJOR, nodump, nopsize, 0, -1,
};

int iic_attach() {
    if (iic_hw_init_vect != nullptr) iic_hw_init_vect();
    if (slots.slots != nullptr) crv_slots_close(&slots);
    open_nodes = 0;
    bus.holder = nullptr;
    if (installed) return 0;
    if (int e = cdevsw_add(&iic_cdevsw); e != 0) return e;
    installed = true;
    (void)make_dev(&iic_cdevsw, 0, UID_ROOT, GID_WHEEL, 0600, "iic");
    return 0;
}

const cb_subdev iic_board_sw = {iic_attach, board_open, board_close, board_rw, board_ioctl, board_reads_only};

}  // namespace rk
