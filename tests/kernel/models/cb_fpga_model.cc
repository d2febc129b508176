// The CB FPGA model: register behaviour by window offset. Multi-byte plain registers are
// little-endian in regs; the slave area's word accesses are GBUS transfers.
#include "cb_fpga_model.h"

#include "chassis/cb.h"
#include "chassis/cb_craft.h"
#include "chassis/cb_gbus.h"
#include "chassis/cb_spi.h"
#include "kern/systm.h"

namespace rk::model {

cb_fpga* cb_model;

namespace {

constexpr uint32_t GBUS_TIMEOUT_ERR = 0x08;

uint32_t plain_read(const cb_fpga* m, uint32_t off, int width) {
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; i--) v = v << 8 | m->regs[(off + static_cast<uint32_t>(i)) & 0xffff];
    return v;
}

void plain_write(cb_fpga* m, uint32_t off, int width, uint32_t v) {
    for (int i = 0; i < width; i++) m->regs[(off + static_cast<uint32_t>(i)) & 0xffff] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t fpm_read(cb_fpga* m, uint32_t reg, uint32_t off) {
    if (reg == FPM_LCD_INSTR) return lcd_read_instr(&m->panel);
    if (reg == FPM_LCD_DATA) return lcd_read_data(&m->panel);
    return plain_read(m, off, 4);
}

void fpm_write(cb_fpga* m, uint32_t reg, uint32_t off, uint32_t v) {
    if (reg == FPM_LCD_INSTR) lcd_write_instr(&m->panel, static_cast<uint8_t>(v));
    else if (reg == FPM_LCD_DATA) lcd_write_data(&m->panel, static_cast<uint8_t>(v));
    else plain_write(m, off, 4, v);
}

// A word transfer to a slave: false when the slave does not answer.
bool gbus_transfer(cb_fpga* m, uint32_t off, bool write, uint32_t v) {
    uint32_t slave = (off - GBUS_SLAVE_BASE) / GBUS_SLAVE_SIZE, reg = (off - GBUS_SLAVE_BASE) % GBUS_SLAVE_SIZE;
    if (!(m->slaves_present & (1u << slave))) {
        m->gbus_status |= GBUS_TIMEOUT_ERR;
        plain_write(m, CB_GBUS_ERR_ADDR, 4, off);
        return false;
    }
    bool fpm = off >= FPM_BASE;
    if (write) {
        if (reg == 0x130) plain_write(m, off, 4, plain_read(m, off, 4) & ~v);  // error bits: written ones clear
        else if (fpm) fpm_write(m, reg, off, v);
        else plain_write(m, off, 4, v);
    } else {
        plain_write(m, CB_GBUS_DATA, 4, fpm ? fpm_read(m, reg, off) : plain_read(m, off, 4));
    }
    return true;
}

uint8_t target_read(cb_fpga* m, int chip, uint8_t reg) {
    switch (reg) {
    case SPI_TGT_STATUS: return m->tgt_busy[chip] ? SPI_TGT_BUSY : 0;
    case SPI_TGT_XFER: return m->tgt_noack[chip] ? 0 : SPI_TGT_ACK;
    case SPI_TGT_RDATA: return m->tgt_mem[chip][m->tgt_page[chip] & 3][m->tgt_ptr[chip]++];
    default: m->tgt_ptr[chip] = reg; return m->tgt_mem[chip][m->tgt_page[chip] & 3][reg];
    }
}

void target_write(cb_fpga* m, int chip, uint8_t reg, int n) {
    if (reg == SPI_TGT_PAGE) {
        m->tgt_page[chip] = m->latch[0];
        return;
    }
    for (int i = 0; i < n; i++) m->tgt_mem[chip][m->tgt_page[chip] & 3][static_cast<uint8_t>(reg + i)] = m->latch[i];
}

void spi_control(cb_fpga* m, uint8_t v) {
    int chip = (m->regs[SPI_CMD] >> 1) & 7;
    uint8_t reg = m->regs[SPI_ADDR];
    if (v == 3) {
        m->regs[SPI_RDATA] = target_read(m, chip, reg);
    } else if (v & 2) {
        target_write(m, chip, reg, ((v >> 4) & 7) + 1);
    } else {
        m->latch_index = (v >> 4) & 7;
    }
}

void direct_access(cb_fpga* m, uint8_t v) {
    uint16_t addr = static_cast<uint16_t>(plain_read(m, SPI_DA_ADDR, 2));
    if (v == SPI_DA_CMD_READ) plain_write(m, SPI_DA_DATA, 2, addr ^ 0xa5a5u);
    else if (v == SPI_DA_CMD_WRITE) m->da_written = static_cast<uint16_t>(plain_read(m, SPI_DA_DATA, 2));
}

void maybe_interrupt(cb_fpga* m) {
    int pending = (m->regs[CB_INTR_STATUS_LO] & m->regs[CB_INTR_ENABLE_LO]) |
                  (m->regs[CB_INTR_STATUS_HI] & m->regs[CB_INTR_ENABLE_HI]) << 8;
    if (pending == 0 || m->intr == nullptr || m->in_intr) return;
    m->in_intr = true;
    m->intr(nullptr);
    m->in_intr = false;
}

uint32_t ops_read(uint32_t off, int width) { return cb_fpga_read(cb_model, off, width); }
void ops_write(uint32_t off, int width, uint32_t v) { cb_fpga_write(cb_model, off, width, v); }

}  // namespace

const crv_fpga_ops cb_model_ops = {ops_read, ops_write};

void cb_fpga_reset(cb_fpga* m) {
    memset(static_cast<void*>(m), 0, sizeof *m);
    m->iic.reset();
    i2c_device* eeprom = m->iic.add(0, 0x50);
    for (int i = 0; i < 256; i++) eeprom->mem[i] = static_cast<uint8_t>(i);
    m->slaves_present = 0x1fff;
    m->regs[CB_PRESENCE] = CB_PRESENCE_FPM;
    m->regs[CB_CHASSIS] = 0x03;
    m->regs[CB_MSHIP_CONF] = 0x11;
    lcd_reset(&m->panel);
}

uint32_t cb_fpga_read(cb_fpga* m, uint32_t off, int width) {
    off &= 0xffff;
    if (width == 4 && off >= GBUS_SLAVE_BASE && off < GBUS_SLAVE_END) {
        (void)gbus_transfer(m, off, false, 0);
        return 0xffffffff;
    }
    if (off == CB_GBUS_STATUS) return m->gbus_status;
    if (off == CB_IIC_S0 || off == CB_IIC_S1) return m->iic.read(off == CB_IIC_S0 ? 0 : 1);
    if (off == CB_IIC_PUSH) m->iic_pushes++;
    if (off == SPI_CTL || off == SPI_DA_CTL) {
        bool stuck = off == SPI_CTL ? m->spi_stuck : plain_read(m, SPI_DA_ADDR, 2) == 0xdead;
        return stuck ? SPI_CTL_BUSY : 0;
    }
    return plain_read(m, off, width);
}

void cb_fpga_write(cb_fpga* m, uint32_t off, int width, uint32_t v) {
    off &= 0xffff;
    if (width == 4 && off >= GBUS_SLAVE_BASE && off < GBUS_SLAVE_END) {
        (void)gbus_transfer(m, off, true, v);
        return;
    }
    switch (off) {
    case CB_GBUS_STATUS: m->gbus_status &= ~(v & GBUS_ERR_BITS); return;
    case CB_GBUS_INTR: plain_write(m, off, 2, plain_read(m, off, 2) & ~v); return;  // written ones clear
    case CB_MSHIP_CONF: {
        uint8_t grant = (v & 1) && !m->grant_locked ? CB_MSHIP_GRANT : 0;
        m->regs[off] = static_cast<uint8_t>((v & ~CB_MSHIP_GRANT) | grant);
        return;
    }
    case CB_IIC_S0:
    case CB_IIC_S1: m->iic.write(off == CB_IIC_S0 ? 0 : 1, static_cast<uint8_t>(v)); return;
    case CB_IIC_GROUP: m->iic.select_group(static_cast<uint8_t>(v)); break;
    case SPI_CTL: spi_control(m, static_cast<uint8_t>(v)); return;
    case SPI_WDATA: m->latch[m->latch_index] = static_cast<uint8_t>(v); return;
    case SPI_DA_CTL: direct_access(m, static_cast<uint8_t>(v)); return;
    case CB_PRESENCE:
        if ((v ^ m->regs[off]) & CB_PRESENCE_FPM) m->regs[CB_INTR_STATUS_LO] |= 1;
        m->regs[off] = static_cast<uint8_t>(v);
        maybe_interrupt(m);
        return;
    default: break;
    }
    plain_write(m, off, width, v);
    if (off >= CB_INTR_STATUS_LO && off <= CB_INTR_ENABLE_HI) maybe_interrupt(m);
}

void cb_fpga_panel(cb_fpga* m, bool present) {
    uint8_t p = m->regs[CB_PRESENCE];
    cb_fpga_write(m, CB_PRESENCE, 1, present ? p | CB_PRESENCE_FPM : p & ~CB_PRESENCE_FPM);
}

}  // namespace rk::model
