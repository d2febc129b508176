/* Temporary handlers for the invalid-opcode and general-protection vectors while a
 * model-specific register that may not exist is touched: they leave a marker in msr_fault
 * and step over the two-byte rdmsr/wrmsr. */
    .text
    .globl Xmsr_ud, Xmsr_gp, rdmsr_probe, wrmsr_probe
Xmsr_ud:
    movl    $1, msr_fault
    addl    $2, (%esp)
    iret
Xmsr_gp:
    addl    $4, %esp                /* error code */
    movl    $2, msr_fault
    addl    $2, (%esp)
    iret

/* rdmsr_probe(msr, &value): the instruction must be exactly the two bytes skipped above. */
rdmsr_probe:
    movl    4(%esp), %ecx
    xorl    %eax, %eax
    xorl    %edx, %edx
    rdmsr
    movl    8(%esp), %ecx
    movl    %eax, (%ecx)
    movl    %edx, 4(%ecx)
    ret

/* wrmsr_probe(msr, low, high) */
wrmsr_probe:
    movl    4(%esp), %ecx
    movl    8(%esp), %eax
    movl    12(%esp), %edx
    wrmsr
    ret

    .data
    .globl msr_fault
msr_fault:  .long 0
