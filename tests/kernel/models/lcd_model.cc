// The display model's registers.
#include "lcd_model.h"

#include "chassis/cb_craft.h"
#include "kern/systm.h"

namespace rk::model {

namespace {

uint8_t* cell(lcd* d) { return d->ac_cgram ? &d->cgram[d->ac & 0x3f] : &d->ddram[d->ac & 0x7f]; }

}  // namespace

void lcd_reset(lcd* d) {
    memset(d, 0, sizeof *d);
    memset(d->ddram, ' ', sizeof d->ddram);
}

uint8_t lcd_read_instr(lcd* d) {
    if (d->stuck_busy) return LCD_BUSY;
    if (d->busy_polls > 0) {
        d->busy_polls--;
        return static_cast<uint8_t>(LCD_BUSY | d->ac);
    }
    return d->ac;
}

void lcd_write_instr(lcd* d, uint8_t v) {
    if (v & 0x80) {
        d->ac = v & 0x7f;
        d->ac_cgram = false;
    } else if (v & 0x40) {
        d->ac = v & 0x3f;
        d->ac_cgram = true;
    } else if (v == 0x01) {
        memset(d->ddram, ' ', sizeof d->ddram);
        d->ac = 0;
        d->ac_cgram = false;
    } else if (v == 0x02) {
        d->ac = 0;
        d->ac_cgram = false;
    }
}

uint8_t lcd_read_data(lcd* d) {
    uint8_t c = *cell(d);
    d->ac++;
    return c;
}

void lcd_write_data(lcd* d, uint8_t v) {
    *cell(d) = v;
    d->ac++;
    d->writes++;
}

uint8_t lcd_at(const lcd* d, int pos) { return d->ddram[log2phy_disp_pos(pos) & 0x7f]; }

}  // namespace rk::model
