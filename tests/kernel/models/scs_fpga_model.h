// A model of the SCS control board's FPGA window for QEMU, which has no such board, and for
// the host tests: 32-bit registers, the 24-bit interrupt words (written ones clear), the
// mastership grant, the GBUS with its devices behind the command registers, the CMB, and the
// PCF8584 on the slow bus (a register EEPROM at 0x50 of I2C group 3).
#pragma once

#include "chassis/crv_mastership.h"
#include "lcd_model.h"
#include "pcf8584_model.h"
#include "kern/types.h"

namespace rk::model {

struct scs_fpga {
    uint32_t regs[0x400 / 4];
    uint32_t dev_mem[8][0x800 / 4];  // each GBUS device's words, by offset
    lcd panel;  // the craft panel's display on device 4: instructions at 64, data at 32
    uint8_t devices_present;         // bit n: device n answers
    bool stuck;                      // the command register stays busy
    // The CMB: every device has registers (chosen by a write of the register's number) and a
    // byte it last took; absent devices do not acknowledge.
    uint32_t cmb_status;
    uint8_t cmb_regs[256][256];
    uint8_t cmb_sel[256], cmb_latch[256];
    bool cmb_absent[256], cmb_slave_err[256];
    bool cmb_parity_next, cmb_stuck;
    bool grant_locked;
    pcf8584 iic;         // behind the slow bus's command register; its group register at 0xc0
    int iic_busy_polls;  // polls of the slow bus that still find it busy (-1: it never frees)
    bool iic_read_hangs;  // a read command leaves the slow bus busy for good
    void (*intr)(void*);
    bool in_intr;
};

void scs_fpga_reset(scs_fpga* m);
uint32_t scs_fpga_read(scs_fpga* m, uint32_t off, int width);
void scs_fpga_write(scs_fpga* m, uint32_t off, int width, uint32_t v);
void scs_fpga_raise(scs_fpga* m, uint32_t events);

extern scs_fpga* scs_model;
extern const crv_fpga_ops scs_model_ops;

}  // namespace rk::model
