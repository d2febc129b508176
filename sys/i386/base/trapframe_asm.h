/* Building and tearing down the trap frame of frame.h, shared by the entry stubs. Every
 * entry clears the direction flag: the interrupted code may have left it set (std is not a
 * privileged instruction), and the kernel's block copies and fills would then run backwards;
 * the frame keeps the user's flags for the return. */
#pragma once

/* Interrupt frames being unwound at which a new interrupt waits for an outer doreti instead
 * of nesting (the stubs' bound on the kernel stack an interrupt burst can take). */
#define INTR_NESTING_MAX 3

#ifdef __ASSEMBLER__

#define TRAPFRAME_ENTER             \
    cld;                            \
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

#endif
