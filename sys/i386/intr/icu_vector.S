/* Hardware-interrupt entry stubs, one normal and one fast per i8259 line, and the
 * software-interrupt instructions splz uses to run a pending line. */
#include "i386/base/trapframe_asm.h"

/* Normal stub: mask and acknowledge the line; if the level masks it, it stays pending and
 * masked; else run it at its mask and leave through doreti, which restores the level. */
#define INTR(n)                     \
    .globl Xintr##n;                \
Xintr##n:                           \
    pushl   $0;                     \
    pushl   $(0x20 + n);            \
    TRAPFRAME_ENTER;                \
    pushl   $n;                     \
    call    intr_entry;             \
    addl    $4, %esp;               \
    testl   %eax, %eax;             \
    jz      intr_held;              \
    movl    %esp, %esi;             \
    incb    intr_nesting_level;     \
    pushl   cpl;                    \
    pushl   $0;                     \
    pushl   %esi;                   \
    pushl   $n;                     \
    call    intr_run;               \
    addl    $8, %esp;               \
    jmp     doreti

/* Fast stub: the handler runs with interrupts disabled and the level unchanged. Work its
 * level no longer masks goes through doreti unless interrupts are already nested deeply. */
#define FASTINTR(n)                 \
    .globl Xfastintr##n;            \
Xfastintr##n:                       \
    pushl   $0;                     \
    pushl   $(0x20 + n);            \
    TRAPFRAME_ENTER;                \
    pushl   $n;                     \
    call    fastintr_run;           \
    addl    $4, %esp;               \
    jmp     fastintr_tail

#define SOFTINT(n)                  \
hwi_soft##n:                        \
    int     $(0x20 + n);            \
    ret

    .text
intr_held:
    TRAPFRAME_LEAVE

fastintr_tail:
    movl    cpl, %eax
    notl    %eax
    andl    ipending, %eax
    jz      intr_held
    cmpb    $INTR_NESTING_MAX, intr_nesting_level
    jae     intr_held
    incb    intr_nesting_level
    pushl   cpl                     /* the level doreti comes back to */
    pushl   $0
    movl    $0xffffffff, cpl
    sti
    jmp     doreti

INTR(0)
INTR(1)
INTR(2)
INTR(3)
INTR(4)
INTR(5)
INTR(6)
INTR(7)
INTR(8)
INTR(9)
INTR(10)
INTR(11)
INTR(12)
INTR(13)
INTR(14)
INTR(15)
FASTINTR(0)
FASTINTR(1)
FASTINTR(2)
FASTINTR(3)
FASTINTR(4)
FASTINTR(5)
FASTINTR(6)
FASTINTR(7)
FASTINTR(8)
FASTINTR(9)
FASTINTR(10)
FASTINTR(11)
FASTINTR(12)
FASTINTR(13)
FASTINTR(14)
FASTINTR(15)
SOFTINT(0)
SOFTINT(1)
SOFTINT(2)
SOFTINT(3)
SOFTINT(4)
SOFTINT(5)
SOFTINT(6)
SOFTINT(7)
SOFTINT(8)
SOFTINT(9)
SOFTINT(10)
SOFTINT(11)
SOFTINT(12)
SOFTINT(13)
SOFTINT(14)
SOFTINT(15)

    .section .rodata
    .align 4
    .globl intr_stubs, fastintr_stubs, hwi_soft
intr_stubs:
    .long Xintr0, Xintr1, Xintr2, Xintr3, Xintr4, Xintr5, Xintr6, Xintr7
    .long Xintr8, Xintr9, Xintr10, Xintr11, Xintr12, Xintr13, Xintr14, Xintr15
fastintr_stubs:
    .long Xfastintr0, Xfastintr1, Xfastintr2, Xfastintr3, Xfastintr4, Xfastintr5, Xfastintr6, Xfastintr7
    .long Xfastintr8, Xfastintr9, Xfastintr10, Xfastintr11, Xfastintr12, Xfastintr13, Xfastintr14, Xfastintr15
hwi_soft:
    .long hwi_soft0, hwi_soft1, hwi_soft2, hwi_soft3, hwi_soft4, hwi_soft5, hwi_soft6, hwi_soft7
    .long hwi_soft8, hwi_soft9, hwi_soft10, hwi_soft11, hwi_soft12, hwi_soft13, hwi_soft14, hwi_soft15
