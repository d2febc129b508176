/* Program start: the stack holds argc, the argument vector and its null, the environment
 * vector and its null. main's result is the exit status. */
    .text
    .globl _start
_start:
    xorl    %ebp, %ebp
    movl    (%esp), %eax            /* argc */
    leal    4(%esp), %edx           /* argv */
    leal    4(%edx, %eax, 4), %ecx  /* envp: past argv's null */
    andl    $~15, %esp
    pushl   %ecx
    pushl   %edx
    pushl   %eax
    call    main
    pushl   %eax
    call    exit
1:  hlt
    jmp     1b
