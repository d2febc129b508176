/* One system call: number in eax, arguments where the caller left them on the stack,
 * int 0x80; the kernel sets the carry flag and puts the error number in eax on failure. */
#pragma once

#define SYSCALL_STUB(name, num)     \
    .globl name;                    \
    .type name, @function;          \
name:                               \
    movl    $num, %eax;             \
    int     $0x80;                  \
    jc      __cerror;               \
    ret
