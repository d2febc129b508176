// The routing-engine boards QEMU lacks, for the test kernel (kernel word chassis.model=teknor,
// force, cpv5000, or i8254 for a plain PC with a second i8254 timer): what the board
// identification looks at (the BIOS ROM's signature on a Teknor and a CPV5000, the SMBIOS maker
// and BIOS version on a Force), the AT24C32 identification EEPROMs on the Teknor's and Force's
// bit-banged two-wire lines, the CPV5000's temperature port, and the board's watchdog,
// which resets the machine when it is not strobed in time. The chassis around the board
// carries the product id the model writes into the SMBus identification block (on QEMU's
// PIIX4 a writable SPD EEPROM at 0x57). The Teknor's serial-number chip answers on its 1-Wire
// line with serial_id_text. Every other port, and every other physical window, is the
// machine's own.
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
    uint32_t kind;  // the board kind it stands for: 2 Teknor, 3 Force, 1 CPV5000, 0 a PC with a second i8254
    int assembly_id;
    const char* product;  // the model name the product id it writes stands for
    at24c32_bus eeprom;
    re_dog dog;
    uint8_t tek_ctl, tek_strobe, tek_enable;  // Teknor ports 0x192, 0x196, 0x197
    uint8_t force_index, force_regs[8];       // Force watchdog registers behind 0x100/0x101
    uint8_t eeprom_index;                     // Force: port 0xc50
    uint8_t cpv_index, cpv_boot, cpv_temp_index;  // CPV5000: ports 0x5d and 0x55, board register 0x0d
    uint16_t i8254_count;                         // the second i8254's counter 2
    bool i8254_low_next, i8254_status_latched;
};

// The model of the running test kernel (null unless chassis.model names one).
extern re_board* re_model;
extern const char teknor_bios_version[];
extern const char force_bios_version[];
constexpr int FORCE_REBOOT_REASON = 5;
constexpr uint8_t CPV_TEMPERATURE = 42;
constexpr char serial_id_text[] = "6c563412003c5a01";  // the Teknor's identity, CRC byte first

}  // namespace rk::model
