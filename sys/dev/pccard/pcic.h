// The Intel 82365 family of PC-card socket controllers behind an index/data port pair on the
// ISA bus. Status changes run from the management interrupt or the polling callout at the
// highest priority; window and power programming runs at process level.
#pragma once

#include "dev/pccard/slot.h"

namespace rk {

// Registers of a socket, through the index port.
enum : uint8_t {
    PCIC_ID_REV = 0x00, PCIC_STATUS = 0x01, PCIC_POWER = 0x02, PCIC_INT_GEN = 0x03, PCIC_STAT_CHG = 0x04,
    PCIC_STAT_INT = 0x05, PCIC_ADDRWINE = 0x06, PCIC_IOCTL = 0x07, PCIC_IO0 = 0x08, PCIC_IO1 = 0x0c,
    PCIC_MEMBASE = 0x10, PCIC_MISC1 = 0x16, PCIC_MISC2 = 0x1e, PCIC_CLCHIP = 0x1f, PCIC_CVSR = 0x2f,
    PCIC_RICOH_ID = 0x3a, PCIC_TIME_SETUP0 = 0x3a,
};
// Status bits.
constexpr uint8_t PCIC_CD = 0x0c, PCIC_POW = 0x40;
// Power control.
constexpr uint8_t PCIC_OUTENA = 0x80, PCIC_DISRST = 0x40, PCIC_APSENA = 0x20, PCIC_PCPWRE = 0x10;
// Interrupt and general control.
constexpr uint8_t PCIC_CARDRESET = 0x40, PCIC_CARDTYPE = 0x20, PCIC_INTR_ENA = 0x10;
constexpr uint8_t PCIC_CDTCH = 0x08;  // card-detect changed
constexpr uint8_t PCIC_MEMCS16 = 0x20, PCIC_IO0_EN = 0x40, PCIC_IO1_EN = 0x80;

enum pcic_type : uint8_t {
    PCIC_I82365 = 0, PCIC_IBM = 1, PCIC_VLSI = 2, PCIC_PD672X = 3, PCIC_PD6710 = 4, PCIC_VG365 = 6,
    PCIC_VG465 = 7, PCIC_VG468 = 8, PCIC_VG469 = 9, PCIC_RF5C396 = 10, PCIC_IBM_KING = 11,
};

struct pcic_slot {
    int slotnum;
    int index;      // index port
    int data;       // data port
    int offset;     // of this socket's registers in the index space
    uint8_t controller;
    uint8_t revision;
    pccard_slot* slt;      // null: no socket here
};

struct pcic_port_ops {
    uint8_t (*in8)(u_int port);
    void (*out8)(u_int port, uint8_t v);
};
extern pcic_port_ops pcic_ports;
extern pcic_slot pcic_slots[8];
extern int do_pccard_polling;  // set by the board identification (chassis/crv_re.cc)

const char* pcic_name(int type);
// A socket's registers through its index/data port pair.
uint8_t getb1(pcic_slot* sp, int reg);
void putb1(pcic_slot* sp, int reg, uint8_t v);
// The status-change routine of controller unit.
void pcicintr(void* unit);
// Forgets the controllers found (for tests).
void pcic_forget();

}  // namespace rk
