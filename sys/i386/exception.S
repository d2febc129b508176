/* Trap entry stubs and doreti. Until the trap handler proper exists every processor
 * exception is fatal: the stubs build a trap frame and call trap_fatal. */

#include "i386/trapframe_asm.h"

#define TRAP_NOCODE(name, num)      \
    .globl name;                    \
name:                               \
    pushl   $0;                     \
    pushl   $num;                   \
    jmp     alltraps

#define TRAP_CODE(name, num)        \
    .globl name;                    \
name:                               \
    pushl   $num;                   \
    jmp     alltraps

    .text
TRAP_NOCODE(Xdiv, 0)
TRAP_NOCODE(Xdbg, 1)
TRAP_NOCODE(Xnmi, 2)
TRAP_NOCODE(Xbpt, 3)
TRAP_NOCODE(Xofl, 4)
TRAP_NOCODE(Xbnd, 5)
TRAP_NOCODE(Xill, 6)
TRAP_NOCODE(Xdna, 7)
TRAP_NOCODE(Xfpusegm, 9)
TRAP_CODE(Xtss, 10)
TRAP_CODE(Xmissing, 11)
TRAP_CODE(Xstk, 12)
TRAP_CODE(Xprot, 13)
TRAP_CODE(Xpage, 14)
TRAP_NOCODE(Xrsvd, 15)
TRAP_NOCODE(Xfpu, 16)
TRAP_CODE(Xalign, 17)
TRAP_NOCODE(Xmchk, 18)

alltraps:
    TRAPFRAME_ENTER
    incb    intr_nesting_level
    pushl   %esp                    /* the trap frame */
    call    trap_fatal
    addl    $4, %esp
    pushl   cpl                     /* saved level */
    pushl   $0                      /* filler */
    jmp     doreti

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
    decb    intr_nesting_level
    TRAPFRAME_LEAVE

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
    .globl setjmp
setjmp:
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

    .globl longjmp
longjmp:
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
