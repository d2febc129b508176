// The process file system's register access: the debugger's register operations, refused
// while the process's u-area (which holds its pcb and user frame) is swapped out.
#include "i386/proc/reg.h"
#include "kern/systm.h"

namespace rk {

namespace {

bool in_memory(const proc* p) { return (p->p_flag & P_RESIDENT) != 0; }

}  // namespace

int procfs_read_regs(proc* p, reg* r) { return in_memory(p) ? fill_regs(p, r) : EIO; }

int procfs_write_regs(proc* p, const reg* r) { return in_memory(p) ? set_regs(p, r) : EIO; }

int procfs_read_fpregs(proc* p, fpreg* r) { return in_memory(p) ? fill_fpregs(p, r) : EIO; }

int procfs_write_fpregs(proc* p, const fpreg* r) { return in_memory(p) ? set_fpregs(p, r) : EIO; }

int procfs_read_dbregs(proc* p, dbreg* r) { return in_memory(p) ? fill_dbregs(p, r) : EIO; }

int procfs_write_dbregs(proc* p, const dbreg* r) { return in_memory(p) ? set_dbregs(p, r) : EIO; }

int procfs_sstep(proc* p) { return in_memory(p) ? ptrace_single_step(p) : EIO; }

}  // namespace rk
