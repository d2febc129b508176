/* The reference of the boot benchmark (tools/bench-boot): a multiboot kernel that does nothing
 * but print the time stamp counter on the first serial port and end QEMU. */
    .section .multiboot, "a"
    .align 4
    .long 0x1badb002
    .long 0
    .long -0x1badb002

    .text
    .globl _start
_start:
    rdtsc
    movl %edx, %ebx
    movl %eax, %ebp
    movl $prefix, %esi
1:  movb (%esi), %al
    testb %al, %al
    jz 2f
    call putc
    incl %esi
    jmp 1b
2:  movl %ebx, %edi
    call puthex
    movl %ebp, %edi
    call puthex
    movb $'\n', %al
    call putc
    movw $0xf4, %dx
    xorl %eax, %eax
    outl %eax, %dx
3:  hlt
    jmp 3b

/* Eight hex digits of %edi. */
puthex:
    movl $8, %ecx
1:  roll $4, %edi
    movl %edi, %eax
    andl $15, %eax
    movb digits(%eax), %al
    pushl %ecx
    call putc
    popl %ecx
    loop 1b
    ret

/* %al to COM1 once its transmitter is free. */
putc:
    movb %al, %ah
    movw $0x3fd, %dx
1:  inb %dx, %al
    testb $0x20, %al
    jz 1b
    movw $0x3f8, %dx
    movb %ah, %al
    outb %al, %dx
    ret

    .section .rodata
prefix: .asciz "boot: tsc "
digits: .ascii "0123456789abcdef"
