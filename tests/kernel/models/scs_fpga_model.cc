// The SCS FPGA model: word registers by window offset (narrower accesses see the low bytes).
#include "scs_fpga_model.h"

#include "chassis/scs.h"
#include "chassis/scs_cmb.h"
#include "kern/systm.h"

namespace rk::model {

scs_fpga* scs_model;

namespace {

enum : uint32_t { SG_STATUS = 0x310, SG_FAIL_ADDR = 0x328, SG_DATA = 0x330, SG_OFFSET = 0x340, SG_COMMAND = 0x348 };
constexpr uint32_t TIMEOUT_ERR = 0x08, PANEL_DEVICE = 4, PANEL_INSTR = 64, PANEL_DATA = 32;

uint32_t& reg(scs_fpga* m, uint32_t off) { return m->regs[(off & 0x3ff) / 4]; }

bool is_status(uint32_t off) {
    return off == SCS_INTR_STATUS || off == SCS_INTR_STATUS + SCS_INTR_STRIDE || off == SCS_INTR_STATUS + 2 * SCS_INTR_STRIDE;
}

void maybe_interrupt(scs_fpga* m) {
    uint32_t pending = 0;
    for (uint32_t i = 0; i < 3; i++)
        pending |= reg(m, SCS_INTR_STATUS + SCS_INTR_STRIDE * i) & reg(m, SCS_INTR_ENABLE + SCS_INTR_STRIDE * i) & 0xff;
    if (pending == 0 || m->intr == nullptr || m->in_intr) return;
    m->in_intr = true;
    m->intr(nullptr);
    m->in_intr = false;
}

void gbus_command(scs_fpga* m, uint32_t v) {
    uint32_t device = (v >> 2) & 7, offset = reg(m, SG_OFFSET) & 0x7ff;
    reg(m, SG_COMMAND) = v & ~1u;
    if (!(m->devices_present & (1u << device))) {
        reg(m, SG_STATUS) |= TIMEOUT_ERR;
        reg(m, SG_FAIL_ADDR) = offset;
        return;
    }
    bool write = (v & 3) == 1;
    if (device == PANEL_DEVICE && (offset == PANEL_INSTR || offset == PANEL_DATA)) {
        bool instr = offset == PANEL_INSTR;
        auto b = static_cast<uint8_t>(reg(m, SG_DATA));
        if (write) instr ? lcd_write_instr(&m->panel, b) : lcd_write_data(&m->panel, b);
        else reg(m, SG_DATA) = instr ? lcd_read_instr(&m->panel) : lcd_read_data(&m->panel);
        return;
    }
    uint32_t& word = m->dev_mem[device][offset / 4];
    if (write) word = reg(m, SG_DATA);
    else if ((v & 3) == 3) reg(m, SG_DATA) = word;
}

void cmb_control(scs_fpga* m, uint32_t v) {
    auto addr = static_cast<uint8_t>(reg(m, SCMB_ADDR)), data = static_cast<uint8_t>(reg(m, SCMB_DATA));
    if (v != SCMB_CTL_WRITE && v != SCMB_CTL_ERRBACK && v != SCMB_CTL_READ) {
        m->cmb_status &= ~v;  // written status bits clear
        return;
    }
    if (m->cmb_absent[addr]) {
        m->cmb_status |= SCMB_NOACK;
        return;
    }
    if (v == SCMB_CTL_WRITE) {
        m->cmb_sel[addr] = data;
        m->cmb_latch[addr] = data;
    } else if (v == SCMB_CTL_ERRBACK) {
        reg(m, SCMB_DATA) = m->cmb_regs[addr][m->cmb_sel[addr]];
        return;
    } else {
        reg(m, SCMB_DATA) = addr >= SCMB_UPPER ? m->cmb_regs[addr][m->cmb_sel[addr]] : m->cmb_latch[addr];
        if (m->cmb_parity_next) {
            m->cmb_status |= SCMB_PARITY;
            m->cmb_parity_next = false;
        }
    }
    if (m->cmb_slave_err[addr]) {
        m->cmb_status |= SCMB_SLAVE_ERR;
        m->cmb_slave_err[addr] = false;
    }
}

// The slow bus to the PCF8584: a command moves one register byte between the controller and
// the data register.
void iic_command(scs_fpga* m, uint32_t v) {
    int r = static_cast<int>(reg(m, SCS_IIC_REG) & 1);
    if (v == SCS_IIC_WRITE) m->iic.write(r, static_cast<uint8_t>(reg(m, SCS_IIC_DATA)));
    else if (v == SCS_IIC_READ) reg(m, SCS_IIC_DATA) = m->iic.read(r);
    if (v == SCS_IIC_READ && m->iic_read_hangs) m->iic_busy_polls = -1;
}

uint32_t ops_read(uint32_t off, int width) { return scs_fpga_read(scs_model, off, width); }
void ops_write(uint32_t off, int width, uint32_t v) { scs_fpga_write(scs_model, off, width, v); }

}  // namespace

const crv_fpga_ops scs_model_ops = {ops_read, ops_write};

void scs_fpga_reset(scs_fpga* m) {
    memset(static_cast<void*>(m), 0, sizeof *m);
    m->iic.reset();
    i2c_device* eeprom = m->iic.add(3, 0x50);
    for (int i = 0; i < 256; i++) eeprom->mem[i] = static_cast<uint8_t>(0x40 ^ i);
    m->devices_present = 0x1f;
    reg(m, SCS_PRESENCE) = 0x80;
    reg(m, SCS_MSHIP_CONF) = 0x11;
    lcd_reset(&m->panel);
}

uint32_t scs_fpga_read(scs_fpga* m, uint32_t off, int width) {
    uint32_t v = reg(m, off & ~3u);
    if (off == SG_COMMAND && m->stuck) v |= 1;
    if (off == SCMB_CTL) v = m->cmb_status | (m->cmb_stuck ? SCMB_BUSY : 0);
    if (off == SCS_IIC_CMD && m->iic_busy_polls != 0) {
        if (m->iic_busy_polls > 0) m->iic_busy_polls--;
        v |= SCS_IIC_BUSY;
    }
    v >>= 8 * (off & 3);
    return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}

void scs_fpga_write(scs_fpga* m, uint32_t off, int, uint32_t v) {
    off &= 0x3fc;
    if (off == SG_COMMAND) gbus_command(m, v);
    else if (off == SCMB_CTL) cmb_control(m, v);
    else if (off == SCS_IIC_CMD) iic_command(m, v);
    else if (off == SCS_IIC_GROUP) {
        m->iic.select_group(static_cast<int>(v));
        reg(m, off) = v;
    }
    else if (off == SG_STATUS || is_status(off)) reg(m, off) &= ~v;
    else if (off == SCS_MSHIP_CONF) reg(m, off) = (v & ~0x10u) | ((v & 1) && !m->grant_locked ? 0x10 : 0);
    else reg(m, off) = v;
    if (off >= SCS_INTR_STATUS && off <= SCS_INTR_ENABLE + 2 * SCS_INTR_STRIDE) maybe_interrupt(m);
}

void scs_fpga_raise(scs_fpga* m, uint32_t events) {
    for (uint32_t i = 0; i < 3; i++) reg(m, SCS_INTR_STATUS + SCS_INTR_STRIDE * i) |= (events >> (8 * i)) & 0xff;
    maybe_interrupt(m);
}

}  // namespace rk::model
