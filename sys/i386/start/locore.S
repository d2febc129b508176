/* Kernel entry from the loader: record the hand-over, classify the CPU, build the bootstrap
 * page tables, turn paging on and continue at the linked address in begin. Until paging is
 * on, every kernel address is used through R(): physical = virtual - KERNBASE. */
#include "i386/pmap/pmap_const.h"
#define R(x)        ((x) - KERNBASE)
#define RB_BOOTINFO 0x80000000
#define BI_SIZE_MAX 84

    .data
    .p2align 2
    .globl bootdev, kernelname, bootinfo, cpu, cpu_id, cpu_high, cpu_feature, cpu_vendor
    .globl KERNend, physfree, KPTphys, IdlePTD, p0upa, proc0paddr
    .globl vm86phystk, vm86pa, vm86paddr, szsigcode, szosigcode
bootdev:        .long 0
cpu:            .long 0
cpu_id:         .long 0
cpu_high:       .long 0
cpu_feature:    .long 0
KERNend:        .long 0
physfree:       .long 0
KPTphys:        .long 0
IdlePTD:        .long 0
p0upa:          .long 0
proc0paddr:     .long 0
vm86phystk:     .long 0
vm86pa:         .long 0
vm86paddr:      .long 0
szsigcode:      .long 80
szosigcode:     .long 48
cpu_vendor:     .space 20
bootinfo:       .space BI_SIZE_MAX
kernelname:     .space 1024
    /* the temporary boot stack; later the idle loop's stack */
    .p2align 4
    .globl tmpstk
    .space 8192
tmpstk:

    .text
    .globl btext
btext:
    movw    $0x1234, 0x472          /* BIOS warm-boot flag */
    pushl   $0
    popfl
    movl    %ds, %eax
    movl    %eax, %fs
    movl    %eax, %gs

    /* recover the hand-over */
    cmpl    $0, 0(%esp)
    je      olddiskboot
    cmpl    $0, 20(%esp)            /* older network loaders pass a fifth word */
    jne     netboot_halt
    movl    24(%esp), %ebx          /* physical address of the boot information */
    cmpl    $1, 0(%ebx)
    je      1f
    movl    $1, %eax                /* unknown version: back to the loader */
    ret
1:
    /* the kernel name, with a leading '/' */
    movl    4(%ebx), %esi
    testl   %esi, %esi
    jz      3f
    movl    $R(kernelname), %edi
    movl    $1023, %ecx
    cmpb    $'/', (%esi)
    je      2f
    movb    $'/', (%edi)
    incl    %edi
    decl    %ecx
2:  movb    (%esi), %al
    movb    %al, (%edi)
    testb   %al, %al
    jz      3f
    incl    %esi
    incl    %edi
    decl    %ecx
    jnz     2b
    movb    $0, (%edi)
3:
    /* the record: 12 bytes unless the loader vouches for its size */
    movl    $12, %ecx
    testl   $RB_BOOTINFO, 4(%esp)
    jz      4f
    movl    48(%ebx), %ecx
    cmpl    $BI_SIZE_MAX, %ecx
    jbe     4f
    movl    $BI_SIZE_MAX, %ecx
4:  movl    %ebx, %esi
    movl    $R(bootinfo), %edi
    cld
    rep movsb
olddiskboot:
    movl    4(%esp), %eax
    movl    %eax, R(boothowto)
    movl    8(%esp), %eax
    movl    %eax, R(bootdev)

    movl    $R(tmpstk), %esp
    call    identify_cpu

    /* clear the uninitialised data */
    movl    $R(__bss_start), %edi
    movl    $R(end), %ecx
    subl    %edi, %ecx
    xorl    %eax, %eax
    cld
    rep stosb

    call    create_pagetables

    testl   $CPUID_PGE, R(cpu_feature)
    jz      5f
    movl    %cr4, %eax
    orl     $CR4_PGE, %eax
    movl    %eax, %cr4
5:  testl   $CPUID_VME, R(cpu_feature)
    jz      6f
    movl    %cr4, %eax
    orl     $CR4_VME, %eax
    movl    %eax, %cr4
