/* pcb offsets for assembly; pcb.h asserts them. */
#pragma once

#define PCB_CR3 0
#define PCB_EDI 4
#define PCB_ESI 8
#define PCB_EBP 12
#define PCB_ESP 16
#define PCB_EBX 20
#define PCB_EIP 24
#define PCB_GS 244
