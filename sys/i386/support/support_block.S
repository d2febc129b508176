/* The kernel's block routines, a 32-bit word at a time: memcpy, memmove and memset (the compiler
 * calls them for structure copies too), and the page zero of the 686 class. The direction flag
 * is clear on entry and on return. */
#include "i386/support/block_asm.h"

    .text
/* memcpy(dst, src, len): dst. */
    .globl memcpy
memcpy:
    pushl   %esi
    pushl   %edi
    movl    12(%esp), %edi
    movl    16(%esp), %esi
    movl    20(%esp), %ecx
copy_up:
    COPY_UP
    movl    12(%esp), %eax
    popl    %edi
    popl    %esi
    ret

/* memmove(dst, src, len): dst; downwards only when the destination starts inside the source. */
    .globl memmove
memmove:
    pushl   %esi
    pushl   %edi
    movl    12(%esp), %edi
    movl    16(%esp), %esi
    movl    20(%esp), %ecx
    movl    %edi, %eax
    subl    %esi, %eax
    cmpl    %ecx, %eax
    jae     copy_up                         /* unsigned: also when dst is below src */
    movl    %ecx, %edx
    leal    -1(%esi,%ecx), %esi
    leal    -1(%edi,%ecx), %edi
    andl    $3, %ecx
    std
    rep movsb                               /* the odd tail bytes first */
    subl    $3, %esi
    subl    $3, %edi
    movl    %edx, %ecx
    shrl    $2, %ecx
    rep movsl
    cld
    movl    12(%esp), %eax
    popl    %edi
    popl    %esi
    ret

/* memset(dst, c, len): dst. */
    .globl memset
memset:
    pushl   %edi
    movl    8(%esp), %edi
    movzbl  12(%esp), %eax
    movl    16(%esp), %ecx
    imull   $0x01010101, %eax
    FILL_UP
    movl    8(%esp), %eax
    popl    %edi
    ret

/* i686_pagezero(page): stores only from the first non-zero word of each 64-byte line to the
 * line's end, so lines that are already zero are read and never dirtied. A line is tested as a
 * whole first (one emulator step for a clean line), then word by word to find where the chain of
 * stores is entered. */
    .globl i686_pagezero
i686_pagezero:
    pushl   %edi
    movl    8(%esp), %edi
    leal    4096(%edi), %edx
    xorl    %eax, %eax
1:  cmpl    %eax, (%edi)                    /* a dirty line mostly starts dirty */
    jne     .Lpz_from0
    movl    4(%edi), %ecx
    .irp    off, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60
    orl     \off(%edi), %ecx
    .endr
    jz      2f                              /* the whole line was zero */
    .irp    off, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56
    cmpl    %eax, \off(%edi)
    jne     .Lpz_from\off
    .endr
    .irp    off, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60
.Lpz_from\off:
    movl    %eax, \off(%edi)
    .endr
2:  addl    $64, %edi
    cmpl    %edx, %edi
    jb      1b
    popl    %edi
    ret
