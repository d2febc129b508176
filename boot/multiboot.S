/* Multiboot (version 1) header and entry: the machine arrives here in protected mode,
 * paging off, with the magic in %eax and the multiboot information in %ebx. */
    .section .multiboot, "a"
    .align 4
    .long 0x1badb002            /* magic */
    .long 0x00000003            /* page-aligned modules, memory information */
    .long -(0x1badb002 + 0x00000003)

    .section .text.multiboot, "ax"
    .globl multiboot_entry
multiboot_entry:
    cli
    cld
    movl $multiboot_stack_top, %esp
    pushl $0
    popfl
    pushl %ebx                  /* multiboot information */
    pushl %eax                  /* magic */
    call multiboot_main         /* does not return */
1:  hlt
    jmp 1b

/* Loads the loader's flat GDT and reloads every segment register. */
    .globl multiboot_load_gdt
multiboot_load_gdt:
    lgdt multiboot_gdt_desc
    movl $0x10, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl %eax, %ss
    ljmp $0x08, $1f
1:  ret

/* Calls the kernel entry like a function: btext(howto, bootdev, 0, 0, 0, bootinfo). */
    .globl multiboot_call_btext
multiboot_call_btext:
    pushl %ebp
    movl %esp, %ebp
    pushl 20(%ebp)              /* bootinfo */
    pushl $0                    /* fifth word: not an old network loader */
    pushl $0
    pushl $0
    pushl 16(%ebp)              /* boot device */
    pushl 12(%ebp)              /* boot flags */
    call *8(%ebp)               /* physical address of btext */
    leave
    ret

    .section .rodata.multiboot, "a"
    .align 8
multiboot_gdt:
    .quad 0
    .quad 0x00cf9a000000ffff    /* 0x08: flat code */
    .quad 0x00cf92000000ffff    /* 0x10: flat data */
multiboot_gdt_desc:
    .word 3 * 8 - 1
    .long multiboot_gdt

    .section .bss.multiboot, "aw", @nobits
    .align 16
    .space 8192
multiboot_stack_top:
