// The SMBus device node "smb0"/"smb": one transaction per read or write, with per-process
// settings (slave address, mode, a one-shot command byte, a group) kept in 20 slots keyed by
// pid. Writes are the superuser's, whoever holds the descriptor.
#include "chassis/smb_dev.h"

#include "chassis/smb_ctlr.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr uint8_t SMB_ADDR_MAX = 0x7f;
constexpr int SMB_SLOTS = 20, SMB_DATA_LEN = 256, SMB_BUSY_TIMO = 100, SMB_BUSY_PRI = 15;
enum : uint8_t { SLOT_HOLDS_BUS = 1, SLOT_NO_WAIT = 2, SLOT_CMD_ONCE = SMB_MODE_CMD, SLOT_BYTE = SMB_MODE_BYTE };

struct smb_slot {
    int32_t pid;  // 0: free
    uint8_t addr;
    uint8_t mode;
    uint8_t cmd;
    uint8_t group;
};
static_assert(sizeof(smb_slot) == 8);

struct smb_area {
    smb_slot slots[SMB_SLOTS];
    uint8_t data[SMB_DATA_LEN];
};

smb_area* area;
int smb_busy;

smb_slot* slot_of(pid_t pid) {
    if (area == nullptr) return nullptr;
    for (smb_slot& s : area->slots)
        if (s.pid != 0 && s.pid == pid) return &s;
    return nullptr;
}

[[nodiscard]] int take_bus(smb_slot* s) {
    SplGuard g(splhigh);
    while (smb_busy) {
        if (s->mode & SLOT_NO_WAIT) return EAGAIN;
        int e = tsleep(&smb_busy, SMB_BUSY_PRI | PCATCH, "smbreq", SMB_BUSY_TIMO);
        if (e != 0 && e != EWOULDBLOCK) return e;
    }
    smb_busy = 1;
    s->mode |= SLOT_HOLDS_BUS;
    return 0;
}

[[nodiscard]] int release_bus(smb_slot* s) {
    SplGuard g(splhigh);
    if (!(s->mode & SLOT_HOLDS_BUS)) return EACCES;
    s->mode &= static_cast<uint8_t>(~SLOT_HOLDS_BUS);
    smb_busy = 0;
    wakeup_one(&smb_busy);
    return 0;
}

int smbopen(specinfo*, int, int, proc* p) {
    if (area == nullptr) {
        area = static_cast<smb_area*>(malloc(sizeof(smb_area), M_DEVBUF, M_NOWAIT | M_ZERO));
        if (area == nullptr) return ENOMEM;
    }
    for (smb_slot& s : area->slots) {
        if (s.pid == 0 || pfind(s.pid) == nullptr) {
            s = {};
            s.pid = p->p_pid;
            return 0;
        }
    }
    return EAGAIN;
}

int smbclose(specinfo*, int, int, proc*) {
    if (smb_busy == 0) {
        free(area, M_DEVBUF);
        area = nullptr;
    }
    return 0;
}

int smbrw(specinfo*, uio* uio, int) {
    proc* p = uio->uio_procp != nullptr ? uio->uio_procp : curproc;
    if (uio->uio_rw == UIO_WRITE && suser(p) != 0) return EPERM;
    smb_slot* s = slot_of(p->p_pid);
    if (s == nullptr) return EINVAL;
    if (int e = take_bus(s); e != 0) return e;
    int error = 0;
    if (smb_hw_group_select_vector != nullptr) error = smb_hw_group_select_vector(s->group);
    if (error == 0) {
        int index = (s->mode & SLOT_CMD_ONCE) ? s->cmd : static_cast<int>(uio->uio_offset & 0xff);
        int count = uio->uio_resid < SMB_DATA_LEN ? uio->uio_resid : SMB_DATA_LEN;
        int mode = s->mode & (SMB_MODE_CMD | SMB_MODE_BYTE);
        if (uio->uio_rw == UIO_READ) {
            error = smb_ctlr_read(s->addr, index, mode, count, area->data);
            if (error == 0) error = uiomove(area->data, count, uio);
        } else {
            error = uiomove(area->data, count, uio);
            if (error == 0) error = smb_ctlr_write(s->addr, index, mode, count, area->data);
        }
        // "send command" with another size is the caller's mistake, not a success.
        if (error == 1) error = EINVAL;
        s->mode &= static_cast<uint8_t>(~SLOT_CMD_ONCE);
    }
    if (int e = release_bus(s); e != 0 && error == 0) error = e;
    return error;
}

void set_flag(smb_slot* s, uint8_t flag, bool on) {
    if (on) s->mode |= flag;
    else s->mode &= static_cast<uint8_t>(~flag);
}

int count_live() {
    int n = 0;
    for (const smb_slot& s : area->slots)
        if (s.pid != 0 && pfind(s.pid) != nullptr) n++;
    return n;
}

int smbioctl(specinfo*, u_long cmd, caddr_t data, int, proc* p) {
    smb_slot* s = slot_of(p->p_pid);
    if (s == nullptr) return EINVAL;
    int ival;
    memcpy(&ival, data, sizeof ival);
    auto byte = static_cast<uint8_t>(data[0]);
    switch (cmd) {
    case SMBIOC_NOWAIT: set_flag(s, SLOT_NO_WAIT, ival != 0); return 0;
    case SMBIOC_ADDR:
        // Shifted into the address register an eighth bit would be lost, reaching another device.
        if (byte > SMB_ADDR_MAX) return EINVAL;
        s->addr = byte;
        return 0;
    case SMBIOC_BYTEMODE: set_flag(s, SLOT_BYTE, ival != 0); return 0;
    case SMBIOC_CMD:
        s->cmd = static_cast<uint8_t>(ival);
        s->mode |= SLOT_CMD_ONCE;
        return 0;
    case SMBIOC_STATS: {
        smb_ioc_stats out;
        if (int e = smb_ctlr_get_stats(&out.stats); e != 0) return e;
        out.live_slots = count_live();
        void* to;
        memcpy(&to, data, sizeof to);
        return copyout(&out, to, sizeof out);
    }
    case SMBIOC_GROUP: s->group = byte; return 0;
    default: return ENODEV;
    }
}

cdevsw smb_cdevsw = {
    smbopen, smbclose, smbrw, smbrw, smbioctl, seltrue, nommap, nostrategy,
    "smb", SMB_CDEV_MAJOR, nodump, nopsize, 0, -1,
};

}  // namespace

int smb_drvinit() {
    if (int e = cdevsw_add(&smb_cdevsw); e != 0) return e;
    (void)make_dev(&smb_cdevsw, 0, UID_ROOT, GID_WHEEL, 0600, "smb0");
    (void)make_dev(&smb_cdevsw, 0, UID_ROOT, GID_WHEEL, 0600, "smb");
    return 0;
}

}  // namespace rk
