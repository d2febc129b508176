// What the process file system gives the kernel core: one transfer of a process's memory or
// registers for the debugger, the register files' validity, and the stop control of stop
// events. The register transfers end in the machine's operations of machine/reg.h.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc;
struct uio;

// The target's memory from the uio's offset on; EAGAIN while it executes a program, EPERM
// when curp may not see into it, EFAULT for an address without memory behind it.
[[nodiscard]] int procfs_domem(proc* curp, proc* p, void* pfs, uio* uio);

// The target's general, FPU or debug registers to or from the uio, from the uio's offset
// within the record; EIO while the target is swapped out.
[[nodiscard]] int procfs_doregs(proc* curp, proc* p, void* pfs, uio* uio);
[[nodiscard]] int procfs_dofpregs(proc* curp, proc* p, void* pfs, uio* uio);
[[nodiscard]] int procfs_dodbregs(proc* curp, proc* p, void* pfs, uio* uio);
// 1 when the target's registers of that kind can be reached (not a kernel process).
int procfs_validregs(proc* p);
int procfs_validfpregs(proc* p);
int procfs_validdbregs(proc* p);

// The stop control: operations on a process's stop events.
enum : u_long {
    PROCFS_STOP_SET = 1,    // data: uint32_t events to add to the mask
    PROCFS_STOP_CLEAR = 2,  // data: uint32_t events to remove
    PROCFS_STOP_FLAGS = 3,  // data: uint32_t stop-event flags
    PROCFS_STOP_WAIT = 4,   // data: procfs_stop_status, filled once the process stops
    PROCFS_STOP_RELEASE = 5,  // data: unused; the stopped process runs on
};

struct procfs_stop_status {
    uint32_t events;   // the mask
    uint32_t flags;
    int32_t stopped;   // 1 while it waits in a stop event
    uint32_t why;      // the event it stopped at
    uint32_t value;    // and the event's value
};

[[nodiscard]] int procfs_ioctl(proc* curp, proc* p, u_long cmd, void* data);

}  // namespace rk
