// The register files: one transfer of a process's general, FPU or debug registers through
// the machine's register operations; a write lands only while the process is stopped.
#include "kern/trace/procfs.h"

#include "kern/errno.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "machine/reg.h"
#include "vm/daemon/vm_pageout.h"

namespace rk {

namespace {

template <typename Record>
int transfer(proc* curp, proc* p, pfsnode* pfs, uio* uio, int (*read)(proc*, Record*), int (*write)(proc*, const Record*)) {
    if (p->p_flag & P_EXECUTING) return EAGAIN;
    if (procfs_node_permit(curp, p, pfs) != 0) return EPERM;
    Record r{};
    if (uio->uio_offset < 0 || uio->uio_offset > static_cast<off_t>(sizeof r)) return EINVAL;
    auto off = static_cast<int>(uio->uio_offset);
    int len = min<int>(static_cast<int>(sizeof r) - off, uio->uio_resid);
    if (len < 0) return EINVAL;
    pid_t pid = p->p_pid;
    p->p_lock++;
    faultin(p);  // also waits for a swap-in the swapper has under way
    int error = read(p, &r);
    if (error == 0) error = uiomove(reinterpret_cast<char*>(&r) + off, len, uio);
    // The copy may sleep; a process reaped meanwhile is not written, nor released.
    if (procfs_findproc(pid) != p) {
        uio->uio_offset = 0;
        return ESRCH;
    }
    if (error == 0 && uio->uio_rw == UIO_WRITE) error = p->p_stat != PSTATE_STOP ? EBUSY : write(p, &r);
    p->p_lock--;
    uio->uio_offset = 0;
    return error;
}

}  // namespace

int procfs_doregs(proc* curp, proc* p, pfsnode* pfs, uio* uio) {
    return transfer<reg>(curp, p, pfs, uio, procfs_read_regs, procfs_write_regs);
}

int procfs_dofpregs(proc* curp, proc* p, pfsnode* pfs, uio* uio) {
    return transfer<fpreg>(curp, p, pfs, uio, procfs_read_fpregs, procfs_write_fpregs);
}

int procfs_dodbregs(proc* curp, proc* p, pfsnode* pfs, uio* uio) {
    return transfer<dbreg>(curp, p, pfs, uio, procfs_read_dbregs, procfs_write_dbregs);
}

}  // namespace rk
