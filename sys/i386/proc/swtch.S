/* Saving and resuming a process's kernel context in its pcb, and the first code a forked
 * process runs. pcb_save returns 0; pcb_resume makes that pcb_save return 1 (or, for a new
 * process, enters fork_trampoline with the function in esi and its argument in ebx; the frame goes
 * as a second argument, which fork_return takes and kernel-process functions ignore). */
#include "i386/base/pcb_asm.h"

    .text
    .globl pcb_save
pcb_save:
    movl    4(%esp), %edx
    movl    (%esp), %eax
    movl    %eax, PCB_EIP(%edx)
    movl    %ebx, PCB_EBX(%edx)
    movl    %esp, PCB_ESP(%edx)
    movl    %ebp, PCB_EBP(%edx)
    movl    %esi, PCB_ESI(%edx)
    movl    %edi, PCB_EDI(%edx)
    movl    %gs, %eax
    movl    %eax, PCB_GS(%edx)
    xorl    %eax, %eax
    ret

    .globl pcb_resume
pcb_resume:
    movl    4(%esp), %edx
    movl    PCB_EBX(%edx), %ebx
    movl    PCB_ESP(%edx), %esp
    movl    PCB_EBP(%edx), %ebp
    movl    PCB_ESI(%edx), %esi
    movl    PCB_EDI(%edx), %edi
    /* A bad selector a debugger set faults here: trap clears the saved gs, posts SIGBUS
     * and lets this load run again, from memory. */
    .globl  cpu_switch_load_gs
cpu_switch_load_gs:
    movw    PCB_GS(%edx), %gs
    movl    PCB_EIP(%edx), %eax
    movl    %eax, (%esp)            /* the saved return slot */
    movl    $1, %eax
    ret

/* Entered by pcb_resume with the stack pointer at the child's user frame. */
    .globl fork_trampoline
fork_trampoline:
    sti
    call    fork_spl0
    pushl   %esp                    /* the child's frame, for fork_return */
    pushl   %ebx
    call    *%esi
    addl    $8, %esp
    pushl   $0                      /* level to restore */
    subl    $4, %esp                /* filler */
    movb    $1, intr_nesting_level
    jmp     doreti