6:  movl    R(IdlePTD), %eax
    movl    %eax, %cr3
    movl    %cr0, %eax
    orl     $0x80000001, %eax
    movl    %eax, %cr0
    pushl   $begin                  /* continue at the linked address */
    ret

netboot_halt:
    hlt
    jmp     netboot_halt

/* CPU class: 386 (no alignment-check flag), 486 (no ID flag), else by CPUID family. */
identify_cpu:
    pushfl
    popl    %eax
    movl    %eax, %ecx
    xorl    $0x40000, %eax
    pushl   %eax
    popfl
    pushfl
    popl    %eax
    xorl    %ecx, %eax
    pushl   %ecx
    popfl
    testl   $0x40000, %eax
    jnz     try486
    /* a 386; a division that sets the zero flag marks a NexGen part */
    movl    $2, R(cpu)
    movl    $0x5555, %eax
    xorl    %edx, %edx
    movl    $2, %ecx
    clc
    divl    %ecx
    jnz     1f
    movl    $12, R(cpu)
    movl    $0x4778654e, R(cpu_vendor)      /* "NexGenDriven" */
    movl    $0x72446e65, R(cpu_vendor+4)
    movl    $0x6e657669, R(cpu_vendor+8)
    movb    $0, R(cpu_vendor+12)
1:  ret
try486:
    movl    %ecx, %eax
    xorl    $0x200000, %eax
    pushl   %eax
    popfl
    pushfl
    popl    %eax
    xorl    %ecx, %eax
    pushl   %ecx
    popfl
    testl   $0x200000, %eax
    jnz     trycpuid
    movl    $4, R(cpu)
    /* a division that leaves the carry flag clear marks a Cyrix part */
    movl    $0x5555, %eax
    xorl    %edx, %edx
    movl    $2, %ecx
    stc
    divl    %ecx
    jc      1f
    movl    $0x69727943, R(cpu_vendor)      /* "CyrixInstead" */
    movl    $0x736e4978, R(cpu_vendor+4)
    movl    $0x64616574, R(cpu_vendor+8)
    movb    $0, R(cpu_vendor+12)
1:  ret
trycpuid:
    xorl    %eax, %eax
    cpuid
    movl    %eax, R(cpu_high)
    movl    %ebx, R(cpu_vendor)
    movl    %edx, R(cpu_vendor+4)
    movl    %ecx, R(cpu_vendor+8)
    movb    $0, R(cpu_vendor+12)
    movl    $1, %eax
    cpuid
    movl    %eax, R(cpu_id)
    movl    %edx, R(cpu_feature)
    shrl    $8, %eax
    andl    $15, %eax
    movl    $4, R(cpu)
    cmpl    $5, %eax
    jb      1f
    movl    $5, R(cpu)
    je      1f
    movl    $7, R(cpu)
1:  ret

/* fillkpt: %eax = first physical address with bits, %ebx = table, %ecx = page count;
 * entries from index (%eax >> 12) of the table at %ebx */
fillkpt:
    testl   %ecx, %ecx
    jz      2f
    movl    %eax, %edx
    shrl    $12, %edx
1:  movl    %eax, (%ebx, %edx, 4)
    addl    $PAGE_SIZE, %eax
    incl    %edx
    decl    %ecx
    jnz     1b
2:  ret

create_pagetables:
    movl    $R(end), %esi
    movl    R(bootinfo+68), %eax    /* symbol table end */
    testl   %eax, %eax
    jz      1f
    movl    %eax, %esi
    addl    $KERNBASE, R(bootinfo+64)
    addl    $KERNBASE, R(bootinfo+68)
1:  movl    R(bootinfo+72), %eax    /* everything the loader placed */
    testl   %eax, %eax
    jz      2f
    movl    %eax, %esi
