/* Trap and system-call entry stubs, and doreti. Every stub builds a trap frame (frame.h)
 * with the trap type (trap.h) and calls trap or syscall2 with it. */

#include "i386/base/trapframe_asm.h"

#define TF_TRAPNO   44
#define TF_ERR      48
#define TF_CS       56
#define TF_EFLAGS   60
#define PSL_T       0x100
#define PSL_I       0x200
#define PSL_VM      0x20000
#define T_BPTFLT    3
#define T_ASTFLT    7
#define T_PROTFLT   9
#define T_TRCTRAP   10

#define TRAP_NOCODE(name, type)     \
    .globl name;                    \
name:                               \
    pushl   $0;                     \
    pushl   $type;                  \
    jmp     alltraps

#define TRAP_CODE(name, type)       \
    .globl name;                    \
name:                               \
    pushl   $type;                  \
    jmp     alltraps

    .text
TRAP_NOCODE(Xdiv, 18)
TRAP_NOCODE(Xnmi, 19)
TRAP_NOCODE(Xofl, 20)
TRAP_NOCODE(Xbnd, 21)
TRAP_NOCODE(Xill, 1)
TRAP_NOCODE(Xdna, 22)
TRAP_NOCODE(Xfpusegm, 24)
TRAP_CODE(Xtss, 25)
TRAP_CODE(Xmissing, 26)
TRAP_CODE(Xstk, 27)
TRAP_CODE(Xprot, 9)
TRAP_CODE(Xpage, 12)
TRAP_NOCODE(Xrsvd, 29)
TRAP_CODE(Xalign, 14)
TRAP_NOCODE(Xmchk, 28)

/* Debug and breakpoint traps keep interrupts off only when the interrupted code had them off. */
    .globl Xdbg
Xdbg:
    pushl   $0
    pushl   $T_TRCTRAP
    jmp     alltraps_sti
    .globl Xbpt
Xbpt:
    pushl   $0
    pushl   $T_BPTFLT
alltraps_sti:
    testl   $PSL_I, 16(%esp)
    jz      alltraps
    sti

alltraps:
    TRAPFRAME_ENTER
    .globl alltraps_with_regs_pushed
alltraps_with_regs_pushed:
    movl    cpl, %ebx               /* kept across the call: callee-saved */
    pushl   %esp                    /* the trap frame */
    call    trap
    addl    $4, %esp
    pushl   %ebx                    /* the kept level */
    pushl   $0                      /* filler */
    incb    intr_nesting_level
    jmp     doreti

/* The FPU error vector is an interrupt: its handler runs with the frame and leaves by doreti. */
    .globl Xfpu
Xfpu:
    pushl   $0
    pushl   $0
    TRAPFRAME_ENTER
    movl    %esp, %esi
    pushl   cpl
    pushl   $0                      /* unit */
    pushl   %esi
    call    npx_intr
    addl    $4, %esp
    incb    intr_nesting_level
    jmp     doreti

/* System calls. The LDT call gate copies one parameter word into the eflags slot of the
 * frame; the flags are pushed into the error slot first and moved there. The error slot ends
 * holding the length of the calling instruction, which a restarted call backs eip over. */
    .globl Xsyscall
Xsyscall:
    pushfl
    subl    $4, %esp
    TRAPFRAME_ENTER
    movl    TF_ERR(%esp), %eax
    movl    %eax, TF_EFLAGS(%esp)
    movl    $7, TF_ERR(%esp)
    jmp     syscall_common

    .globl Xint0x80_syscall
Xint0x80_syscall:
    pushl   $2
    subl    $4, %esp
    TRAPFRAME_ENTER
syscall_common:
    movl    $0x80, TF_TRAPNO(%esp)
    pushl   %esp
    call    syscall2
    addl    $4, %esp
syscall_return:
    cli
    cmpl    $0, astpending
    jne     1f
    jmp     doreti_popl_fs          /* its pops turn a bad user selector into the process's fault */
1:  pushl   $0                      /* level 0 */
    pushl   $0                      /* filler */
    movb    $1, intr_nesting_level
    jmp     doreti

/* user_enter(frame): the first entry of a process into user mode, through the system-call
 * return with the frame the caller built on the process's kernel stack. */
    .globl user_enter
user_enter:
    movl    4(%esp), %esp
    jmp     syscall_return

/* The double fault arrives on its own task; there is nothing to return to. */
    .globl dblfault_handler
dblfault_handler:
    call    dblfault_fatal
1:  hlt
    jmp     1b

