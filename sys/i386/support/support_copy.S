/* Copies between kernel and user memory that survive a bad user address: each routine arms
 * the current pcb's fault-recovery address, which the page-fault and protection-fault paths
 * resume at, and returns EFAULT from there. Never from interrupt handlers. */

#include "i386/support/block_asm.h"

#define PCB_ONFAULT         236             /* pcb.h asserts the offset */
#define VM_MAXUSER_ADDRESS  0xbfc00000
#define EFAULT              14
#define ENAMETOOLONG        63
#define CURPCB              _ZN2rk6curpcbE  /* rk::curpcb */

#define ARM(label)                          \
    movl    CURPCB, %eax;                   \
    movl    $label, PCB_ONFAULT(%eax)

#define DISARM                              \
    movl    CURPCB, %edx;                   \
    movl    $0, PCB_ONFAULT(%edx)

    .text
/* generic_copyin(user source, kernel destination, length) and generic_copyout(kernel source,
 * user destination, length): 0 or EFAULT. */
#define COPY_ENTRY(name, user)              \
    .globl name;                            \
name:                                       \
    pushl   %esi;                           \
    pushl   %edi;                           \
    ARM(copy_fault);                        \
    movl    12(%esp), %esi;                 \
    movl    16(%esp), %edi;                 \
    movl    20(%esp), %ecx;                 \
    movl    user, %edx                      /* the user range */

COPY_ENTRY(generic_copyin, %esi)
    jmp     copy_check
COPY_ENTRY(generic_copyout, %edi)
copy_check:
    testl   %ecx, %ecx
    jz      copy_done
    addl    %ecx, %edx
    jc      copy_fault
    cmpl    $VM_MAXUSER_ADDRESS, %edx
    ja      copy_fault
    cld
    COPY_UP
copy_done:
    popl    %edi
    popl    %esi
    DISARM
    xorl    %eax, %eax
    ret
copy_fault:
    popl    %edi
    popl    %esi
    DISARM
    movl    $EFAULT, %eax
    ret

/* copyinstr_md(user source, kernel destination, maximum, out length or null): bytes up to
 * and including the NUL; 0, EFAULT or ENAMETOOLONG. */
    .globl copyinstr_md
copyinstr_md:
    pushl   %esi
    pushl   %edi
    ARM(cpystr_fault)
    movl    12(%esp), %esi
    movl    16(%esp), %edi
    movl    20(%esp), %edx                  /* maximum */
    movl    $VM_MAXUSER_ADDRESS, %eax
    subl    %esi, %eax
    jbe     cpystr_fault_nolen
    cmpl    %edx, %eax                      /* no further than the top of user space */
    jae     1f
    movl    %eax, %edx
1:  movl    %edx, %ecx                      /* bytes left */
    cld
2:  testl   %ecx, %ecx
    jz      3f
    lodsb
    stosb
    decl    %ecx                            /* after the copy: a faulting byte is not counted */
    testb   %al, %al
    jnz     2b
    xorl    %eax, %eax                      /* the NUL is copied */
    jmp     cpystr_out
3:  movl    $ENAMETOOLONG, %eax
    cmpl    $VM_MAXUSER_ADDRESS, %esi
    jb      cpystr_out
cpystr_fault:
    movl    $EFAULT, %eax
cpystr_out:
    subl    %ecx, %edx                      /* copied = maximum - left */
    movl    24(%esp), %ecx
    testl   %ecx, %ecx
    jz      4f
    movl    %edx, (%ecx)
4:  popl    %edi
    popl    %esi
    pushl   %eax
    DISARM
    popl    %eax
    ret
cpystr_fault_nolen:
    xorl    %ecx, %ecx
    xorl    %edx, %edx
    jmp     cpystr_fault
