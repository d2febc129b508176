/* bios32(regs, offset, selector): a 32-bit far call into the BIOS through bioscall_vector,
 * with the registers loaded from the block and stored back; returns the carry flag. */

    .data
    .p2align 2
    .globl bioscall_vector
bioscall_vector:
    .long   0                       /* offset */
    .word   0                       /* selector */

    .text
    .globl bios32
bios32:
    pushl   %ebp
    movl    %esp, %ebp
    pushl   %ebx
    pushl   %esi
    pushl   %edi
    movl    12(%ebp), %eax
    movl    %eax, bioscall_vector
    movl    16(%ebp), %eax
    movw    %ax, bioscall_vector+4
    movl    8(%ebp), %eax
    pushl   %eax                    /* the block, for afterwards */
    movl    4(%eax), %ebx
    movl    8(%eax), %ecx
    movl    12(%eax), %edx
    movl    16(%eax), %esi
    movl    20(%eax), %edi
    movl    0(%eax), %eax
    lcall   *bioscall_vector
    pushfl
    pushl   %eax
    movl    8(%esp), %eax
    movl    %ebx, 4(%eax)
    movl    %ecx, 8(%eax)
    movl    %edx, 12(%eax)
    movl    %esi, 16(%eax)
    movl    %edi, 20(%eax)
    popl    %ebx
    movl    %ebx, 0(%eax)
    popl    %eax
    andl    $1, %eax
    addl    $4, %esp
    popl    %edi
    popl    %esi
    popl    %ebx
    popl    %ebp
    ret
