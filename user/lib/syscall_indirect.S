/* The indirect system calls and the error path every stub shares. */
#include "syscall_stub.h"

    .text
SYSCALL_STUB(syscall, 0)            /* syscall(number, ...) */
SYSCALL_STUB(__syscall, 198)        /* __syscall(64-bit number, ...) */

/* A failed call: errno takes the error number, the call returns -1 (both halves). */
    .globl __cerror
__cerror:
    movl    %eax, errno
    movl    $-1, %eax
    movl    $-1, %edx
    ret
