/* Assembly helpers of the calls into firmware (vm86bios.S, bios32.S): the firmware may change
 * any register, so the C caller's callee-saved registers and fs/gs are kept around the call. */
#ifndef RK_I386_FIRMWARE_CALL_H
#define RK_I386_FIRMWARE_CALL_H

.macro FIRMWARE_CALL_SAVE
    pushl   %ebp
    movl    %esp, %ebp
    pushl   %ebx
    pushl   %esi
    pushl   %edi
    pushl   %fs
    pushl   %gs
.endm

.macro FIRMWARE_CALL_RESTORE
    popl    %gs
    popl    %fs
    popl    %edi
    popl    %esi
    popl    %ebx
    popl    %ebp
.endm

#endif
