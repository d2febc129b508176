// vfork and rfork for a child that shares the caller's stack: the return address is kept in a
// register across the call, as the child's calls overwrite the slot before the parent returns.
#pragma once

extern "C" int shared_vfork();
extern "C" int shared_rfork(int flags);
asm(R"(
    .text
    .globl shared_vfork
shared_vfork:
    movl    $66, %eax
    movl    (%esp), %ecx
    int     $0x80
    movl    %ecx, (%esp)
    jc      __cerror
    ret
    .globl shared_rfork
shared_rfork:
    movl    $251, %eax
    movl    (%esp), %ecx
    int     $0x80
    movl    %ecx, (%esp)
    jc      __cerror
    ret
)");
