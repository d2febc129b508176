// A model of the MCS control board's FPGA window for QEMU, which has no such board, and for
// the host tests: plain byte registers, the 24-bit interrupt words, the mastership grant and
// the CMB with its devices (plain devices keep the last byte sent; devices 0xe0 and up have
// registers chosen by a read-back request and take commands), and the PCF8584 with a register
// EEPROM at 0x50 of I2C group 1.
#pragma once

#include "chassis/crv_mastership.h"
#include "lcd_model.h"
#include "pcf8584_model.h"
#include "kern/types.h"

namespace rk::model {

struct mcs_fpga {
    uint8_t regs[0x200];
    uint8_t dev_byte[0xe0];         // plain devices: the last byte sent
    uint8_t upper[0x20][0x100];     // devices 0xe0 and up: their registers
    uint8_t upper_sel[0x20];        // and the register a read-back request chose
    uint8_t last_command[0x20];     // the last command each took
    int commands;                   // commands taken by upper devices
    lcd panel;  // the craft panel's display: instructions at device 0x5a, data at 0x3a
    bool parity_next;               // the next read reports a parity error
    bool stuck;                     // the bus stays busy
    bool grant_locked;
    pcf8584 iic;     // S0 and S1 at 0x130 and 0x134, the group register at 0x138
    int iic_pushes;  // reads of 0x148, which push a write out to the controller
    void (*intr)(void*);
    bool in_intr;
};

void mcs_fpga_reset(mcs_fpga* m);
uint32_t mcs_fpga_read(mcs_fpga* m, uint32_t off, int width);
void mcs_fpga_write(mcs_fpga* m, uint32_t off, int width, uint32_t v);
// Sets event bits of the 24-bit status word (whose written ones clear) and raises the line.
void mcs_fpga_raise(mcs_fpga* m, uint32_t events);

extern mcs_fpga* mcs_model;
extern const crv_fpga_ops mcs_model_ops;

}  // namespace rk::model
