// Process tracing: the debugger's requests, and the stop events at which a process can be
// asked to stop until the process file system releases it.
#pragma once

#include "kern/proc/proc.h"
#include "kern/syscall/sysargs.h"

namespace rk {

// ptrace requests (the first argument).
enum : int {
    PT_TRACE_ME = 0,
    PT_READ_I = 1,
    PT_READ_D = 2,
    PT_READ_U = 3,
    PT_WRITE_I = 4,
    PT_WRITE_D = 5,
    PT_WRITE_U = 6,
    PT_CONTINUE = 7,
    PT_KILL = 8,
    PT_STEP = 9,
    PT_ATTACH = 10,
    PT_DETACH = 11,
    PT_GETREGS = 33,
    PT_SETREGS = 34,
    PT_GETFPREGS = 35,
    PT_SETFPREGS = 36,
    PT_GETDBREGS = 37,
    PT_SETDBREGS = 38,
};

constexpr uint32_t PT_RESUME_HERE = 1;     // a resume address meaning "where it stopped"
constexpr uint32_t PT_RESUME_SIGLIMIT = 32;  // resume signals lie below this
constexpr uint32_t PT_UAREA_LAST = 8188;   // the last u-area word a read may ask for

// Stop-event bits: the mask a process is asked to stop at, and the type it stopped for.
constexpr uint32_t S_EXEC = 0x1;   // program execution, value 0
constexpr uint32_t S_SIG = 0x2;    // signal, value the signal
constexpr uint32_t S_SCE = 0x4;    // system-call entry, value the argument count
constexpr uint32_t S_SCX = 0x8;    // system-call exit, value the call number
constexpr uint32_t S_CORE = 0x10;  // core dump, value 0
constexpr uint32_t S_EXIT = 0x20;  // exit, value the exit status

// Stops the current process p for event until the process file system releases it.
void stopevent(proc* p, uint32_t event, uint32_t value);

inline void STOPEVENT(proc* p, uint32_t event, uint32_t value) {
    if (p->p_stops & event) stopevent(p, event, value);
}

// Whether a traced process stopped for its debugger may run on: always.
int trace_req(proc* p);

// Tracing to a file is not built.
int ktrace(proc* p, void* uap);
int utrace(proc* p, void* uap);
int ktrace_isroot(proc* p);

}  // namespace rk
