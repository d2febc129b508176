// The per-processor record: the running process, the FPU owner and the time of the last
// switch. One processor, one instance. The running pcb and the AST bits are plain variables
// beside it because assembly reads them by name.
#pragma once

#include "kern/time/time.h"
#include "kern/types.h"

namespace rk {

struct proc;
struct pcb;

constexpr uint32_t AST_PENDING = 0x1;  // an AST is due at the next return to user mode
constexpr uint32_t AST_RESCHED = 0x2;  // a reschedule is wanted

struct globaldata {
    uint32_t gd_reserved;
    proc* gd_curproc;        // null while idle
    proc* gd_npxproc;        // whose state is in the FPU
    timeval gd_switchtime;   // uptime at the last switch
    int32_t gd_switchticks;  // ticks at the last switch
};

extern globaldata gd;
extern pcb* curpcb;  // the running process's pcb (the boot pcb before process 0 exists)
extern "C" {
extern volatile uint32_t astpending;  // AST_PENDING | AST_RESCHED
}

// The usual names of the fields.
inline proc*& curproc = gd.gd_curproc;
inline proc*& npxproc = gd.gd_npxproc;
inline timeval& switchtime = gd.gd_switchtime;
inline int32_t& switchticks = gd.gd_switchticks;

// A reschedule request: taken on the way back to user mode.
inline void need_resched() { astpending = AST_PENDING | AST_RESCHED; }
inline bool resched_wanted() { return (astpending & AST_RESCHED) != 0; }

}  // namespace rk
