/* The kernel's block routines, a 32-bit word at a time: memcpy, memmove and memset (the compiler
 * calls them for structure copies too), and the page zero of the 686 class. The direction flag
 * is clear on entry and on return. */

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
    movl    %edi, %eax
    movl    %ecx, %edx
    shrl    $2, %ecx
    rep movsl
    movl    %edx, %ecx
    andl    $3, %ecx
    rep movsb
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
    movl    %ecx, %edx
    shrl    $2, %ecx
    rep stosl
    movl    %edx, %ecx
    andl    $3, %ecx
    rep stosb
    movl    8(%esp), %eax
    popl    %edi
    ret

/* i686_pagezero(page): stores only from the first non-zero word of each 64-byte line to the
 * line's end, so lines that are already zero are read and never dirtied. */
    .globl i686_pagezero
i686_pagezero:
    pushl   %edi
    pushl   %ebx
    movl    12(%esp), %edi
    leal    4096(%edi), %ebx
    xorl    %eax, %eax
1:  movl    $16, %ecx
    repe scasl
    je      2f                              /* the whole line was zero */
    subl    $4, %edi                        /* back to the non-zero word */
    incl    %ecx
    rep stosl
2:  cmpl    %ebx, %edi
    jb      1b
    popl    %ebx
    popl    %edi
    ret