/* doreti: entered with the stack holding a filler word, the saved level and a trap frame.
 * Runs every pending interrupt the saved level does not mask, lowest bit first, then returns
 * from the interrupt. The saved level L lives in %ebx (callee-saved). */
    .globl doreti
doreti:
    addl    $4, %esp                /* filler */
    popl    %ebx                    /* L */
doreti_next:
    cli
    movl    %ebx, %eax
    notl    %eax
    andl    ipending, %eax
    jz      doreti_exit
    sti
    bsfl    %eax, %ecx
    lock btrl %ecx, ipending        /* test-and-clear: a nested run may have taken it */
    jnc     doreti_next
    cmpl    $16, %ecx
    jb      doreti_hwi
    movl    %ebx, %eax
    orl     imasks(, %ecx, 4), %eax
    movl    %eax, cpl
    pushl   swi_intr
    movl    %ecx, swi_intr
    call    *ihandlers(, %ecx, 4)
    popl    swi_intr
    movl    %ebx, cpl
    jmp     doreti_next
doreti_hwi:
    cli
    movl    %ebx, cpl
    pushl   %esp                    /* the frame being unwound */
    pushl   %ecx
    call    hwi_resume_line
    addl    $8, %esp
    jmp     doreti_next
doreti_exit:
    movl    %ebx, cpl
    testl   %ebx, %ebx
    jnz     doreti_leave
    testl   $1, astpending           /* an AST waits for the return to user mode */
    jz      doreti_leave
    testl   $PSL_VM, TF_EFLAGS(%esp)   /* no user virtual-8086 programs yet */
    jnz     doreti_leave
    testb   $3, TF_CS(%esp)
    jz      doreti_leave
    andl    $~1, astpending
    /* The AST may switch processes: the next one must not run as if inside an interrupt,
     * or its copy-fault recovery would be refused. */
    decb    intr_nesting_level
    sti
    movl    $T_ASTFLT, TF_TRAPNO(%esp)
    pushl   %esp
    call    trap
    addl    $4, %esp
    movb    $1, intr_nesting_level
    jmp     doreti_next
doreti_leave:
    decb    intr_nesting_level
    .globl doreti_popl_fs, doreti_popl_es, doreti_popl_ds, doreti_iret
doreti_popl_fs:
    popl    %fs
doreti_popl_es:
    popl    %es
doreti_popl_ds:
    popl    %ds
    popal
    addl    $8, %esp
doreti_iret:
    iret

/* A bad user selector or stack in the return above: the trap handler resumes here, and the
 * frame is rebuilt (the registers still hold what was popped) so that the fault becomes a
 * protection fault of the process. */
    .globl doreti_iret_fault, doreti_popl_ds_fault, doreti_popl_es_fault, doreti_popl_fs_fault
doreti_iret_fault:
    subl    $8, %esp
    pushal
    pushl   %ds
doreti_popl_ds_fault:
    pushl   %es
doreti_popl_es_fault:
    pushl   %fs
doreti_popl_fs_fault:
    movl    $T_PROTFLT, TF_TRAPNO(%esp)
    movl    $0, TF_ERR(%esp)
    movl    $0x10, %eax
    movl    %eax, %ds
    movl    %eax, %es
    movl    $0x18, %eax
    movl    %eax, %fs
    jmp     alltraps_with_regs_pushed

/* A software entry into doreti from kernel code: an interrupt frame for the current level.
 * Used by the kernel scenarios that check the order software interrupts run in. */
    .globl Xdoreti_soft
Xdoreti_soft:
    pushl   $0
    pushl   $0x7e
    TRAPFRAME_ENTER
    incb    intr_nesting_level
    pushl   cpl
    pushl   $0
    jmp     doreti

/* setjmp(buffer) saves ebx, esp, ebp, esi, edi and the return address and returns 0;
 * longjmp(buffer) restores them and returns 1 at the setjmp site. */
    .globl setjmp, db_setjmp
setjmp:
db_setjmp:
    movl    4(%esp), %eax
    movl    %ebx, 0(%eax)
    movl    %esp, 4(%eax)
    movl    %ebp, 8(%eax)
    movl    %esi, 12(%eax)
    movl    %edi, 16(%eax)
    movl    (%esp), %edx
    movl    %edx, 20(%eax)
    xorl    %eax, %eax
    ret

    .globl longjmp, db_longjmp
longjmp:
db_longjmp:
    movl    4(%esp), %eax
    movl    0(%eax), %ebx
    movl    4(%eax), %esp
    movl    8(%eax), %ebp
    movl    12(%eax), %esi
    movl    16(%eax), %edi
    movl    20(%eax), %edx
    movl    %edx, (%esp)
    movl    $1, %eax
    ret
