// Processor exceptions. Until the trap handler proper exists every exception is fatal.
#include "i386/cpufunc.h"
#include "i386/frame.h"
#include "kern/systm.h"

extern "C" void trap_fatal(rk::trapframe* f) {
    rk::printf("\n\nFatal trap %u: eip=0x%x cs=0x%x eflags=0x%x err=0x%x cr2=0x%x\n", f->tf_trapno,
               f->tf_eip, f->tf_cs, f->tf_eflags, f->tf_err, rk::rcr2());
    rk::panic("trap %u", f->tf_trapno);
}

extern "C" void dblfault_fatal() { rk::panic("double fault"); }
