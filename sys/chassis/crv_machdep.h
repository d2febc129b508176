// The machine services the chassis drivers use: I/O ports, the BIOS ROM window and the SMBIOS
// texts. The kernel installs the real ones first thing in the CPU set-up stage; host tests
// install a model of a board.
#pragma once

#include "kern/types.h"

namespace rk {

struct crv_machine_ops {
    uint8_t (*inb)(uint16_t port);
    void (*outb)(uint16_t port, uint8_t v);
    uint32_t (*inl)(uint16_t port);
    void (*outl)(uint16_t port, uint32_t v);
    // Maps len bytes of physical memory for reading, or null; unmap_phys gives the mapping back.
    const uint8_t* (*map_phys)(uint32_t pa, uint32_t len);
    void (*unmap_phys)(const uint8_t* va, uint32_t len);
    // The SMBIOS baseboard maker and BIOS version texts, or null.
    const char* (*smbios_maker)();
    const char* (*smbios_biosversion)();
};
extern const crv_machine_ops* crv_machine;

inline uint8_t crv_inb(uint16_t port) { return crv_machine->inb(port); }
inline void crv_outb(uint16_t port, uint8_t v) { crv_machine->outb(port, v); }

}  // namespace rk
