// A process's registers as debuggers and core files see them.
#pragma once

#include "i386/proc/sig_frame.h"

namespace rk {

// The process file system's register access (procfs_machdep.cc): the register operations
// on a process whose u-area is in memory, EIO while it is swapped out.
[[nodiscard]] int procfs_read_regs(proc* p, reg* r);
[[nodiscard]] int procfs_write_regs(proc* p, const reg* r);
[[nodiscard]] int procfs_read_fpregs(proc* p, fpreg* r);
[[nodiscard]] int procfs_write_fpregs(proc* p, const fpreg* r);
[[nodiscard]] int procfs_read_dbregs(proc* p, dbreg* r);
[[nodiscard]] int procfs_write_dbregs(proc* p, const dbreg* r);
[[nodiscard]] int procfs_sstep(proc* p);

}  // namespace rk
