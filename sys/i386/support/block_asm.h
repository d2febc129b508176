/* Block moves for the assembly routines. String instructions with a repeat prefix cost one
 * emulator step per element under QEMU's TCG, so large moves use unrolled 32-bit register moves;
 * on real processors these run at the speed of the cache as well. Ascending order and the
 * element sizes stay those of rep movsl followed by rep movsb, so a copy that faults part way
 * leaves exactly the words and bytes before the fault copied. The direction flag is clear. */

/* With bit n of %ecx set, n words from %esi to %edi, both advanced. */
.macro COPY_WORDS n
    testl   $\n, %ecx
    jz      1f
    .set    .Lcw_off, 0
    .rept   \n
    movl    .Lcw_off(%esi), %eax
    movl    %eax, .Lcw_off(%edi)
    .set    .Lcw_off, .Lcw_off + 4
    .endr
    addl    $4 * \n, %esi
    addl    $4 * \n, %edi
1:
.endm

/* With bit n of %ecx set, %eax over n words from %edi, advanced. */
.macro FILL_WORDS n
    testl   $\n, %ecx
    jz      1f
    .set    .Lfw_off, 0
    .rept   \n
    movl    %eax, .Lfw_off(%edi)
    .set    .Lfw_off, .Lfw_off + 4
    .endr
    addl    $4 * \n, %edi
1:
.endm

/* Copies %ecx bytes from %esi to %edi: whole words from the start, then 0-3 bytes. Clobbers
 * %eax, %ecx and %edx; %esi and %edi end past the copy. */
.macro COPY_UP
    movl    %ecx, %edx
    shrl    $2, %ecx                        /* words */
    andl    $3, %edx                        /* odd bytes */
    subl    $16, %ecx
    jb      .Lcu_tail\@
.Lcu_block\@:                               /* 64 bytes, a word loaded and stored in turn */
    .irp    off, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60
    movl    \off(%esi), %eax
    movl    %eax, \off(%edi)
    .endr
    addl    $64, %esi
    addl    $64, %edi
    subl    $16, %ecx
    jae     .Lcu_block\@
.Lcu_tail\@:                                /* 0-15 words left: 8, 4, 2, 1 */
    COPY_WORDS 8
    COPY_WORDS 4
    COPY_WORDS 2
    COPY_WORDS 1
    testl   %edx, %edx
    jz      .Lcu_done\@
.Lcu_byte\@:
    movb    (%esi), %al
    movb    %al, (%edi)
    incl    %esi
    incl    %edi
    decl    %edx
    jnz     .Lcu_byte\@
.Lcu_done\@:
.endm

/* Stores %eax (the byte repeated) over %ecx bytes from %edi: whole words, then 0-3 bytes.
 * Clobbers %ecx and %edx; %edi ends past the fill. */
.macro FILL_UP
    movl    %ecx, %edx
    shrl    $2, %ecx
    andl    $3, %edx
    subl    $16, %ecx
    jb      .Lfu_tail\@
.Lfu_block\@:
    .irp    off, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60
    movl    %eax, \off(%edi)
    .endr
    addl    $64, %edi
    subl    $16, %ecx
    jae     .Lfu_block\@
.Lfu_tail\@:                                /* 0-15 words left: 8, 4, 2, 1 */
    FILL_WORDS 8
    FILL_WORDS 4
    FILL_WORDS 2
    FILL_WORDS 1
    testl   %edx, %edx
    jz      .Lfu_done\@
.Lfu_byte\@:
    movb    %al, (%edi)
    incl    %edi
    decl    %edx
    jnz     .Lfu_byte\@
.Lfu_done\@:
.endm
