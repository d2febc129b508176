// A model of the CB control board's FPGA window for QEMU, which has no such board, and for the
// host tests: plain registers, the GBUS with its slaves (the front-panel module carries an
// HD44780-type display), the SPI controller with eight paged target chips, the PCF8584 I2C
// controller with its group register, the mastership grant and the interrupt registers. The drivers reach it through the same window accessors
// as the PCI mapping.
#pragma once

#include "chassis/crv_mastership.h"
#include "lcd_model.h"
#include "pcf8584_model.h"
#include "kern/types.h"

namespace rk::model {

struct cb_fpga {
    uint8_t regs[0x10000];  // registers and the slaves' storage, by window offset
    // GBUS
    uint32_t gbus_status;
    uint16_t slaves_present;  // bit n: slave n answers
    lcd panel;  // the front-panel module's display
    // SPI
    uint8_t latch[8];
    int latch_index;
    uint8_t tgt_mem[8][4][256];
    uint8_t tgt_page[8];
    uint8_t tgt_ptr[8];
    bool tgt_busy[8], tgt_noack[8];
    bool spi_stuck;
    uint16_t da_addr, da_data, da_written;
    pcf8584 iic;  // S0 and S1 at 0xc0 and 0xc4, the group register at 0xc8
    int iic_pushes;  // reads of 0xd8, which push a write out to the controller
    bool grant_locked;  // the other engine holds mastership: requests are not granted
    // The board's interrupt line: called when an enabled status bit is set.
    void (*intr)(void*);
    bool in_intr;
};

// A fresh board: all slaves present, the panel plugged in, this engine master, a register
// EEPROM at 0x50 of I2C group 0 holding its own offsets.
void cb_fpga_reset(cb_fpga* m);
uint32_t cb_fpga_read(cb_fpga* m, uint32_t off, int width);
void cb_fpga_write(cb_fpga* m, uint32_t off, int width, uint32_t v);
// Plugs or pulls the front-panel module (presence bit 6), raising the craft interrupt bit.
void cb_fpga_panel(cb_fpga* m, bool present);

// The one model the window operations below reach.
extern cb_fpga* cb_model;
extern const crv_fpga_ops cb_model_ops;

}  // namespace rk::model
