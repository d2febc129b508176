// Processor exceptions. Until the trap handler proper exists every exception is fatal.
#include "i386/cpufunc.h"
#include "i386/frame.h"
#include "i386/vm86.h"
#include "kern/systm.h"

extern "C" void trap_fatal(rk::trapframe* f) {
    // A fault inside a kernel BIOS call is emulated or ends the call; the frame of a trap from
    // virtual-8086 mode carries the four data segments behind the trap frame.
    if ((f->tf_eflags & rk::PSL_VM) != 0 && rk::vm86_fault(reinterpret_cast<rk::vm86frame*>(f))) return;
    rk::printf("\n\nFatal trap %u: eip=0x%x cs=0x%x eflags=0x%x err=0x%x cr2=0x%x\n", f->tf_trapno,
               f->tf_eip, f->tf_cs, f->tf_eflags, f->tf_err, rk::rcr2());
    rk::panic("trap %u", f->tf_trapno);
}

extern "C" void dblfault_fatal() { rk::panic("double fault"); }
