/* The FPU instructions the kernel uses: it is otherwise built without floating point, so
 * every x87 instruction lives here. */

    .text
    .globl npx_fninit, npx_fnsave, npx_frstor, npx_fnstsw, npx_fnstcw, npx_fldcw
    .globl npx_fnclex, npx_fnop, npx_divide_by_zero
npx_fninit:
    fninit
    ret
npx_fnsave:                         /* (area): also reinitialises the FPU */
    movl    4(%esp), %eax
    fnsave  (%eax)
    ret
npx_frstor:                         /* (area) */
    movl    4(%esp), %eax
    frstor  (%eax)
    ret
npx_fnstsw:                         /* (&status) */
    movl    4(%esp), %eax
    fnstsw  (%eax)
    ret
npx_fnstcw:                         /* (&control) */
    movl    4(%esp), %eax
    fnstcw  (%eax)
    ret
npx_fldcw:                          /* (&control) */
    movl    4(%esp), %eax
    fldcw   (%eax)
    ret
npx_fnclex:
    fnclex
    ret
npx_fnop:
    fnop
    ret
/* 1 / 0 with the zero-divide exception unmasked; the no-op delivers it. */
npx_divide_by_zero:
    fldz
    fld1
    fdiv    %st(1), %st
    fnop
    fninit
    ret

/* Probe-time handlers: count what arrived and clear the FPU error. */
    .globl npx_probetrap, npx_probeintr
npx_probetrap:
    incl    npx_traps_while_probing
    fnclex
    iret
npx_probeintr:
    incl    npx_intrs_while_probing
    pushl   %eax
    movb    $0x20, %al              /* end of interrupt on both controllers */
    outb    %al, $0xa0
    outb    %al, $0x20
    xorl    %eax, %eax
    outb    %al, $0xf0              /* clear the FPU busy latch */
    fnclex
    popl    %eax
    iret

/* FPU block routines. Whatever the FPU holds (a process's live state or nothing) is saved on
 * the stack and put back, and CR0 with its TS bit is restored, so the FPU's owner never sees
 * the kernel's use. npx_kernel_busy keeps an interrupt handler that zeroes or copies while a
 * routine runs on the integer path. */
#define NPX_SAVE_SIZE   108
#define BZERO_MIN       256
#define BCOPY_MIN       1024

#define FPU_ENTER(fallback)                 \
    btsl    $0, npx_kernel_busy;            \
    jc      fallback;                       \
    pushl   %ebx;                           \
    pushl   %esi;                           \
    pushl   %edi;                           \
    movl    %cr0, %ebx;                     \
    clts;                                   \
    subl    $NPX_SAVE_SIZE, %esp;           \
    fnsave  (%esp)

#define FPU_LEAVE                           \
    frstor  (%esp);                         \
    addl    $NPX_SAVE_SIZE, %esp;           \
    movl    %ebx, %cr0;                     \
    movl    $0, npx_kernel_busy

#define ARG(n)  (NPX_SAVE_SIZE + 12 + 4 * (n))(%esp)

/* i586_bzero(buf, len): 8-byte stores of +0.0 in 64-byte steps. */
    .globl i586_bzero
i586_bzero:
    cmpl    $BZERO_MIN, 8(%esp)
    jb      generic_bzero
    FPU_ENTER(generic_bzero)
    movl    ARG(1), %edi
    movl    ARG(2), %ecx
    xorl    %eax, %eax
    cld
    movl    %edi, %edx              /* align the destination to 8 */
    negl    %edx
    andl    $7, %edx
    subl    %edx, %ecx
    xchgl   %edx, %ecx
    rep stosb
    movl    %edx, %ecx
    fldz
1:  cmpl    $64, %ecx
    jb      2f
    fstl    0(%edi)
    fstl    8(%edi)
    fstl    16(%edi)
    fstl    24(%edi)
    fstl    32(%edi)
    fstl    40(%edi)
    fstl    48(%edi)
    fstl    56(%edi)
    addl    $64, %edi
    subl    $64, %ecx
    jmp     1b
2:  fstp    %st(0)
    FPU_LEAVE
    rep stosb                       /* the last 0-63 bytes */
    popl    %edi
    popl    %esi
    popl    %ebx
    ret

/* i586_bcopy(src, dst, len): 64-bit integer loads and stores through the FPU stack, eight at a
 * time. A destination overlapping above the source needs a backward copy: the integer one. */
    .globl i586_bcopy
i586_bcopy:
    movl    12(%esp), %ecx
    cmpl    $BCOPY_MIN, %ecx
    jb      generic_bcopy
    movl    8(%esp), %eax
    subl    4(%esp), %eax
    cmpl    %ecx, %eax
    jb      generic_bcopy
    FPU_ENTER(generic_bcopy)
    movl    ARG(1), %esi
    movl    ARG(2), %edi
    movl    ARG(3), %ecx
    cld
1:  cmpl    $64, %ecx
    jb      2f
    fildq   0(%esi)
    fildq   8(%esi)
    fildq   16(%esi)
    fildq   24(%esi)
    fildq   32(%esi)
    fildq   40(%esi)
    fildq   48(%esi)
    fildq   56(%esi)
    fistpq  56(%edi)
    fistpq  48(%edi)
    fistpq  40(%edi)
    fistpq  32(%edi)
    fistpq  24(%edi)
    fistpq  16(%edi)
    fistpq  8(%edi)
    fistpq  0(%edi)
    addl    $64, %esi
    addl    $64, %edi
    subl    $64, %ecx
    jmp     1b
2:  FPU_LEAVE
    rep movsb                       /* the last 0-63 bytes */
    popl    %edi
    popl    %esi
    popl    %ebx
    ret

    .data
    .globl npx_traps_while_probing, npx_intrs_while_probing, npx_kernel_busy
npx_traps_while_probing:    .long 0
npx_intrs_while_probing:    .long 0
npx_kernel_busy:            .long 0
