/* bios32(regs, offset, selector): a 32-bit far call into the BIOS through bioscall_vector,
 * with the registers loaded from the block and stored back; returns the carry flag. */

#include "i386/bios/firmware_call.h"

/* The register block {eax, ebx, ecx, edx, esi, edi} at %eax: load all, or store all but eax. */
.macro LOAD_REGS
    movl    4(%eax), %ebx
    movl    8(%eax), %ecx
    movl    12(%eax), %edx
    movl    16(%eax), %esi
    movl    20(%eax), %edi
    movl    0(%eax), %eax
.endm
.macro STORE_REGS_BUT_EAX
    movl    %ebx, 4(%eax)
    movl    %ecx, 8(%eax)
    movl    %edx, 12(%eax)
    movl    %esi, 16(%eax)
    movl    %edi, 20(%eax)
.endm

    .data
    .p2align 2
    .globl bioscall_vector
bioscall_vector:
    .long   0                       /* offset */
    .word   0                       /* selector */

    .text
    .globl bios32
bios32:
    FIRMWARE_CALL_SAVE
    movl    12(%ebp), %eax
    movl    %eax, bioscall_vector
    movl    16(%ebp), %eax
    movw    %ax, bioscall_vector+4
    movl    8(%ebp), %eax
    pushl   %eax                    /* the block, for afterwards */
    LOAD_REGS
    lcall   *bioscall_vector
    pushfl
    pushl   %eax
    movl    8(%esp), %eax
    STORE_REGS_BUT_EAX
    popl    %ebx
    movl    %ebx, 0(%eax)
    popl    %eax
    andl    $1, %eax
    addl    $4, %esp
    FIRMWARE_CALL_RESTORE
    ret

/* bios16_call(regs, stack): a 16-bit protected-mode call. Switches to the argument stack the
 * caller built in page 0, enters the 32-bit BIOS code segment (based at the stub's page) at
 * bios16_stub, which far-calls the 16-bit BIOS entry; the BIOS returns there, and the stub
 * jumps back to the kernel code segment. Returns the carry flag. */
    .data
    .p2align 2
bios16_kstack:  .long 0
bios16_regs:    .long 0
bios16_eax:     .long 0
bios16_flags:   .long 0
bios16_vector:  .word 0, 0              /* the 16:16 form of bioscall_vector */

    .text
    .globl bios16_call
bios16_call:
    FIRMWARE_CALL_SAVE
    pushl   %ds
    pushl   %es
    movl    %esp, bios16_kstack
    movl    bioscall_vector, %eax
    movw    %ax, bios16_vector
    movw    bioscall_vector+4, %ax
    movw    %ax, bios16_vector+2
    movl    8(%ebp), %eax
    movl    %eax, bios16_regs
    movl    12(%ebp), %esp          /* the argument stack in page 0 */
    pushl   $0x50                   /* BIOS 32-bit code */
    movl    $bios16_stub, %ecx
    andl    $0xfff, %ecx
    pushl   %ecx
    LOAD_REGS
    lret

    .p2align 4
    .globl bios16_stub
bios16_stub:
    .byte   0x66                    /* a 16-bit far call: the BIOS returns with a 16-bit retf */
    lcall   *bios16_vector
    cli
    pushfl
    pushl   $0x10
    popl    %ds
    pushl   $0x10
    popl    %es
    movl    %eax, bios16_eax
    popl    %eax
    movl    %eax, bios16_flags
    ljmp    $0x08, $bios16_back

bios16_back:
    movl    bios16_regs, %eax
    STORE_REGS_BUT_EAX
    movl    bios16_eax, %ecx
    movl    %ecx, 0(%eax)
    movl    bios16_kstack, %esp
    popl    %es
    popl    %ds
    FIRMWARE_CALL_RESTORE
    movl    bios16_flags, %eax
    andl    $1, %eax
    ret
