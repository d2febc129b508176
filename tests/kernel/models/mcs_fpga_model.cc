// The MCS FPGA model: register behaviour by window offset (byte registers; wider accesses are
// little-endian runs of them).
#include "mcs_fpga_model.h"

#include "chassis/mcs.h"
#include "chassis/mcs_cmb.h"
#include "kern/systm.h"

namespace rk::model {

mcs_fpga* mcs_model;

namespace {

constexpr uint8_t PANEL_INSTR = 0x5a, PANEL_DATA = 0x3a;

void cmb_control(mcs_fpga* m, uint8_t v) {
    uint8_t addr = m->regs[CMB_ADDR], data = m->regs[CMB_DATA];
    bool upper = addr >= CMB_UPPER;
    if (v == CMB_CTL_WRITE) {
        if (addr == PANEL_INSTR) lcd_write_instr(&m->panel, data);
        else if (addr == PANEL_DATA) lcd_write_data(&m->panel, data);
        else if (!upper) m->dev_byte[addr] = data;
        else if (data >= CMB_CMD_LIMIT) m->upper_sel[addr - CMB_UPPER] = data;
        else {
            m->last_command[addr - CMB_UPPER] = data;
            m->commands++;
        }
    } else if (v == CMB_CTL_READ) {
        if (addr == PANEL_INSTR) m->regs[CMB_DATA] = lcd_read_instr(&m->panel);
        else if (addr == PANEL_DATA) m->regs[CMB_DATA] = lcd_read_data(&m->panel);
        else m->regs[CMB_DATA] = upper ? m->upper[addr - CMB_UPPER][m->upper_sel[addr - CMB_UPPER]] : m->dev_byte[addr];
        if (m->parity_next) {
            m->regs[CMB_CTL] |= CMB_STS_PARITY;
            m->parity_next = false;
        }
    } else if (v & CMB_STS_PARITY) {
        m->regs[CMB_CTL] &= static_cast<uint8_t>(~CMB_STS_PARITY);
    }
}

void maybe_interrupt(mcs_fpga* m) {
    int pending = 0;
    for (int i = 0; i < 3; i++)
        pending |= (m->regs[MCS_INTR_STATUS + MCS_INTR_STRIDE * i] & m->regs[MCS_INTR_ENABLE + MCS_INTR_STRIDE * i]) << (8 * i);
    if (pending == 0 || m->intr == nullptr || m->in_intr) return;
    m->in_intr = true;
    m->intr(nullptr);
    m->in_intr = false;
}

void write_byte(mcs_fpga* m, uint32_t off, uint8_t v) {
    off &= 0x1ff;
    switch (off) {
    case CMB_CTL: cmb_control(m, v); return;
    case MCS_IIC_S0:
    case MCS_IIC_S1: m->iic.write(off == MCS_IIC_S0 ? 0 : 1, v); return;
    case MCS_IIC_GROUP:
        m->iic.select_group(v);
        m->regs[off] = v;
        return;
    case MCS_MSHIP_CONF: m->regs[off] = static_cast<uint8_t>((v & ~0x10) | ((v & 1) && !m->grant_locked ? 0x10 : 0)); return;
    case MCS_INTR_STATUS:
    case MCS_INTR_STATUS + MCS_INTR_STRIDE:
    case MCS_INTR_STATUS + 2 * MCS_INTR_STRIDE: m->regs[off] &= static_cast<uint8_t>(~v); break;  // written ones clear
    default: m->regs[off] = v;
    }
    if (off >= MCS_INTR_STATUS && off <= MCS_INTR_ENABLE + 2 * MCS_INTR_STRIDE) maybe_interrupt(m);
}

uint32_t ops_read(uint32_t off, int width) { return mcs_fpga_read(mcs_model, off, width); }
void ops_write(uint32_t off, int width, uint32_t v) { mcs_fpga_write(mcs_model, off, width, v); }

}  // namespace

const crv_fpga_ops mcs_model_ops = {ops_read, ops_write};

void mcs_fpga_reset(mcs_fpga* m) {
    memset(static_cast<void*>(m), 0, sizeof *m);
    m->iic.reset();
    i2c_device* eeprom = m->iic.add(1, 0x50);
    for (int i = 0; i < 256; i++) eeprom->mem[i] = static_cast<uint8_t>(0x80 ^ i);
    m->regs[MCS_PRESENCE] = 0x40;
    m->regs[MCS_MSHIP_CONF] = 0x11;
    lcd_reset(&m->panel);
}

void mcs_fpga_raise(mcs_fpga* m, uint32_t events) {
    for (int i = 0; i < 3; i++) m->regs[MCS_INTR_STATUS + MCS_INTR_STRIDE * i] |= static_cast<uint8_t>(events >> (8 * i));
    maybe_interrupt(m);
}

uint32_t mcs_fpga_read(mcs_fpga* m, uint32_t off, int width) {
    off &= 0x1ff;
    if (off == MCS_IIC_S0 || off == MCS_IIC_S1) return m->iic.read(off == MCS_IIC_S0 ? 0 : 1);
    if (off == MCS_PUSH) m->iic_pushes++;
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; i--) {
        uint32_t at = (off + static_cast<uint32_t>(i)) & 0x1ff;
        uint8_t b = m->regs[at];
        if (at == CMB_CTL && m->stuck) b |= CMB_STS_BUSY;
        v = v << 8 | b;
    }
    return v;
}

void mcs_fpga_write(mcs_fpga* m, uint32_t off, int width, uint32_t v) {
    for (int i = 0; i < width; i++) write_byte(m, off + static_cast<uint32_t>(i), static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace rk::model
