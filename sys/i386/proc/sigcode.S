/* The signal trampoline, copied by exec to just below the argument block. A handler returns
 * into it; it calls sigreturn with the context of the frame the handler ran on. The old form
 * (the last 48 bytes) marks its context so that sigreturn tells the two apart. */

#define PSL_VM          0x00020000
#define SYS_sigreturn   344
#define OSC_MAGIC       0x1d516
#define SC_GS           20      /* sigcontext: mask 16, on-stack 4, gs */
#define SC_EFLAGS       84      /* sigcontext: the frame at 24, eflags its 16th word */
#define OSC_EFLAGS      24
#define OSC_GS          68
#define OSC_TRAPNO      76

/* rk::sigcode and rk::sigcode_size (kern/sigcode.h) */
#define sigcode _ZN2rk7sigcodeE

    .text
    .globl sigcode, _osigcode
sigcode:
    call    *16(%esp)               /* handler(signal, code, context, address) */
    leal    20(%esp), %eax
    pushl   %eax                    /* the context: sigreturn's argument */
    testl   $PSL_VM, SC_EFLAGS(%eax)
    jne     1f
    movw    SC_GS(%eax), %gs
1:  movl    $SYS_sigreturn, %eax
    pushl   %eax                    /* in the place of a return address */
    int     $0x80
2:  jmp     2b

    .org    sigcode + 32
_osigcode:
    call    *16(%esp)
    leal    20(%esp), %eax
    pushl   %eax
    testl   $PSL_VM, OSC_EFLAGS(%eax)
    jne     1f
    movw    OSC_GS(%eax), %gs
1:  movl    $OSC_MAGIC, OSC_TRAPNO(%eax)
    movl    $SYS_sigreturn, %eax
    pushl   %eax
    int     $0x80
2:  jmp     2b
    .org    sigcode + 80

    .section .rodata
    .p2align 2
    .globl _ZN2rk12sigcode_sizeE
_ZN2rk12sigcode_sizeE:
    .long   80
