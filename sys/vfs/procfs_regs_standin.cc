// Stand-in: waits for the process file system's register files. One transfer of a
// process's general, FPU or debug registers through the machine's register operations.
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/fd/uio.h"
#include "machine/reg.h"
#include "vfs/procfs.h"

namespace rk {

namespace {

// Reads the record, moves the uio's part of it, and on a write stores it back while the
// process is still stopped.
template <typename Record>
int transfer(proc* p, uio* uio, int (*read)(proc*, Record*), int (*write)(proc*, const Record*)) {
    Record r{};
    auto* kv = reinterpret_cast<char*>(&r);
    int error = 0;
    if (uio->uio_offset < 0 || uio->uio_offset > static_cast<off_t>(sizeof r)) return EINVAL;
    auto off = static_cast<int>(uio->uio_offset);
    int len = min<int>(static_cast<int>(sizeof r) - off, uio->uio_resid);
    p->p_lock++;
    error = read(p, &r);
    if (error == 0) error = uiomove(kv + off, len, uio);
    if (error == 0 && uio->uio_rw == UIO_WRITE) error = p->p_stat != PSTATE_STOP ? EBUSY : write(p, &r);
    p->p_lock--;
    uio->uio_offset = 0;
    return error;
}

bool user_process(const proc* p) { return (p->p_flag & P_KERNPROC) == 0; }

}  // namespace

int procfs_doregs(proc*, proc* p, void*, uio* uio) { return transfer<reg>(p, uio, procfs_read_regs, procfs_write_regs); }

int procfs_dofpregs(proc*, proc* p, void*, uio* uio) {
    return transfer<fpreg>(p, uio, procfs_read_fpregs, procfs_write_fpregs);
}

int procfs_dodbregs(proc*, proc* p, void*, uio* uio) {
    return transfer<dbreg>(p, uio, procfs_read_dbregs, procfs_write_dbregs);
}

int procfs_validregs(proc* p) { return user_process(p); }

int procfs_validfpregs(proc* p) { return user_process(p); }

int procfs_validdbregs(proc* p) { return user_process(p); }

}  // namespace rk
