// An HD44780-type 4 x 20 character display as the board models carry it: the instruction
// register (busy flag and address counter on read), the data register into display or
// character memory, and the faults the tests ask for.
#pragma once

#include "kern/types.h"

namespace rk::model {

struct lcd {
    uint8_t ddram[128], cgram[64];
    uint8_t ac;
    bool ac_cgram;
    int busy_polls;   // busy answers left before the next ready one
    bool stuck_busy;  // never ready
    int writes;       // data bytes written
};

void lcd_reset(lcd* d);
uint8_t lcd_read_instr(lcd* d);
void lcd_write_instr(lcd* d, uint8_t v);
uint8_t lcd_read_data(lcd* d);
void lcd_write_data(lcd* d, uint8_t v);
// The character at logical position 0-79, as the controller holds it.
uint8_t lcd_at(const lcd* d, int pos);

}  // namespace rk::model
