// The per-processor record: the running process, the FPU owner, the running pcb, the time
// of the last switch and the pending-AST bits. One processor, one instance; the context
// switch reads it from assembly, so its offsets are asserted.
#pragma once

#define GD_CURPROC 4
#define GD_NPXPROC 8
#define GD_CURPCB 12
#define GD_SWITCHTIME 16
#define GD_SWITCHTICKS 24
#define GD_ASTPENDING 28

#ifndef __ASSEMBLER__
#include "kern/time.h"
#include "kern/types.h"

namespace rk {

struct proc;
struct pcb;

constexpr uint32_t AST_PENDING = 0x1;   // an AST is due at the next return to user mode
constexpr uint32_t AST_RESCHED = 0x2;   // a reschedule is wanted

struct globaldata {
    uint32_t gd_reserved;
    proc* gd_curproc;        // null while idle
    proc* gd_npxproc;        // whose state is in the FPU
    pcb* gd_curpcb;
    timeval gd_switchtime;   // uptime at the last switch
    int32_t gd_switchticks;  // ticks at the last switch
    volatile uint32_t gd_astpending;
};
static_assert(offsetof(globaldata, gd_curproc) == GD_CURPROC, "swtch.S reads this");
static_assert(offsetof(globaldata, gd_npxproc) == GD_NPXPROC, "swtch.S reads this");
static_assert(offsetof(globaldata, gd_curpcb) == GD_CURPCB, "swtch.S reads this");
static_assert(offsetof(globaldata, gd_switchtime) == GD_SWITCHTIME, "swtch.S reads this");
static_assert(offsetof(globaldata, gd_switchticks) == GD_SWITCHTICKS, "swtch.S reads this");
static_assert(offsetof(globaldata, gd_astpending) == GD_ASTPENDING, "swtch.S reads this");

extern globaldata gd;

// The usual names of the fields.
inline proc*& curproc = gd.gd_curproc;
inline proc*& npxproc = gd.gd_npxproc;
inline pcb*& curpcb = gd.gd_curpcb;
inline timeval& switchtime = gd.gd_switchtime;
inline int32_t& switchticks = gd.gd_switchticks;
inline volatile uint32_t& astpending = gd.gd_astpending;

// A reschedule request: taken on the way back to user mode.
inline void need_resched() { astpending = AST_PENDING | AST_RESCHED; }
inline bool resched_wanted() { return (astpending & AST_RESCHED) != 0; }

}  // namespace rk
#endif