2:  addl    $PAGE_SIZE-1, %esi
    andl    $~(PAGE_SIZE-1), %esi
    movl    %esi, R(KERNend)

    /* allocate and zero the bootstrap areas */
    movl    %esi, R(KPTphys)
    addl    $NKPT*PAGE_SIZE, %esi
    movl    %esi, R(IdlePTD)
    addl    $PAGE_SIZE, %esi
    movl    %esi, R(p0upa)
    addl    $UPAGES*PAGE_SIZE, %esi
    movl    %esi, R(vm86phystk)
    addl    $PAGE_SIZE, %esi
    movl    %esi, R(vm86pa)
    addl    $3*PAGE_SIZE, %esi
    movl    %esi, R(physfree)
    movl    R(KPTphys), %edi
    movl    %esi, %ecx
    subl    %edi, %ecx
    xorl    %eax, %eax
    cld
    rep stosb
    movl    R(p0upa), %eax
    addl    $KERNBASE, %eax
    movl    %eax, R(proc0paddr)
    movl    R(vm86pa), %eax
    addl    $KERNBASE, %eax
    movl    %eax, R(vm86paddr)

    /* global bit for kernel pages when the CPU has it */
    xorl    %edi, %edi
    testl   $CPUID_PGE, R(cpu_feature)
    jz      3f
    movl    $PG_G, %edi
3:
    /* text read-only: pages 0 up to the end of text */
    movl    R(KPTphys), %ebx
    movl    $R(etext), %ecx
    addl    $PAGE_SIZE-1, %ecx
    shrl    $12, %ecx
    movl    $PG_V, %eax
    orl     %edi, %eax
    call    fillkpt
    /* data and everything the loader placed: read/write up to KERNend */
    movl    $R(etext), %eax
    addl    $PAGE_SIZE-1, %eax
    andl    $~(PAGE_SIZE-1), %eax
    movl    R(KERNend), %ecx
    subl    %eax, %ecx
    shrl    $12, %ecx
    orl     $PG_V|PG_RW, %eax
    orl     %edi, %eax
    call    fillkpt
    /* the page directory page */
    movl    R(IdlePTD), %eax
    movl    $1, %ecx
    orl     $PG_V|PG_RW, %eax
    call    fillkpt
    /* process 0's u-area */
    movl    R(p0upa), %eax
    movl    $UPAGES, %ecx
    orl     $PG_V|PG_RW, %eax
    call    fillkpt
    /* the ISA hole */
    movl    $0xa0000|PG_V|PG_RW, %eax
    movl    $0x60, %ecx
    call    fillkpt
    /* vm86 stack page and vm86 area */
    movl    R(vm86phystk), %eax
    movl    $4, %ecx
    orl     $PG_V|PG_RW, %eax
    call    fillkpt
    /* vm86 page table: page 0 and the ISA hole, user-accessible */
    movl    R(vm86pa), %ebx
    movl    $PG_V|PG_RW|PG_U, %eax
    movl    $1, %ecx
    call    fillkpt
    movl    $0xa0000|PG_V|PG_RW|PG_U, %eax
    movl    $0x60, %ecx
    call    fillkpt
    /* directory: identity double map of the low 120 MB, the kernel at KERNBASE, and the
     * directory itself as the recursive slot */
    movl    R(IdlePTD), %ebx
    movl    R(KPTphys), %eax
    orl     $PG_V|PG_RW, %eax
    xorl    %edx, %edx
4:  movl    %eax, (%ebx, %edx, 4)
    movl    %eax, KPTDI*4(%ebx, %edx, 4)
    addl    $PAGE_SIZE, %eax
    incl    %edx
    cmpl    $NKPT, %edx
    jb      4b
    movl    R(IdlePTD), %eax
    orl     $PG_V|PG_RW, %eax
    movl    %eax, PTDPTDI*4(%ebx)
    ret

/* At the linked address, on process 0's u-area stack. */
begin:
    movl    proc0paddr, %eax
    leal    UPAGES*PAGE_SIZE(%eax), %esp
    xorl    %ebp, %ebp
    pushl   physfree
    call    init386
    addl    $4, %esp

    /* process 0's initial user-mode frame: an extra word, then ss, esp, eflags, cs, eip */
    pushl   $0
    pushl   _udatasel
    pushl   $0
    pushl   $0x202
    pushl   _ucodesel
    pushl   $0
    subl    $13*4, %esp
    pushl   %esp
    call    mi_startup
1:  hlt
    jmp     1b
