/* Entry into and return from a kernel BIOS call in virtual-8086 mode.
 * vm86_bioscall(frame) saves the callee-saved registers, lets vm86_enter install the call's
 * address space and task, and irets into the call with the frame vm86_enter placed on the
 * call stack. The call ends in vm86_trap, which restores the kernel's state and jumps to
 * vm86_biosret with the result: back on the saved stack, return it to the caller. */

#include "i386/bios/firmware_call.h"

    .data
    .p2align 2
vm86_kstack:    .long 0

    .text
    .globl vm86_bioscall
vm86_bioscall:
    FIRMWARE_CALL_SAVE
    pushl   8(%ebp)                 /* the caller's frame */
    movl    %esp, vm86_kstack
    call    vm86_enter              /* %eax = the frame on the call stack */
    cli
    movl    %eax, %esp
    popl    %fs
    popl    %es
    popl    %ds
    popal
    addl    $8, %esp                /* trap number and error code */
    iret

    .globl vm86_biosret
vm86_biosret:
    movl    4(%esp), %eax
    movl    vm86_kstack, %esp
    addl    $4, %esp
    FIRMWARE_CALL_RESTORE
    ret
