// The routing-engine boards QEMU lacks, for the test kernel (kernel word chassis.model=teknor
// or chassis.model=force): what the board identification looks at (the BIOS ROM's signature
// and version bytes on a Teknor, the SMBIOS maker and BIOS version on a Force), the AT24C32
// identification EEPROMs on the board's bit-banged two-wire lines, and the board's watchdog,
// which resets the machine when it is not strobed in time. The chassis around the board
// carries the product id the model writes into the SMBus identification block (on QEMU's
// PIIX4 a writable SPD EEPROM at 0x57). Every other port, and every other physical window, is
// the machine's own; the Teknor's 1-Wire line has no chip on it.
#pragma once

#include "at24c32_model.h"
#include "kern/types.h"

namespace rk::model {

// The board's watchdog: armed by the variant's set-up writes with a period, reloaded by each
// strobe, stopped by the off sequence. Expiry resets the machine.
struct re_dog {
    bool running;
    int period_s;  // the armed period
    int deadline;  // in ticks
    int strobes;
    int setups;  // writes of the period-choosing register: a reprogramming, not a plain strobe
    bool expired;
};

struct re_board {
    uint32_t kind;  // the board kind it stands for: 2 Teknor, 3 Force
    int assembly_id;
    const char* product;  // the model name the product id it writes stands for
    at24c32_bus eeprom;
    re_dog dog;
    uint8_t tek_ctl, tek_strobe, tek_enable;  // Teknor ports 0x192, 0x196, 0x197
    uint8_t force_index, force_regs[8];       // Force watchdog registers behind 0x100/0x101
    uint8_t eeprom_index;                     // Force: port 0xc50
};

// The model of the running test kernel (null unless chassis.model names one).
extern re_board* re_model;
extern const char teknor_bios_version[];
extern const char force_bios_version[];
constexpr int FORCE_REBOOT_REASON = 5;

}  // namespace rk::model
