/* Building and tearing down the trap frame of frame.h, shared by the entry stubs. */
#pragma once

#define TRAPFRAME_ENTER             \
    pushal;                         \
    pushl   %ds;                    \
    pushl   %es;                    \
    pushl   %fs;                    \
    movl    $0x10, %eax;            \
    movl    %eax, %ds;              \
    movl    %eax, %es;              \
    movl    $0x18, %eax;            \
    movl    %eax, %fs

#define TRAPFRAME_LEAVE             \
    popl    %fs;                    \
    popl    %es;                    \
    popl    %ds;                    \
    popal;                          \
    addl    $8, %esp;               \
    iret
